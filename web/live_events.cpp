/*
 * Holds the latest line statuses and three change counters, which take_push feeds. A condition
 * variable wakes the streams blocked in wait. Each stream keeps the LiveState it last sent, and
 * live_events_text turns the difference between that and the current state into server-sent
 * events.
 */
#include "web/live_events.h"

#include <optional>
#include <utility>

#include "platform/wall_clock.h"
#include "service/json_fields.h"

namespace kivo {

using nlohmann::json;

namespace {

// More lines than a machine has ports are no status of kivod's.
constexpr std::size_t max_lines = 256;

std::string event(const char* name, const json& data) {
    // One event: the JSON is dumped without indentation, so it fits on one data line, and invalid
    // UTF-8 is replaced rather than thrown.
    return std::string("event: ") + name + "\ndata: " + data.dump(-1, ' ', false, json::error_handler_t::replace) +
           "\n\n";
}

json lines_seen_by(const LiveState& s, const WebUser& user) {
    json lines = json::array();
    for (const LineStatus& line : s.line_status) {
        json j = line_status_json(line_status_seen_by(line, user.uid, user.admin));
        // The owner is dropped from what the page receives, whatever line_status_seen_by left in.
        j.erase("owner");
        lines.push_back(std::move(j));
    }
    // kivod's clock, for the page to count the time in each phase from.
    return json{{"lines", std::move(lines)}, {"now", wall_clock_seconds()}};
}

}  // namespace

bool LiveEvents::take_push(const json& push) {
    std::string kind, error;
    if (!read_string_field(push, "push", 16, true, kind, error)) return false;
    std::lock_guard<std::mutex> hold(mutex_);
    if (kind == "lines") {
        const auto list = push.find("lines");
        if (list == push.end() || !list->is_array() || list->size() > max_lines) return false;
        std::vector<LineStatus> lines;
        for (const json& j : *list) {
            std::optional<LineStatus> s = line_status_from_json(j);
            if (!s) return false;
            lines.push_back(std::move(*s));
        }
        // The whole list was parsed before state_ changes, so a bad entry leaves the old statuses
        // in place.
        state_.line_status = std::move(lines);
        ++state_.lines;
    } else if (kind == "jobs") {
        ++state_.jobs;
    } else if (kind == "received") {
        ++state_.received;
    } else {
        return false;
    }
    changed_.notify_all();
    return true;
}

LiveState LiveEvents::wait(const LiveState& seen, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> hold(mutex_);
    // Only the counters and closed are compared; a change in a line's contents shows only through
    // the lines counter.
    changed_.wait_for(hold, wait, [&] {
        return state_.closed || state_.lines != seen.lines || state_.jobs != seen.jobs ||
               state_.received != seen.received;
    });
    return state_;
}

LiveState LiveEvents::now() {
    std::lock_guard<std::mutex> hold(mutex_);
    return state_;
}

void LiveEvents::close() {
    std::lock_guard<std::mutex> hold(mutex_);
    state_.closed = true;
    changed_.notify_all();
}

std::string live_events_text(const LiveState& sent, const LiveState& now, const WebUser& user) {
    std::string text;
    if (now.lines != sent.lines) text += event("lines", lines_seen_by(now, user));
    if (now.jobs != sent.jobs) text += event("jobs", json::object());
    // For a non-admin, a change in received faxes yields nothing, and if nothing else moved the
    // text is empty.
    if (user.admin && now.received != sent.received) text += event("received", json::object());
    return text;
}

std::string live_events_start(const LiveState& now, const WebUser& user) {
    return event("lines", lines_seen_by(now, user)) + event("hello", json::object());
}

}  // namespace kivo
