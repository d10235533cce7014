/*
 * Builds a seccomp filter as a list of classic BPF instructions and installs it with prctl. The
 * program first compares the architecture field and kills the process on a mismatch. It then loads
 * the call number and tests it against each refused call in turn, each test being a compare that
 * skips over a return of EPERM. Without network use it adds a check on socket's first argument,
 * and every call that falls through to the end is allowed. no_new_privs is set first, before the
 * filter is installed.
 */
#include "platform/syscall_filter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kivo {

namespace {

#if defined(__x86_64__)
constexpr unsigned this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned this_arch = AUDIT_ARCH_AARCH64;
#else
// With 0 here, refuse_unneeded_syscalls returns not_available before building any filter.
constexpr unsigned this_arch = 0;
#endif

// Calls no fax document, SIP message or library on them has a use for.
const std::vector<long>& unneeded() {
    static const std::vector<long> calls = {
#if !defined(__SANITIZE_ADDRESS__)
        // LeakSanitizer stops a sanitizer build's threads with it at exit.
        SYS_ptrace,
#endif
        SYS_process_vm_readv, SYS_process_vm_writev, SYS_mount,        SYS_umount2,
        SYS_pivot_root,    SYS_chroot,           SYS_setns,             SYS_unshare,      SYS_kexec_load,
        SYS_init_module,   SYS_finit_module,     SYS_delete_module,     SYS_bpf,          SYS_perf_event_open,
        SYS_keyctl,        SYS_add_key,          SYS_request_key,       SYS_userfaultfd,  SYS_reboot,
        SYS_swapon,        SYS_swapoff,          SYS_acct,              SYS_settimeofday, SYS_clock_settime,
        SYS_open_by_handle_at, SYS_name_to_handle_at,
    };
    return calls;
}

sock_filter statement(unsigned short code, unsigned k) { return sock_filter{code, 0, 0, k}; }
// jt and jf count the instructions to skip forward when the test is true or false; 0 means the
// next one.
sock_filter jump(unsigned short code, unsigned k, unsigned char jt, unsigned char jf) {
    return sock_filter{code, jt, jf, k};
}

}  // namespace

SyscallFilter refuse_unneeded_syscalls(bool network, std::string& error) {
    if (this_arch == 0) {
        error = "no system call filter for this architecture";
        return SyscallFilter::not_available;
    }
    // The errno rides in the low data bits of the return value; EPERM is masked to fit them.
    const unsigned refuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
    std::vector<sock_filter> f;
    f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    // A match skips the kill and goes on to load nr; any other architecture reaches the kill.
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0));
    f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
    // The x32 numbering is another way in: refused whole.
    f.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
    // Reached only when nr is 0x40000000 or above; smaller numbers skip it.
    f.push_back(statement(BPF_RET | BPF_K, refuse));
#endif
    for (const long call : unneeded()) {
        // A different number skips this call's refusal and goes on to the next test.
        f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
        f.push_back(statement(BPF_RET | BPF_K, refuse));
    }
    if (!network) {
        // socket(domain, ...): a local socket only.
        f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3));
        // Reached only for socket: a jf of 3 takes every other call past this load, the compare
        // and the refusal, straight to the allow.
        f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
        // AF_UNIX skips the refusal and falls to the allow; any other domain is refused.
        f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 1, 0));
        f.push_back(statement(BPF_RET | BPF_K, refuse));
    }
    f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // The program points into f's storage, so f must stay unchanged until the prctl that installs
    // it.
    sock_fprog program{static_cast<unsigned short>(f.size()), f.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        error = std::string("no_new_privs: ") + std::strerror(errno);
        return SyscallFilter::failed;
    }
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        const int saved = errno;
        error = std::string("seccomp: ") + std::strerror(saved);
        // EINVAL is read as a kernel without filter mode; other errors count as failed.
        return saved == EINVAL ? SyscallFilter::not_available : SyscallFilter::failed;
    }
    return SyscallFilter::applied;
}

}  // namespace kivo
