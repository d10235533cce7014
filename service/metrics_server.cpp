/*
 * Serves the metrics page over HTTP on kivod's event loop, with no threads. accept_one adds each
 * connection to connections_ with a deadline. on_connection reads until read_metrics_request finds
 * a whole head, builds the full answer once, writes it and closes the connection after the last
 * byte. Each connection's poll mask follows its state: POLLIN while it has no answer, POLLOUT once
 * one waits. Deadlines and the listener's rest take effect only when the owner calls close_late
 * and uses next_ms as its poll timeout.
 */
#include "service/metrics_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "service/service_clock.h"

namespace kivo {

namespace {

// Connections at once: a monitoring system scrapes with one or two.
constexpr std::size_t connections_max = 8;
// A request's head must come within this, its answer be taken within it.
constexpr std::int64_t connection_ms = 5000;
// How long the listener rests when no descriptor is left for a connection.
constexpr std::int64_t listener_rest_ms = 1000;

}  // namespace

// A head ends at CRLF CRLF, or at a bare LF LF when there is none. If its end lies past
// metrics_head_max, the head is too large even though it is whole.
MetricsAsk read_metrics_request(std::string_view bytes, bool& head_only) {
    head_only = false;
    const std::size_t end =
        bytes.find("\r\n\r\n") != std::string_view::npos ? bytes.find("\r\n\r\n") : bytes.find("\n\n");
    if (end == std::string_view::npos || end > metrics_head_max)
        return bytes.size() > metrics_head_max ? MetricsAsk::too_large : MetricsAsk::incomplete;
    // Only the request line is checked; every other header line is passed over.
    const std::string_view line = bytes.substr(0, bytes.find('\n'));
    // METHOD SP TARGET SP HTTP/1.x, each word of printable ASCII.
    const std::size_t first = line.find(' ');
    // The version is everything after the second space, so a third space leaves a version that
    // matches neither HTTP/1.0 nor HTTP/1.1, and the request is bad.
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) return MetricsAsk::bad;
    std::string_view version = line.substr(second + 1);
    if (!version.empty() && version.back() == '\r') version.remove_suffix(1);
    if (version != "HTTP/1.0" && version != "HTTP/1.1") return MetricsAsk::bad;
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    if (method.empty() || target.empty()) return MetricsAsk::bad;
    // The version was already matched exactly; here a control byte other than space, or a byte of
    // 0x7f or above, in the method or target makes the request bad.
    for (const char c : line.substr(0, second))
        if (static_cast<unsigned char>(c) <= 0x20 && c != ' ') return MetricsAsk::bad;
    for (const char c : line.substr(0, second))
        if (static_cast<unsigned char>(c) >= 0x7f) return MetricsAsk::bad;
    // The method is judged only after the form, so a malformed POST line is answered 400, not 405.
    if (method != "GET" && method != "HEAD") return MetricsAsk::not_allowed;
    head_only = method == "HEAD";
    // The page takes no query: one is passed over, as Prometheus sends none.
    const std::string_view path = target.substr(0, target.find('?'));
    return path == "/metrics" ? MetricsAsk::metrics : MetricsAsk::not_found;
}

// bad and incomplete keep the 400 defaults. HEAD gets the same Content-Length as GET would, but no
// body.
std::string metrics_answer(MetricsAsk ask, bool head_only, const std::string& page) {
    const char* status = "400 Bad Request";
    std::string body = "bad request\n";
    std::string type = "text/plain; charset=utf-8";
    std::string extra;
    switch (ask) {
    case MetricsAsk::metrics:
        status = "200 OK";
        body = page;
        type = "text/plain; version=0.0.4; charset=utf-8";
        break;
    case MetricsAsk::not_found:
        status = "404 Not Found";
        body = "only /metrics is served here\n";
        break;
    case MetricsAsk::not_allowed:
        status = "405 Method Not Allowed";
        body = "only GET\n";
        extra = "Allow: GET, HEAD\r\n";
        break;
    case MetricsAsk::too_large:
        status = "431 Request Header Fields Too Large";
        body = "request too large\n";
        break;
    case MetricsAsk::bad:
    case MetricsAsk::incomplete: break;
    }
    std::string out = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
                      "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (!head_only) out += body;
    return out;
}

