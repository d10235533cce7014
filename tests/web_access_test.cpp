// What the web page shows to whom: nothing but the sign-in page without a
// sign-in, a user's own work to a user, everything to an admin.
#include "web/web_access.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kivo
