// The web page's signed-in sessions, by the id in the browser's cookie.
// Each user has a share (sessions of their own, the least recently used
// of them giving way to a new one), and the table a size in all: when it
// is full of sessions in use, a sign-in is refused rather than another
// user signed out. So no user, however often they sign in, keeps the
// others out.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "web/web_access.h"

namespace kivo {

struct WebSession {
    std::string csrf;  // the token the page's changes carry
    std::chrono::steady_clock::time_point used;
    WebUser user;
};

class WebSessions {
public:
    using Clock = std::chrono::steady_clock;
    // A session unused this long is forgotten.
    static constexpr auto idle = std::chrono::hours(12);
    // Sessions per user (a browser or two on a few machines) and in all.
    static constexpr std::size_t per_user = 8;
    static constexpr std::size_t in_all = 1000;

    // A new session of `user`, its id (64 hex digits); none when the table
    // is full of other users' sessions in use.
    std::optional<std::string> open(const WebUser& user, Clock::time_point now);
    // The session `id`, its use noted; none when it ended or went unused
    // too long.
    std::optional<WebSession> use(const std::string& id, Clock::time_point now);
    void close(const std::string& id);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, WebSession> sessions_;
};

}  // namespace kivo
