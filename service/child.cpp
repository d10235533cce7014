#include "service/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace kivo {

Child start_child(const std::function<int(int report_fd)>& body) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return {};
    }
    if (pid == 0) {
        close(fds[0]);
        // A call never outlives kivod: SIGTERM ends it in order when kivod
        // dies. A parent that died before this line is caught just after.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(128 + SIGTERM);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1, SIGPIPE}) signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Nothing of kivod's but the report pipe: no client's socket, no
        // other call's pipe, no database stays open in a call.
        if (fds[1] != 3) {
            dup2(fds[1], 3);
            close(fds[1]);
        }
        close_range(4, ~0U, 0);
        const int status = body(3);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(status);
    }
    close(fds[1]);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    return Child{pid, fds[0]};
}

void report_line(int fd, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0) return;
    if (n > static_cast<int>(sizeof line) - 2) n = static_cast<int>(sizeof line) - 2;
    line[n++] = '\n';
    // Short lines on a pipe are written whole (below PIPE_BUF).
    while (write(fd, line, static_cast<std::size_t>(n)) < 0 && errno == EINTR) {}
}

}  // namespace kivo
