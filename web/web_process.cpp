#include "web/web_process.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/child_process.h"
#include "platform/confine_writes.h"
#include "service/json_fields.h"
#include "service/messages.h"
#include "service/state_layout.h"
#include "web/live_events.h"
#include "web/service_link.h"
#include "web/web_server.h"

namespace kivo {

using nlohmann::json;

namespace {

// How long kivod waits for the web process to say where it listens (the
// sanitizer builds of the tests start slowly).
constexpr int hello_wait_ms = 30000;

// Event streams open at once, per signed-in user (a page in a few tabs)
// and in all: each holds one of the server's threads for as long as its
// page is open.
constexpr std::size_t max_streams_per_user = 3;
constexpr std::size_t max_streams = 8;

// The web process: serves until kivod ends it or closes the link.
int run_web_process(const WebSettings& settings, int fd) {
    // The server answers on many threads, and the C library gives each its
    // own heap that keeps what its largest answer took: with every job as
    // one JSON answer, the process grew by that answer's size per thread.
    // Two heaps keep it to what the answers under way need. Set before the
    // first thread starts.
    mallopt(M_ARENA_MAX, 2);
    sigset_t stop;
    sigemptyset(&stop);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, sig);
    // Blocked before the first thread starts, so every thread leaves them
    // to the wait below.
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // The event streams' state outlives the link's reader, which feeds it.
    LiveEvents live(max_streams_per_user, max_streams);
    ServiceLink link(fd, [] { kill(getpid(), SIGTERM); });
    link.on_push([&live](const json& push) { live.take_push(push); });
    WebServer server(settings, link, live);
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
    std::string said, unread;
    error =
        read_string_field(hello, "error", max_name_length, true, said, unread) ? said : "the web page did not start";
    return false;
}

}  // namespace

pid_t start_web_process(const WebSettings& settings, int& link_fd, int& port, std::string& error) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        error = std::string("the web page's link: ") + std::strerror(errno);
        return -1;
    }
    // Nothing of kivod's but the link: not the control socket, not its
    // lock, not the store. The page never outlives kivod.
    const pid_t pid = start_child_process(ChildSetup{fds[1], {}, true}, [&] { return run_web_process(settings, 3); });
    if (pid < 0) {
        error = std::string("the web page's process: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return -1;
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
