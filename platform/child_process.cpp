#include "platform/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>

namespace kivo {

namespace {

// The user's rights, the groups first (they can no longer be set after
// the uid). False when any step fails: the child must then not run.
bool become(std::uint32_t uid) {
    if (geteuid() == uid) return true;
    const passwd* pw = getpwuid(uid);
    return geteuid() == 0 && pw != nullptr && initgroups(pw->pw_name, pw->pw_gid) == 0 && setgid(pw->pw_gid) == 0 &&
           setuid(uid) == 0 && geteuid() == uid;
}

}  // namespace

pid_t start_child_process(const ChildSetup& setup, const std::function<int()>& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid < 0 ? -1 : pid;
    // The child never outlives its parent: SIGTERM ends it in order when
    // the parent dies. A parent that died before this line is caught just
    // after.
    if (setup.ends_with_parent) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(128 + SIGTERM);
    }
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Nothing of the parent's but the given descriptor: no client's socket,
    // no other child's pipe, no database.
    if (setup.stdout_fd >= 0 && dup2(setup.stdout_fd, STDOUT_FILENO) != STDOUT_FILENO) _exit(127);
    if (setup.stderr_fd >= 0 && dup2(setup.stderr_fd, STDERR_FILENO) != STDERR_FILENO) _exit(127);
    if (setup.keep_fd >= 0 && setup.keep_fd != 3 && dup2(setup.keep_fd, 3) != 3) _exit(127);
    if (setup.keep_fd >= 0) fcntl(3, F_SETFD, 0);
    close_range(setup.keep_fd >= 0 ? 4 : 3, ~0U, 0);
    if (setup.user && !become(*setup.user)) _exit(127);
    const int status = body();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

}  // namespace kivo
