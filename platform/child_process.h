// The one way a service starts a process of its own (a call, a
// preparation, a mail, the owner's command, the web page): what the child
// inherits is decided here, once. It keeps standard input, output and error
// and the one descriptor it is given (as 3), nothing else; its signals are
// back to their default actions with none blocked; it gets SIGTERM when
// its parent dies (unless it is a program of its own); and it can be
// switched to a user's own rights first.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace kivo {

struct ChildSetup {
    int keep_fd = -1;                   // given to the child as descriptor 3
    std::optional<std::uint32_t> user;  // its uid, primary gid and groups (needs root)
    bool ends_with_parent = true;       // SIGTERM when the parent dies
    // Given to the child as its standard output and error instead of the
    // parent's (-1: the parent's own).
    int stdout_fd = -1;
    int stderr_fd = -1;
};

// Forks; the child runs `body` and then _exit()s with what it returns (127
// when it could not take the user's rights). -1 when no process could be
// made.
pid_t start_child_process(const ChildSetup& setup, const std::function<int()>& body);

}  // namespace kivo
