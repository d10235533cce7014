/*
 * Forks a child that reports on a close-on-exec pipe, and gives the parent its pid and the read
 * end, made non-blocking.
 */
#include "service/child.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/child_process.h"

namespace kivo {

Child start_child(const std::function<int(int report_fd)>& body) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = start_child_process(ChildSetup{fds[1], {}, true}, [&] { return body(3); });
    // The parent drops its write end at once, so its reads see end of file when the child is gone.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return {};
    }
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    return Child{pid, fds[0]};
}

}  // namespace kivo
