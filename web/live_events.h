// The web page's event stream: what kivod pushes over the link (every
// line's status, marks that the jobs or the received faxes changed) kept
// here as the latest state and counters, for each open stream to send in
// its own time. A stream keeps no queue of its own: one that falls behind
// is sent the latest state at once (the marks merged), and one that cannot
// take it within the write time is closed, so that its page connects
// again and fetches its lists afresh.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "service/line_status.h"
#include "web/connection_limits.h"
#include "web/web_access.h"

namespace kivo {

// The state a stream has sent, or the hub holds now.
struct LiveState {
    std::uint64_t lines = 0;     // counts the lines' status pushes
    std::uint64_t jobs = 0;      // counts the jobs' marks
    std::uint64_t received = 0;  // counts the received faxes' marks
    std::vector<LineStatus> line_status;
    bool closed = false;  // the server stops: every stream ends
};

class LiveEvents {
public:
    // Streams open at once: per signed-in user (web_user_key) and in all
    // (each holds a server thread).
    LiveEvents(std::size_t per_user, std::size_t total) : streams_(per_user, total) {}

    // A push line from kivod. False (and nothing changed) when it is not
    // one, or its fields have the wrong types or sizes.
    bool take_push(const nlohmann::json& push);
    // The state now, or as soon as it differs from `seen`, or when `wait`
    // has passed.
    LiveState wait(const LiveState& seen, std::chrono::milliseconds wait);
    LiveState now();
    // Ends every stream's wait for good.
    void close();

    bool admit(const std::string& user_key) { return streams_.admit(user_key); }
    void release(const std::string& user_key) { streams_.release(user_key); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    LiveState state_;
    ConnectionLimits streams_;
};

// The events that bring a stream from `sent` to `now` for `user`, as
// server-sent events: "lines" (each line as the user may see it) when the
// lines changed, "jobs" when the jobs did, and for an admin "received"
// when the received faxes did. Empty when nothing changed.
std::string live_events_text(const LiveState& sent, const LiveState& now, const WebUser& user);
// The first events of a stream: the lines, then "hello" (the page fetches
// its lists on it, having missed any mark while it was not connected).
std::string live_events_start(const LiveState& now, const WebUser& user);

}  // namespace kivo
