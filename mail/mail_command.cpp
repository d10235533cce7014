#include "mail/mail_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

extern char** environ;

namespace kivo {

namespace {

// What the command printed is kept for its last line; this much is plenty.
constexpr std::size_t max_output = 16 * 1024;

std::string last_line_of(const std::string& text) {
    std::string line;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
        while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
        if (!l.empty()) line = l;
    }
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return line;
}

// Writes the message and reads the command's output until the command has
// ended (its status in `status`) or the time is over (false). A process the
// command left behind holding its output does not keep this waiting.
bool exchange(pid_t pid, int in_fd, int out_fd, const std::string& message, int timeout_seconds, std::string& output,
              int& status) {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::seconds(timeout_seconds);
    std::size_t sent = 0;
    bool ended = false;
    if (message.empty()) close(in_fd), in_fd = -1;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
        if (left <= 0) break;
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
        if (out_fd < 0) fds[0].fd = -1;
        // Once the command's output is closed only its end is awaited.
        const int wait_ms = out_fd < 0 ? 50 : static_cast<int>(std::min<long long>(left, 200));
        if (poll(fds, 2, wait_ms) < 0 && errno != EINTR) break;
        if (in_fd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t w = write(in_fd, message.data() + sent, message.size() - sent);
            if (w > 0) sent += static_cast<std::size_t>(w);
            // All of it written, or the command stopped reading: its
            // status tells the rest.
            if (sent == message.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) close(in_fd), in_fd = -1;
        }
        if (out_fd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char chunk[4096];
            const ssize_t r = read(out_fd, chunk, sizeof chunk);
            if (r > 0 && output.size() < max_output) output.append(chunk, static_cast<std::size_t>(r));
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) close(out_fd), out_fd = -1;
        }
        ended = waitpid(pid, &status, WNOHANG) == pid;
    }
    if (ended && out_fd >= 0) {
        // What it printed last, already in the pipe.
        fcntl(out_fd, F_SETFL, O_NONBLOCK);
        char chunk[4096];
        ssize_t r;
        while (output.size() < max_output && (r = read(out_fd, chunk, sizeof chunk)) > 0)
            output.append(chunk, static_cast<std::size_t>(r));
    }
    if (in_fd >= 0) close(in_fd);
    if (out_fd >= 0) close(out_fd);
    return ended;
}

}  // namespace

std::vector<std::string> mail_command_words(const std::string& command) {
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

bool run_mail_command(const std::vector<std::string>& words, const std::string& message, int timeout_seconds,
                      std::string& error) {
    if (words.empty()) {
        error = "no mail command";
        return false;
    }
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        close(in[0]), close(in[1]);
        return false;
    }
    std::vector<std::string> args = words;
    std::vector<char*> argv;
    for (std::string& w : args) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    // The command starts with no signal blocked and SIGPIPE as default,
    // whatever its caller set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    if (started != 0) {
        close(in[1]), close(out[0]);
        error = words[0] + ": " + std::strerror(started);
        return false;
    }
    // A command that stops reading must not end this process.
    const auto old_pipe = signal(SIGPIPE, SIG_IGN);
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    std::string output;
    int status = 0;
    const bool in_time = exchange(pid, in[1], out[0], message, timeout_seconds, output, status);
    signal(SIGPIPE, old_pipe);
    if (!in_time) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
    const std::string said = last_line_of(output);
    if (!in_time) {
        error = words[0] + " did not end within " + std::to_string(timeout_seconds) + " s";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return true;
    } else if (WIFEXITED(status)) {
        error = words[0] + " ended with status " + std::to_string(WEXITSTATUS(status));
    } else {
        error = words[0] + " ended by signal " + std::to_string(WTERMSIG(status));
    }
    if (!said.empty()) error += ": " + said;
    return false;
}

}  // namespace kivo
