// What the web page shows to whom: nothing but the sign-in page without a
// sign-in, a user's own work to a user, everything to an admin.
#include "web/web_access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/web_sessions.h"

namespace kivo {
namespace {

TEST(WebAccess, EachAddressNeedsItsRight) {
    const struct {
        const char* path;
        WebNeed need;
    } cases[] = {
        {"/signin", WebNeed::anyone},
        {"/login", WebNeed::anyone},
        {"/app.js", WebNeed::anyone},
        {"/favicon.svg", WebNeed::anyone},
        {"/", WebNeed::signed_in},
        {"/index.html", WebNeed::signed_in},
        {"/api/jobs", WebNeed::signed_in},
        {"/api/jobs/7/cancel", WebNeed::signed_in},
        {"/api/previews/p0123/pages/1.png", WebNeed::signed_in},
        {"/api/state", WebNeed::signed_in},
        {"/api/faxes", WebNeed::admin},
        {"/faxes/20261213-101500/fax.pdf", WebNeed::admin},
        {"/faxes/20261213-101500/pages/1.png", WebNeed::admin},
        {"/api/log", WebNeed::admin},
        // Near misses are no static file and no sign-in page.
        {"/signin/x", WebNeed::signed_in},
        {"/.hidden.js", WebNeed::signed_in},
        {"/api/app.js", WebNeed::signed_in},
        {"/unknown", WebNeed::signed_in},
        {"", WebNeed::signed_in},
    };
    for (const auto& c : cases) EXPECT_EQ(web_need(c.path), c.need) << c.path;
}

TEST(WebAccess, VerdictByUserAndNeed) {
    const WebUser user{1001, "alice", false};
    const WebUser admin{0, "root", true};
    const struct {
        const WebUser* who;
        WebNeed need;
        WebVerdict verdict;
    } cases[] = {
        {nullptr, WebNeed::anyone, WebVerdict::serve},        {nullptr, WebNeed::signed_in, WebVerdict::sign_in_first},
        {nullptr, WebNeed::admin, WebVerdict::sign_in_first}, {&user, WebNeed::signed_in, WebVerdict::serve},
        {&user, WebNeed::admin, WebVerdict::forbidden},       {&admin, WebNeed::admin, WebVerdict::serve},
    };
    for (const auto& c : cases)
        EXPECT_EQ(web_verdict(c.who, c.need), c.verdict)
            << (c.who ? c.who->name : "nobody") << " " << static_cast<int>(c.need);
}

// Sessions: a user who signs in again and again replaces their own least
// used session and keeps nobody else out; a full table of sessions in use
// refuses a sign-in rather than end another user's.
TEST(WebSessions, EachUserHasAShare) {
    using namespace std::chrono_literals;
    const auto t0 = WebSessions::Clock::time_point{} + 1000h;
    WebSessions table;
    const WebUser alice{1001, "alice", false, false}, bob{1002, "bob", false, false};
    const WebUser admin_by_link{0, "root", true, false}, admin_by_password{0, "admin", true, true};
    const std::optional<std::string> bobs = table.open(bob, t0);
    const std::optional<std::string> pw = table.open(admin_by_password, t0);
    ASSERT_TRUE(bobs && pw);
    std::vector<std::string> alices;
    for (int n = 0; n < 1005; ++n) {
        const std::optional<std::string> id = table.open(alice, t0 + std::chrono::milliseconds(n));
        ASSERT_TRUE(id) << "sign-in " << n;
        alices.push_back(*id);
        if (n == 2) {
            EXPECT_TRUE(table.use(alices[0], t0 + 5ms)) << "alice's first session in use again";
        }
    }
    EXPECT_EQ(table.size(), WebSessions::per_user + 2) << "alice holds her share, no more";
    EXPECT_TRUE(table.use(*bobs, t0 + 2s)) << "bob is still signed in";
    EXPECT_TRUE(table.use(*pw, t0 + 2s)) << "so is the password's admin";
    EXPECT_TRUE(table.use(alices.back(), t0 + 2s)) << "alice's newest session";
    EXPECT_FALSE(table.use(alices[1], t0 + 2s)) << "her least used ones went first";
    EXPECT_FALSE(table.use(alices[0], t0 + 2s)) << "her first one, once in use, in time";
    // Root by a link and the password are two users.
    for (std::size_t n = 0; n < WebSessions::per_user; ++n) ASSERT_TRUE(table.open(admin_by_link, t0 + 3s));
    EXPECT_TRUE(table.use(*pw, t0 + 4s)) << "root's link sessions leave the password's alone";

    // A full table: idle sessions make room, sessions in use do not.
    WebSessions full;
    for (std::uint32_t uid = 1; full.size() < WebSessions::in_all; ++uid)
        ASSERT_TRUE(full.open(WebUser{uid, "u", false, false}, t0));
    EXPECT_FALSE(full.open(alice, t0 + 1h)) << "every session in use: refused";
    EXPECT_TRUE(full.open(alice, t0 + WebSessions::idle + 1s)) << "once they idled out: room";
    EXPECT_FALSE(full.use(std::string(64, '0'), t0)) << "no such session";
}

}  // namespace
}  // namespace kivo
