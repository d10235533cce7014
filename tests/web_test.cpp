// The web page's pure parts: WebListen's forms, which addresses are
// loopback (no login needed there), the password hash, the signed form
// tokens, the login back-off, the connection caps and the request
// deadlines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "web/assets.h"
#include "web/connection_limits.h"
#include "web/form_token.h"
#include "web/login_backoff.h"
#include "web/password.h"
#include "web/deadline_socket.h"
#include "web/web_server.h"

namespace kivo {
namespace {

TEST(WebAssets, GzipIsSentOnlyToABrowserThatTakesIt) {
    const struct {
        const char* header;
        bool gzip;
    } cases[] = {
        {"gzip, deflate, br", true},
        {"br;q=1.0, GZIP;q=0.5", true},
        {"x-gzip", true},
        {" deflate ,gzip ", true},
        {"*", true},
        {"*;q=0.1", true},
        {"", false},
        {"identity", false},
        {"deflate, br", false},
        {"gzip;q=0", false},
        {"gzip;q=0.000", false},
        {"gzip;q=0, *", false},  // named and refused: "*" does not take it back
        {"*;q=0", false},
        {"gzip;q=2", false},  // no weight at all
        {"gzip;q=x", false},
        {"gzip;q=0.5.5", false},
        {"gzipx", false},
        {"gzi", false},
        {";;;,,,", false},
        {"gz\x01ip", false},
    };
    for (const auto& c : cases) EXPECT_EQ(accepts_gzip(c.header), c.gzip) << c.header;
    EXPECT_TRUE(accepts_gzip(std::string(100000, ' ') + "gzip"));
}

TEST(WebListen, AddressAndPortOrAOneLineReason) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
        bool loopback;
    };
    for (const Case c :
         {Case{"127.0.0.1:8460", true, "127.0.0.1", 8460, true}, Case{"127.1.2.3:0", true, "127.1.2.3", 0, true},
          Case{"[::1]:8460", true, "::1", 8460, true}, Case{"localhost:80", true, "localhost", 80, true},
          Case{"0.0.0.0:8460", true, "0.0.0.0", 8460, false}, Case{"[::]:8460", true, "::", 8460, false},
          Case{"192.0.2.7:8460", true, "192.0.2.7", 8460, false}, Case{"::1:8460", false, "", 0, false},
          Case{"127.0.0.1", false, "", 0, false}, Case{"127.0.0.1:99999", false, "", 0, false},
          Case{"127.0.0.1:80x", false, "", 0, false}, Case{"example.org:80", false, "", 0, false},
          Case{"[::1:80", false, "", 0, false}}) {
        std::string host, error;
        int port = -1;
        ASSERT_EQ(parse_web_listen(c.text, host, port, error), c.ok) << c.text << ": " << error;
        if (!c.ok) {
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
        EXPECT_EQ(is_loopback_host(host), c.loopback) << c.text;
    }
}

TEST(WebPassword, AYescryptHashThatChecksOnlyItsPassword) {
    const std::string hash = hash_password("correct horse");
    ASSERT_EQ(hash.rfind("$y$", 0), 0u) << hash;
    EXPECT_NE(hash_password("correct horse"), hash) << "a fresh salt each time";
    EXPECT_TRUE(check_password("correct horse", hash));
    EXPECT_FALSE(check_password("correct horsE", hash));
    EXPECT_FALSE(check_password("", hash));
    EXPECT_FALSE(check_password("correct horse", ""));
    EXPECT_FALSE(check_password("correct horse", "correct horse")) << "a password in the clear is no hash";
    EXPECT_TRUE(same_secret("abc", "abc"));
    EXPECT_FALSE(same_secret("abc", "abd"));
    EXPECT_FALSE(same_secret("abc", "abcd"));
}

TEST(FormTokens, ATokenHoldsOnlyForItsNonceAndItsServer) {
    const FormTokens tokens, other_server;
    const std::string nonce = FormTokens::new_nonce(), other = FormTokens::new_nonce();
    ASSERT_TRUE(FormTokens::is_nonce(nonce)) << nonce;
    EXPECT_NE(nonce, other);
    const std::string token = tokens.token_for(nonce);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_TRUE(tokens.valid(nonce, token));
    EXPECT_FALSE(tokens.valid(other, token)) << "a cookie planted with another nonce";
    EXPECT_FALSE(other_server.valid(nonce, token)) << "a token of an earlier run";
    std::string changed = token;
    changed[10] = changed[10] == '0' ? '1' : '0';
    EXPECT_FALSE(tokens.valid(nonce, changed));
    for (const std::string& bad : {std::string(), token.substr(0, 63), token + "0"})
        EXPECT_FALSE(tokens.valid(nonce, bad));
    // A nonce not of our form is refused even with its own token.
    for (const std::string& bad : {std::string(), std::string(64, 'G'), nonce.substr(0, 63), nonce + "a"})
        EXPECT_FALSE(tokens.valid(bad, tokens.token_for(bad))) << bad;
}

// Per client; the tries in all are not limited here (see below).
constexpr int no_limit_in_all = 1 << 20;

TEST(LoginBackoff, AFewTriesFreeThenWaitsThatDoubleUpToTheCap) {
    using namespace std::chrono_literals;
    LoginBackoff b(no_limit_in_all);
    const auto t0 = LoginBackoff::Clock::time_point{} + 1000h;
    struct Step {
        std::chrono::milliseconds at;
        long wait;  // the answer to a try then
    };
    // Three free tries, then 1 s, 2 s, 4 s between tries; a try during a
    // wait is refused with the seconds left and does not lengthen it.
    for (const Step st : {Step{0ms, 0}, Step{10ms, 0}, Step{20ms, 0}, Step{30ms, 1}, Step{900ms, 1}, Step{1020ms, 0},
                          Step{1100ms, 2}, Step{3020ms, 0}, Step{3030ms, 4}, Step{6000ms, 2}, Step{7020ms, 0}})
        EXPECT_EQ(b.attempt("192.0.2.1", t0 + st.at), st.wait) << st.at.count() << " ms";
    EXPECT_EQ(b.attempt("192.0.2.2", t0 + 7030ms), 0) << "another address is not held back";
    // The wait stops growing at its cap.
    auto t = t0 + 8000ms;
    for (int i = 0; i < 40; ++i) {
        const long wait = b.attempt("192.0.2.1", t);
        ASSERT_LE(wait, LoginBackoff::longest_wait.count());
        if (wait > 0) t += std::chrono::seconds(wait);
    }
    EXPECT_EQ(b.attempt("192.0.2.1", t), LoginBackoff::longest_wait.count());
    b.succeeded("192.0.2.1");
    EXPECT_EQ(b.attempt("192.0.2.1", t), 0) << "a right password starts afresh";
}

TEST(LoginBackoff, RemembersABoundedNumberOfClients) {
    LoginBackoff b(no_limit_in_all);
    const auto t0 = LoginBackoff::Clock::time_point{} + std::chrono::hours(1000);
    for (std::size_t i = 0; i < LoginBackoff::max_clients + 500; ++i) {
        const std::string client = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        for (int n = 0; n < LoginBackoff::free_tries; ++n) b.attempt(client, t0);
    }
    EXPECT_LE(b.clients(), LoginBackoff::max_clients);
    EXPECT_GT(b.attempt("10.0.17.243", t0), 0) << "the newest stays held back";
}

// A guesser who takes a new loopback address every few tries gains
// nothing: after a burst, tries in all come one per interval, whatever
// their address; a right password costs none.
TEST(LoginBackoff, TriesInAllAreLimitedWhateverTheAddress) {
    using namespace std::chrono_literals;
    LoginBackoff b;
    const auto t0 = LoginBackoff::Clock::time_point{} + 1000h;
    int taken = 0;
    long last_wait = 0;
    // 125 guesses a second for 20 s, three from each 127.x.y.z.
    for (int n = 0; n < 2500; ++n) {
        const std::string client = "127.0." + std::to_string(n / 3 / 256) + "." + std::to_string(n / 3 % 256);
        last_wait = b.attempt(client, t0 + n * 8ms);
        if (last_wait == 0) ++taken;
    }
    const int most = LoginBackoff::default_burst_in_all + 20 / LoginBackoff::default_interval_in_all.count() + 1;
    EXPECT_LE(taken, most) << "tries taken in 20 s from 833 addresses";
    EXPECT_GE(taken, LoginBackoff::default_burst_in_all);
    EXPECT_GE(last_wait, 1);
    EXPECT_LE(last_wait, LoginBackoff::default_interval_in_all.count());
    // Once the guessing stops, the burst is back.
    const auto later = t0 + 20s + LoginBackoff::default_burst_in_all * LoginBackoff::default_interval_in_all;
    EXPECT_EQ(b.attempt("192.0.2.9", later), 0);
    b.succeeded("192.0.2.9");
    for (int n = 0; n < LoginBackoff::default_burst_in_all; ++n)
        EXPECT_EQ(b.attempt("192.0.2." + std::to_string(10 + n), later), 0) << n;
}

TEST(ConnectionLimits, CapsPerAddressAndInAll) {
    ConnectionLimits limits(2, 3);
    EXPECT_TRUE(limits.admit("a"));
    EXPECT_TRUE(limits.admit("a"));
    EXPECT_FALSE(limits.admit("a")) << "over the address's cap";
    EXPECT_TRUE(limits.admit("b"));
    EXPECT_FALSE(limits.admit("c")) << "over the cap in all";
    limits.release("a");
    EXPECT_TRUE(limits.admit("c"));
    EXPECT_FALSE(limits.admit("a"));
    limits.release("unknown");  // no effect
    EXPECT_EQ(limits.open(), 3u);
    for (const char* k : {"a", "b", "c"}) limits.release(k);
    EXPECT_EQ(limits.open(), 0u);
    EXPECT_TRUE(limits.admit("a"));
}

// Every local user comes from 127.0.0.1. A user who opens connections and
// sends nothing (or a header now and then) holds no place another needs:
// the longest waiting of them is ended for a newcomer. Requests under way
// are never ended, and a signed-in user's are capped per user.
TEST(ConnectionTable, SlowConnectionsMakeRoomAndUsersHaveAShare) {
    using namespace std::chrono_literals;
    const auto t0 = ConnectionTable::Clock::time_point{} + 1000h;
    std::vector<int> ended;
    ConnectionTable table({3, 5, 2}, [&ended](int fd) { ended.push_back(fd); });
    const std::string local = "127.0.0.1";
    // Twelve slow connections of one local user: each new one ends the
    // oldest; the address never holds more than its cap.
    std::vector<std::uint64_t> slow;
    for (int fd = 100; fd < 112; ++fd) slow.push_back(table.admit(local, fd, t0 + (fd - 100) * 1ms));
    EXPECT_EQ(ended, (std::vector<int>{100, 101, 102, 103, 104, 105, 106, 107, 108}));
    EXPECT_EQ(table.open(), 3u);
    // Another local user's browser gets in and its request is under way...
    const std::uint64_t bob = table.admit(local, 200, t0 + 20ms);
    ASSERT_NE(bob, 0u);
    EXPECT_EQ(ended.back(), 109) << "the slowest made room";
    EXPECT_TRUE(table.busy(bob, "uid 1002"));
    // ...so the next slow ones end each other, never bob's.
    for (int fd = 112; fd < 120; ++fd) ASSERT_NE(table.admit(local, fd, t0 + 30ms), 0u);
    EXPECT_EQ(std::count(ended.begin(), ended.end(), 200), 0);
    // Busy connections are kept: with all three of the address busy, a
    // newcomer is turned away.
    ConnectionTable busy_table({2, 5, 4}, [&ended](int fd) { ended.push_back(fd); });
    const std::uint64_t a = busy_table.admit(local, 1, t0), b = busy_table.admit(local, 2, t0);
    EXPECT_TRUE(busy_table.busy(a, "") && busy_table.busy(b, ""));
    EXPECT_EQ(busy_table.admit(local, 3, t0 + 1s), 0u) << "every place busy";
    busy_table.waiting(b, t0 + 2s);
    EXPECT_NE(busy_table.admit(local, 4, t0 + 3s), 0u) << "an idle keep-alive makes room";
    EXPECT_EQ(ended.back(), 2);
    // The whole: room from any address's waiting connection.
    for (int fd = 5; fd < 8; ++fd) EXPECT_NE(busy_table.admit("192.0.2." + std::to_string(fd), fd, t0 + 4s), 0u);
    EXPECT_EQ(busy_table.open(), 5u);
    EXPECT_NE(busy_table.admit("192.0.2.9", 9, t0 + 5s), 0u);
    EXPECT_EQ(ended.back(), 4) << "the one waiting longest";

    // Requests under way per signed-in user: alice's third waits its turn,
    // bob's is served; an answer frees her place.
    ConnectionTable users({20, 20, 2}, [](int) {});
    std::vector<std::uint64_t> ids;
    for (int fd = 0; fd < 4; ++fd) ids.push_back(users.admit(local, fd, t0));
    EXPECT_TRUE(users.busy(ids[0], "uid 1001"));
    EXPECT_TRUE(users.busy(ids[1], "uid 1001"));
    EXPECT_FALSE(users.busy(ids[2], "uid 1001")) << "over alice's share";
    EXPECT_TRUE(users.busy(ids[3], "uid 1002"));
    users.waiting(ids[0], t0 + 1s);
    users.waiting(ids[2], t0 + 1s);
    EXPECT_TRUE(users.busy(ids[2], "uid 1001"));
    users.release(ids[1]);
    EXPECT_TRUE(users.busy(ids[0], "uid 1001")) << "a closed connection's place is free";
}

TEST(ConnectionLimits, AnAddressKeyPerHost) {
    for (const auto& [address, key] : {std::pair{"127.0.0.2", "127.0.0.2"}, std::pair{"::ffff:192.0.2.7", "192.0.2.7"},
                                       std::pair{"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
                                       std::pair{"2001:db8:1:2::9", "2001:db8:1:2::/64"}, std::pair{"::1", "::/64"},
                                       std::pair{"not an address", "not an address"}})
        EXPECT_EQ(client_address_key(address), key) << address;
}

TEST(DeadlineSocket, ATricklingPeerIsCutAtTheDeadlineAndAQuietOneAtTheTimeout) {
    using namespace std::chrono_literals;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    DeadlineSocket socket(pair[0], 1000ms, 1000ms);
    // A byte every 20 ms meets the read timeout, not the deadline.
    std::thread peer([fd = pair[1]] {
        for (int i = 0; i < 25; ++i) {
            if (write(fd, "x", 1) != 1) return;
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto start = DeadlineSocket::Clock::now();
    socket.set_deadline(start + 200ms);
    char c;
    int bytes = 0;
    while (socket.read(&c, 1) == 1) ++bytes;
    const auto took = DeadlineSocket::Clock::now() - start;
    peer.join();
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 400ms) << "stopped at the deadline";
    EXPECT_GT(bytes, 3);
    EXPECT_FALSE(socket.writable()) << "nor is an answer written past it";
    // Without a deadline: what came is read, then the timeout holds.
    socket.set_deadline(DeadlineSocket::none);
    while (socket.readable_within(0ms) && socket.read(&c, 1) == 1) ++bytes;
    EXPECT_EQ(bytes, 25);
    EXPECT_TRUE(socket.writable());
    const auto quiet = DeadlineSocket::Clock::now();
    EXPECT_FALSE(socket.readable_within(50ms));
    EXPECT_GE(DeadlineSocket::Clock::now() - quiet, 50ms);
    close(pair[1]);
    EXPECT_EQ(socket.read(&c, 1), 0) << "the peer's end is seen at once";
    close(pair[0]);
}

TEST(DeadlineSocket, ReadsNoMoreThanItsLimitUntilItIsLifted) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const std::string sent(100, 'h');
    ASSERT_EQ(write(pair[1], sent.data(), sent.size()), 100);
    DeadlineSocket socket(pair[0], std::chrono::milliseconds(100), std::chrono::milliseconds(100));
    socket.set_read_limit(30);
    char buf[64];
    EXPECT_EQ(socket.read(buf, sizeof buf), 30);
    EXPECT_EQ(socket.read(buf, sizeof buf), -1) << "the limit is used up";
    socket.set_read_limit(DeadlineSocket::unlimited);
    EXPECT_EQ(socket.read(buf, sizeof buf), 64);
    EXPECT_EQ(socket.read(buf, sizeof buf), 6) << "nothing read ahead is lost";
    close(pair[0]);
    close(pair[1]);
}

}  // namespace
}  // namespace kivo
