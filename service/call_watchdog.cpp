/*
 * Keeps one deadline and a stage that goes from off to watching to terminated to killed. arm and
 * disarm move it between off and watching, and due, polled with the current time, advances it once
 * each deadline passes.
 */
#include "service/call_watchdog.h"

namespace kivo {

std::int64_t limit_before_connect_ms(int wait_time_s) {
    const std::int64_t wait = wait_time_s > 0 ? wait_time_s : 0;
    // WaitTime 45 s gives (30 + 35 + 45 + 60) * 1000 = 170000 ms; a negative wait counts as 0.
    return (30 + 35 + wait + 60) * 1000;
}

void CallWatchdog::arm(std::int64_t now_ms, std::int64_t limit_ms) {
    // Once the call is being ended, a late report does not save it.
    if (fired()) return;
    stage_ = Stage::watching;
    deadline_ms_ = now_ms + limit_ms;
}

void CallWatchdog::disarm() {
    // A watch that has already fired keeps its kill deadline.
    if (stage_ == Stage::watching) stage_ = Stage::off;
}

CallWatchdog::Action CallWatchdog::due(std::int64_t now_ms) {
    if (stage_ == Stage::watching && now_ms >= deadline_ms_) {
        stage_ = Stage::terminated;
        // The same deadline field now holds the kill time, so next_ms reports it.
        deadline_ms_ = now_ms + kill_grace_ms;
        return Action::terminate;
    }
    if (stage_ == Stage::terminated && now_ms >= deadline_ms_) {
        stage_ = Stage::killed;
        return Action::kill;
    }
    return Action::none;
}

std::optional<std::int64_t> CallWatchdog::next_ms() const {
    if (stage_ == Stage::watching || stage_ == Stage::terminated) return deadline_ms_;
    return std::nullopt;
}

}  // namespace kivo
