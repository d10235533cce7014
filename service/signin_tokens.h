// The web page's sign-ins. `kivoq web` asks kivod for a token for the
// user on the socket; the token is redeemed once, by the web page,
// for that user's uid, name and rights. Only kivod holds the tokens, in a
// table of bounded size: a few per user and a cap in all, the oldest
// unused dropped first, so no client can make it grow.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo {

// Whom a token signs in.
struct SigninUser {
    std::uint32_t uid = 0;
    std::string name;    // the login name, to be shown
    bool admin = false;  // sees every job and the received faxes
};

class SigninTokens {
public:
    using Clock = std::chrono::steady_clock;

    // A token is good for this long after it was made.
    static constexpr auto lifetime = std::chrono::minutes(10);
    // Unused tokens kept per user and in all.
    static constexpr std::size_t per_user = 4;
    static constexpr std::size_t in_all = 256;
    // A token's random bytes (256 bits), written as lower-case hex.
    static constexpr std::size_t token_bytes = 32;

    // A new token for `user`, made at `now`, from the system's random
    // source. Beyond a bound the oldest unused token of the user (or of
    // all) is dropped.
    std::string issue(const SigninUser& user, Clock::time_point now);

    // The user a token was made for, when it is in the table and not
    // expired at `now`. A token is taken out when redeemed: it works once.
    std::optional<SigninUser> redeem(const std::string& token, Clock::time_point now);

    // Unexpired tokens held (for tests and the bound).
    std::size_t size() const { return entries_.size(); }

    // Whether `text` has a token's form: 2 * token_bytes lower-case hex digits.
    static bool is_token(const std::string& text);

private:
    struct Entry {
        std::string token;
        SigninUser user;
        Clock::time_point made;
    };
    void forget_expired(Clock::time_point now);
    void drop_oldest_of(std::uint32_t uid);

    std::vector<Entry> entries_;  // oldest first
};

// Where the page `kivoq web` writes posts its token: http://HOST:PORT/signin,
// for the address the page listens on (a v6 address in brackets; an
// address of every interface given as loopback's, which reaches it from
// this machine). The token never goes into the address itself.
std::string signin_link(const std::string& host, int port);
// The same address without "/signin": where the page's other addresses begin.
std::string web_base_link(const std::string& host, int port);

}  // namespace kivo
