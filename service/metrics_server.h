// The /metrics page served by kivod itself (MetricsListen), on its one
// event loop: a tiny HTTP/1.x server that answers GET /metrics and
// nothing else. A request's head is at most a few kilobytes and must come
// within a few seconds; a few connections at once; each gets one answer
// and is closed. The page is made when asked for, from kivod's own counts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "service/event_loop.h"

namespace kivo {

// What a request's head asks, read from the bytes so far.
enum class MetricsAsk {
    incomplete,   // no blank line yet
    metrics,      // GET /metrics (HEAD too)
    not_found,    // another path
    not_allowed,  // another method
    bad,          // not an HTTP/1.x request line
    too_large,    // no end of the head within the limit
};
inline constexpr std::size_t metrics_head_max = 4096;

// Reads a request's head; `head_only` is set for HEAD.
MetricsAsk read_metrics_request(std::string_view bytes, bool& head_only);

// The whole answer (status line, headers, body) to `ask`.
std::string metrics_answer(MetricsAsk ask, bool head_only, const std::string& page);

// A socket listening on `host` (an IP address or localhost) and `port`,
// non-blocking; `port` 0 takes a free one and is set to it. -1 with
// `error` when it cannot be made.
int metrics_listen_socket(const std::string& host, int& port, std::string& error);

class MetricsServer {
public:
    MetricsServer(EventLoop& loop, int listen_fd, std::function<std::string()> page);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Closes the connections that took too long.
    void close_late();
    // Milliseconds until the next connection's time is up or the
    // listener's rest ends; -1 for none.
    int next_ms() const;

private:
    struct Connection {
        std::string in, out;
        std::size_t sent = 0;
        std::int64_t deadline_ms = 0;
    };
    void accept_one();
    void on_connection(int fd, short revents);
    void close_connection(int fd);

    EventLoop& loop_;
    int listen_fd_;
    std::function<std::string()> page_;
    std::map<int, Connection> connections_;
    std::int64_t paused_until_ms_ = 0;  // the listener rests until then
};

}  // namespace kivo