int metrics_listen_socket(const std::string& host, int& port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const std::string address = host == "localhost" ? "127.0.0.1" : host;
    if (const int rc = getaddrinfo(address.c_str(), service.c_str(), &hints, &found); rc != 0) {
        error = "MetricsListen " + host + ": " + gai_strerror(rc);
        return -1;
    }
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 16) != 0) {
        error = "MetricsListen " + host + ":" + service + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        freeaddrinfo(found);
        return -1;
    }
    freeaddrinfo(found);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // Reads back the port the kernel chose when `port` was 0. If the read fails, `port` stays as
    // given.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        char service_text[NI_MAXSERV];
        if (getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, nullptr, 0, service_text, sizeof service_text,
                        NI_NUMERICSERV) == 0)
            port = std::atoi(service_text);
    }
    return fd;
}

MetricsServer::MetricsServer(EventLoop& loop, int listen_fd, std::function<std::string()> page)
    : loop_(loop), listen_fd_(listen_fd), page_(std::move(page)) {
    // With no descriptor left, the listener rests a moment instead of
    // waking the loop at once again.
    loop_.watch(
        listen_fd_, [this] { return static_cast<short>(now_ms() < paused_until_ms_ ? 0 : POLLIN); },
        [this](short) { accept_one(); });
}

// close_connection erases each entry, so the loop ends once every connection has been closed.
MetricsServer::~MetricsServer() {
    while (!connections_.empty()) close_connection(connections_.begin()->first);
    loop_.forget(listen_fd_);
    close(listen_fd_);
}

void MetricsServer::accept_one() {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        // When descriptors or memory run out, the pending connection keeps the listener readable.
        // Without the rest the loop would wake at once again. Other failures just return and are
        // tried at the next wakeup.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            paused_until_ms_ = now_ms() + listener_rest_ms;
        return;
    }
    // One more than the cap is closed at once: the others are served.
    if (connections_.size() >= connections_max) {
        close(fd);
        return;
    }
    // The single deadline, set here, covers both the head's arrival and the answer's sending.
    connections_[fd].deadline_ms = now_ms() + connection_ms;
    loop_.watch(
        fd,
        [this, fd] {
            const auto it = connections_.find(fd);
            return static_cast<short>(it != connections_.end() && !it->second.out.empty() ? POLLOUT : POLLIN);
        },
        [this, fd](short revents) { on_connection(fd, revents); });
}

void MetricsServer::on_connection(int fd, short revents) {
    const auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    Connection& c = it->second;
    if (c.out.empty()) {
        char chunk[1024];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return close_connection(fd);
        if (n > 0) c.in.append(chunk, static_cast<std::size_t>(n));
        bool head_only = false;
        const MetricsAsk ask = read_metrics_request(c.in, head_only);
        // Until then nothing is answered. Reading continues only while no blank line has come, and
        // at most 1 KiB at a time, so `in` grows only a little past metrics_head_max before
        // too_large ends it.
        if (ask == MetricsAsk::incomplete) return;
        c.in.clear();
        // The page is made only for a metrics request; every other answer gets an empty page.
        c.out = metrics_answer(ask, head_only, ask == MetricsAsk::metrics ? page_() : std::string());
        return;
    }
    // An error or hangup without writability ends the connection; with POLLOUT also set, the send
    // below is tried first.
    if ((revents & (POLLERR | POLLHUP)) != 0 && (revents & POLLOUT) == 0) return close_connection(fd);
    // MSG_NOSIGNAL keeps a scraper that has already closed its end from raising SIGPIPE in kivod.
    const ssize_t n = send(fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return close_connection(fd);
    c.sent += static_cast<std::size_t>(n);
    if (c.sent == c.out.size()) close_connection(fd);
}

void MetricsServer::close_connection(int fd) {
    loop_.forget(fd);
    close(fd);
    connections_.erase(fd);
}

void MetricsServer::close_late() {
    const std::int64_t now = now_ms();
    // The iterator is moved on before close_connection erases the entry it points at.
    for (auto it = connections_.begin(); it != connections_.end();) {
        const int fd = it->first;
        const bool late = it->second.deadline_ms <= now;
        ++it;
        if (late) close_connection(fd);
    }
}

int MetricsServer::next_ms() const {
    const std::int64_t now = now_ms();
    std::int64_t next = paused_until_ms_ > now ? paused_until_ms_ - now : -1;
    for (const auto& [fd, c] : connections_) {
        // A connection already past its deadline gives 0, so the loop wakes at once to call
        // close_late. Deadlines are at most connection_ms ahead, so the result fits an int.
        const std::int64_t left = c.deadline_ms > now ? c.deadline_ms - now : 0;
        if (next < 0 || left < next) next = left;
    }
    return static_cast<int>(next);
}

}  // namespace kivo
