#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace kivo {
namespace {

std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> out;
    for (std::string& w : words) out.push_back(w.data());
    out.push_back(nullptr);
    return out;
}

std::string name_of(const std::string& assignment) { return assignment.substr(0, assignment.find('=')); }

// The environment with `extra` in place of any variable of the same name.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string name = name_of(*e);
        bool replaced = false;
        for (const std::string& x : extra) replaced = replaced || name_of(x) == name;
        if (!replaced) env.emplace_back(*e);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

int wait_for(pid_t pid, std::string& error) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        error = std::strerror(errno);
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

}  // namespace

int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, std::string& error) {
    if (argv.empty() || argv[0].empty()) {
        error = "no program named";
        return -1;
    }
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment_with(extra_env);
    std::vector<char*> arg_ptrs = pointers(args);
    std::vector<char*> env_ptrs = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        error = std::strerror(started);
        return -1;
    }
    return wait_for(pid, error);
}

namespace {

// `name` as execvp would find it, looked up before the fork (the child may
// only make calls that are safe after a fork in a threaded process).
std::string program_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t from = 0;
    while (from <= dirs.size()) {
        const std::size_t colon = std::min(dirs.find(':', from), dirs.size());
        const std::string dir = colon == from ? "." : dirs.substr(from, colon - from);
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        from = colon + 1;
    }
    return "";
}

// A soft limit; the hard one a step above, so that a child past its CPU
// time gets SIGXCPU (which says why) rather than SIGKILL. Never above a
// limit the caller already runs under (a preparation child's bounds).
void set_limit(int resource, long long value, long long hard_step) {
    if (value <= 0) return;
    rlimit r{};
    if (getrlimit(resource, &r) != 0) return;
    const rlim_t ceiling = r.rlim_max;
    r.rlim_cur = std::min(static_cast<rlim_t>(value), ceiling);
    r.rlim_max = std::min(static_cast<rlim_t>(value + hard_step), ceiling);
    setrlimit(resource, &r);
}

// The read end of the pipe a child's standard output comes through, passed
// on to `output` as it comes; -1 once the child has closed it or `output`
// wants no more.
class OutputPipe {
public:
    explicit OutputPipe(const std::function<bool(const unsigned char*, std::size_t)>& o) : output(o) {}
    ~OutputPipe() { close_end(); }
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;
    bool open_pipe(std::string& error) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            error = std::strerror(errno);
            return false;
        }
        read_end = ends[0];
        write_end = ends[1];
        fcntl(read_end, F_SETFL, O_NONBLOCK);
        // Room for a few pages of a raw bitmap, so that the child draws the
        // next page while this one is read; the default where not allowed.
        fcntl(read_end, F_SETPIPE_SZ, 1 << 20);
        return true;
    }
    int child_end() const { return write_end; }
    void close_child_end() {
        if (write_end >= 0) close(write_end);
        write_end = -1;
    }
    bool open() const { return read_end >= 0; }
    // Waits up to `ms` for output, then reads all there is; false once
    // `output` has refused it.
    bool pass_on(int ms) {
        if (read_end < 0) return !refused;
        pollfd p{read_end, POLLIN, 0};
        if (ms > 0 && poll(&p, 1, ms) <= 0) return true;
        for (;;) {
            const ssize_t n = read(read_end, buffer.data(), buffer.size());
            if (n > 0) {
                if (!output(buffer.data(), static_cast<std::size_t>(n))) {
                    refused = true;
                    close_end();
                    return false;
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || errno != EAGAIN) close_end();
            return true;
        }
    }

private:
    void close_end() {
        if (read_end >= 0) close(read_end);
        read_end = -1;
        close_child_end();
    }
    const std::function<bool(const unsigned char*, std::size_t)>& output;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(1 << 16);
    int read_end = -1;
    int write_end = -1;
    bool refused = false;
};

}  // namespace

int run_program_bounded(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                        const ChildLimits& limits, std::string& error) {
    if (argv.empty() || argv[0].empty()) {
        error = "no program named";
        return -1;
    }
    const std::string path = program_path(argv[0]);
    if (path.empty()) {
        error = argv[0] + " is not installed";
        return -1;
    }
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment_with(extra_env);
    std::vector<char*> arg_ptrs = pointers(args);
    std::vector<char*> env_ptrs = pointers(env);
    OutputPipe out(limits.output);
    if (limits.output && !out.open_pipe(error)) return -1;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        error = std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        // The program ends with the process that waits for it (killed, or
        // ended with its own parent): no converter runs on as an orphan
        // to its CPU limit. A parent already gone before this is set ends
        // it here.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        if (out.child_end() >= 0) dup2(out.child_end(), STDOUT_FILENO);
        set_limit(RLIMIT_CPU, limits.cpu_seconds, 1);
        set_limit(RLIMIT_FSIZE, limits.file_bytes, 0);
        set_limit(RLIMIT_AS, limits.memory_bytes, 0);
        execve(path.c_str(), arg_ptrs.data(), env_ptrs.data());
        _exit(127);
    }
    out.close_child_end();
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // What the child wrote before it ended is still in the pipe.
            out.pass_on(0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (done < 0 && errno != EINTR) {
            error = std::strerror(errno);
            return -1;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((limits.wall_seconds > 0 && now.tv_sec - start.tv_sec >= limits.wall_seconds) ||
            (limits.enough && limits.enough()) || !out.pass_on(out.open() ? 10 : 0)) {
            kill(pid, SIGKILL);
            return wait_for(pid, error);
        }
        if (!out.open()) {
            const timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
}

}  // namespace kivo
