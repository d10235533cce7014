#include "web/service_link.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/confine_writes.h"
#include "service/job_json.h"
#include "service/web_uploads.h"
#include "web/web_server.h"

namespace kivo {

using nlohmann::json;

namespace {

// How long kivod waits for the web process to say where it listens (the
// sanitizer builds of the tests start slowly).
constexpr int hello_wait_ms = 30000;

// Lines carry what browsers sent (file names): bytes that are not UTF-8
// are replaced rather than ending the request.
std::string line_of(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

Prepared prepared_of(const json& j) {
    return Prepared{j.value("job", std::int64_t{0}), j.value("pages", 0), j.value("error", "")};
}

// The web process: serves until kivod ends it or closes the link.
int run_web_process(const WebSettings& settings, int fd) {
    sigset_t stop;
    sigemptyset(&stop);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, sig);
    // Blocked before the first thread starts, so every thread leaves them
    // to the wait below.
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    ServiceLink link(fd, [] { kill(getpid(), SIGTERM); });
    WebServer server(settings, link);
    std::string error;
    if (!server.bind(error)) {
        link.hello(json{{"error", error}});
        return 1;
    }
    // Bound, and no thread started yet: from here on the process writes
    // only in its own folder, whatever a browser makes of it.
    switch (confine_writes({web_folder(settings.state)}, error)) {
    case Confinement::confined: break;
    case Confinement::not_available:
        std::fprintf(stderr, "kivod: the web page runs unconfined: %s\n", error.c_str());
        break;
    case Confinement::failed: link.hello(json{{"error", "the web page can not be confined: " + error}}); return 1;
    }
    link.start();
    server.serve();
    link.hello(json{{"port", server.port()}});
    int sig = 0;
    sigwait(&stop, &sig);
    server.stop();
    return 0;
}

// kivod's end: the first line, within the wait. False with the reason.
bool read_hello(int fd, int& port, std::string& error) {
    std::string in;
    char chunk[512];
    while (in.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        const int n = poll(&p, 1, hello_wait_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return error = "the web page's process did not start", false;
        const ssize_t r = read(fd, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return error = "the web page's process ended at its start", false;
        in.append(chunk, static_cast<std::size_t>(r));
    }
    const json hello = json::parse(in.substr(0, in.find('\n')), nullptr, false);
    if (hello.is_object() && hello.contains("port") && hello["port"].is_number_integer()) {
        port = hello["port"].get<int>();
        return true;
    }
    error = hello.is_object() ? hello.value("error", "the web page did not start") : "the web page did not start";
    return false;
}

}  // namespace

ServiceLink::ServiceLink(int fd, std::function<void()> on_closed) : fd_(fd), on_closed_(std::move(on_closed)) {}

void ServiceLink::start() {
    reader_ = std::thread([this] { read_loop(); });
}

ServiceLink::~ServiceLink() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        on_closed_ = nullptr;  // closed here, not by kivod
    }
    shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    close(fd_);
}

void ServiceLink::hello(const json& line) { send_line(line); }

bool ServiceLink::send_line(const json& line) {
    const std::string text = line_of(line);
    std::lock_guard<std::mutex> lock(write_mutex_);
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t w = send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        rest.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
}

std::optional<json> ServiceLink::call(json request) {
    std::future<std::optional<json>> answer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return std::nullopt;
        const std::int64_t id = ++next_id_;
        request["id"] = id;
        answer = pending_[id].get_future();
    }
    // A request that could not be written is answered when the reader
    // finds the link closed.
    send_line(request);
    return answer.get();
}

void ServiceLink::read_loop() {
    std::string in;
    char chunk[16384];
    while (true) {
        const ssize_t r = read(fd_, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        in.append(chunk, static_cast<std::size_t>(r));
        std::size_t nl;
        while ((nl = in.find('\n')) != std::string::npos) {
            json answer = json::parse(in.substr(0, nl), nullptr, false);
            in.erase(0, nl + 1);
            if (!answer.is_object() || !answer.contains("id") || !answer["id"].is_number_integer()) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = pending_.find(answer["id"].get<std::int64_t>());
            if (it == pending_.end()) continue;
            it->second.set_value(std::move(answer));
            pending_.erase(it);
        }
    }
    std::function<void()> on_closed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        for (auto& [id, promise] : pending_) promise.set_value(std::nullopt);
        pending_.clear();
        on_closed = on_closed_;
    }
    if (on_closed) on_closed();
}

