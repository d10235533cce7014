// The web page's sign-in tokens: once only, ten minutes, bounded in number.
#include "service/signin_tokens.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kivo {
namespace {

using namespace std::chrono_literals;
using Time = SigninTokens::Clock::time_point;

// A fixed point 1000 hours after the clock's epoch. Each test adds offsets to it.
const Time t0 = Time() + 1000h;
const SigninUser alice{1001, "alice", false};
const SigninUser bob{1002, "bob", false};
const SigninUser root{0, "root", true};

// redeem returns the user the token was issued for, and nothing on a second try. Once both tokens
// are used the table is empty.
TEST(SigninTokens, RedeemsOnceForTheUserItWasMadeFor) {
    SigninTokens table;
    const std::string a = table.issue(alice, t0);
    const std::string r = table.issue(root, t0);
    EXPECT_TRUE(SigninTokens::is_token(a));
    EXPECT_NE(a, r);

    const auto got = table.redeem(r, t0 + 1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->uid, 0u);
    EXPECT_EQ(got->name, "root");
    EXPECT_TRUE(got->admin);
    EXPECT_FALSE(table.redeem(r, t0 + 2s)) << "a token works once";

    const auto other = table.redeem(a, t0 + 3s);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->uid, 1001u);
    EXPECT_FALSE(other->admin);
    EXPECT_EQ(table.size(), 0u);
}

TEST(SigninTokens, ExpiresAfterTenMinutes) {
    SigninTokens table;
    const std::string early = table.issue(alice, t0);
    const std::string late = table.issue(alice, t0);
    // 10 minutes less 1 s is still valid; exactly 10 minutes is refused.
    EXPECT_TRUE(table.redeem(early, t0 + 10min - 1s));
    EXPECT_FALSE(table.redeem(late, t0 + 10min));
    EXPECT_EQ(table.size(), 0u) << "an expired token is forgotten";
}

TEST(SigninTokens, RefusesWhatIsNoIssuedToken) {
    SigninTokens table;
    const std::string good = table.issue(alice, t0);
    std::string upper = good;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string changed = good;
    // Flips character 10 between '0' and '1', so it always differs from the issued token.
    changed[10] = changed[10] == '0' ? '1' : '0';
    // Empty, one character short, one too long, upper-case, one character changed, 64 zeros, and
    // the last character replaced by a newline.
    for (const std::string& bad :
         {std::string(), good.substr(1), good + "0", upper, changed, std::string(64, '0'), good.substr(0, 63) + "\n"})
        EXPECT_FALSE(table.redeem(bad, t0)) << bad;
    EXPECT_TRUE(table.redeem(good, t0)) << "failed attempts leave the real token usable";
}

TEST(SigninTokens, KeepsAFewPerUserTheOldestDroppedFirst) {
    SigninTokens table;
    std::vector<std::string> tokens;
    // per_user + 1 tokens for alice, a second apart, so the first is the oldest.
    for (std::size_t i = 0; i <= SigninTokens::per_user; ++i)
        tokens.push_back(table.issue(alice, t0 + std::chrono::seconds(i)));
    const std::string bobs = table.issue(bob, t0);
    EXPECT_FALSE(table.redeem(tokens[0], t0 + 1min)) << "the oldest of alice's dropped";
    for (std::size_t i = 1; i < tokens.size(); ++i) EXPECT_TRUE(table.redeem(tokens[i], t0 + 1min)) << i;
    EXPECT_TRUE(table.redeem(bobs, t0 + 1min)) << "another user's token is untouched";
}

TEST(SigninTokens, KeepsABoundedNumberInAll) {
    SigninTokens table;
    std::set<std::string> seen;
    std::vector<std::string> tokens;
    // Ten more users than in_all, one token each. The size must never exceed in_all.
    for (std::uint32_t uid = 1; uid <= SigninTokens::in_all + 10; ++uid) {
        tokens.push_back(table.issue(SigninUser{uid, "u" + std::to_string(uid), false}, t0));
        seen.insert(tokens.back());
        EXPECT_LE(table.size(), SigninTokens::in_all);
    }
    EXPECT_EQ(seen.size(), tokens.size()) << "every token is new";
    // The ten oldest are gone, and the eleventh is the oldest still kept.
    for (std::size_t i = 0; i < 10; ++i) EXPECT_FALSE(table.redeem(tokens[i], t0)) << "oldest dropped: " << i;
    EXPECT_TRUE(table.redeem(tokens[10], t0));
    EXPECT_TRUE(table.redeem(tokens.back(), t0));
}

TEST(SigninTokens, LinkNamesTheAddressThePageListensOn) {
    const struct {
        const char* host;
        const char* link;
    } cases[] = {
        {"127.0.0.1", "http://127.0.0.1:8460/signin"},
        {"localhost", "http://localhost:8460/signin"},
        {"::1", "http://[::1]:8460/signin"},
        {"0.0.0.0", "http://127.0.0.1:8460/signin"},
        {"::", "http://[::1]:8460/signin"},
        {"192.0.2.7", "http://192.0.2.7:8460/signin"},
    };
    // Wildcard addresses give the loopback address of the same family. IPv6 addresses are put in
    // brackets.
    for (const auto& c : cases) EXPECT_EQ(signin_link(c.host, 8460), c.link) << c.host;
}

}  // namespace
}  // namespace kivo
