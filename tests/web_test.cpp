// The web page's pure parts: WebListen's forms, which addresses are
// loopback (no login needed there), and the password hash.
#include <gtest/gtest.h>

#include "web/password.h"
#include "web/web_server.h"

namespace kivo {
namespace {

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

}  // namespace
}  // namespace kivo
