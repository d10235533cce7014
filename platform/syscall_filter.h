// A process that reads outside bytes refused the system calls it never
// needs (seccomp): those that reach other processes or the kernel's own
// state (ptrace, mounts, modules, namespaces, keys, BPF ...), and, unless
// it talks to the network, every socket but a local one. A refused call
// fails with EPERM; a call of another architecture's numbering ends the
// process. Programs the process runs afterwards (Ghostscript) inherit it.
#pragma once

#include <string>

namespace kivo {

enum class SyscallFilter {
    applied,
    not_available,  // not built for this architecture, or no seccomp in the kernel
    failed,
};

// Also sets no_new_privs. `error` says why for not_available and failed.
SyscallFilter refuse_unneeded_syscalls(bool network, std::string& error);

}  // namespace kivo