namespace {

// The session's user as a request carries it.
json user_json(const WebUser& user) { return json{{"uid", user.uid}, {"admin", user.admin}}; }

}  // namespace

std::optional<std::optional<WebUser>> ServiceLink::signin(const std::string& token) {
    const std::optional<json> a = call(json{{"op", "signin"}, {"token", token}});
    if (!a || !a->contains("user")) return std::nullopt;
    const json& u = (*a)["user"];
    if (!u.is_object() || !u.contains("uid") || !u["uid"].is_number_unsigned() || !u.contains("name") ||
        !u["name"].is_string() || !u.contains("admin") || !u["admin"].is_boolean())
        return std::optional<WebUser>();
    return std::optional<WebUser>(
        WebUser{u["uid"].get<std::uint32_t>(), u["name"].get<std::string>(), u["admin"].get<bool>()});
}

std::optional<std::vector<Job>> ServiceLink::jobs(const WebUser& user) {
    const std::optional<json> a = call(json{{"op", "jobs"}, {"as", user_json(user)}});
    if (!a || !a->contains("jobs") || !(*a)["jobs"].is_array()) return std::nullopt;
    std::vector<Job> all;
    for (const json& j : (*a)["jobs"]) all.push_back(job_from_json(j));
    return all;
}

std::optional<std::optional<Job>> ServiceLink::job(const WebUser& user, std::int64_t id) {
    const std::optional<json> a = call(json{{"op", "job"}, {"job", id}, {"as", user_json(user)}});
    if (!a || !a->contains("job")) return std::nullopt;
    const json& j = (*a)["job"];
    if (!j.is_object()) return std::optional<Job>();
    return std::optional<Job>(job_from_json(j));
}

std::optional<CancelResult> ServiceLink::cancel(const WebUser& user, std::int64_t id) {
    const std::optional<json> a = call(json{{"op", "cancel"}, {"job", id}, {"as", user_json(user)}});
    if (!a || !a->contains("result")) return std::nullopt;
    return static_cast<CancelResult>(a->value("result", 0));
}

std::optional<RetryResult> ServiceLink::retry(const WebUser& user, std::int64_t id) {
    const std::optional<json> a = call(json{{"op", "retry"}, {"job", id}, {"as", user_json(user)}});
    if (!a || !a->contains("result")) return std::nullopt;
    return static_cast<RetryResult>(a->value("result", 0));
}

std::optional<Prepared> ServiceLink::submit(const WebUser& user, const std::string& id,
                                            const std::vector<std::string>& names, const std::string& number,
                                            bool prepared) {
    const std::optional<json> a = call(json{{"op", "submit"},
                                            {"upload", id},
                                            {"names", names},
                                            {"number", number},
                                            {"prepared", prepared},
                                            {"as", user_json(user)}});
    if (!a) return std::nullopt;
    return prepared_of(*a);
}

std::optional<Prepared> ServiceLink::preview(const std::string& id, const std::vector<std::string>& names) {
    const std::optional<json> a = call(json{{"op", "preview"}, {"upload", id}, {"names", names}});
    if (!a) return std::nullopt;
    return prepared_of(*a);
}

pid_t start_web_process(const WebSettings& settings, int& link_fd, int& port, std::string& error) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        error = std::string("the web page's link: ") + std::strerror(errno);
        return -1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        error = std::string("the web page's process: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        close(fds[0]);
        // The page never outlives kivod.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(128 + SIGTERM);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1}) signal(sig, SIG_DFL);
        // Nothing of kivod's but the link: not the control socket, not its
        // lock, not the store.
        if (fds[1] != 3) {
            dup2(fds[1], 3);
            close(fds[1]);
        }
        close_range(4, ~0U, 0);
        const int status = run_web_process(settings, 3);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(status);
    }
    close(fds[1]);
    if (!read_hello(fds[0], port, error)) {
        close(fds[0]);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    link_fd = fds[0];
    return pid;
}

}  // namespace kivo
