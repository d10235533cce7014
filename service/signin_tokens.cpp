#include "service/signin_tokens.h"

#include <sys/random.h>

#include <algorithm>

namespace kivo {

namespace {

std::string random_token() {
    unsigned char raw[SigninTokens::token_bytes];
    std::size_t got = 0;
    while (got < sizeof raw) {
        const ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        // EINTR: asked again. getrandom blocks only until the kernel's pool
        // is first seeded, and never fails otherwise for this size.
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * sizeof raw);
    for (const unsigned char c : raw) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// Equal strings of equal length, in a time that does not tell where they
// first differ.
bool same_token(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    return diff == 0;
}

}  // namespace

bool SigninTokens::is_token(const std::string& text) {
    return text.size() == 2 * token_bytes && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

void SigninTokens::forget_expired(Clock::time_point now) {
    std::erase_if(entries_, [now](const Entry& e) { return now - e.made >= lifetime; });
}

void SigninTokens::drop_oldest_of(std::uint32_t uid) {
    const auto it = std::find_if(entries_.begin(), entries_.end(), [uid](const Entry& e) { return e.user.uid == uid; });
    if (it != entries_.end()) entries_.erase(it);
}

std::string SigninTokens::issue(const SigninUser& user, Clock::time_point now) {
    forget_expired(now);
    const auto of_user =
        std::count_if(entries_.begin(), entries_.end(), [&user](const Entry& e) { return e.user.uid == user.uid; });
    if (static_cast<std::size_t>(of_user) >= per_user) drop_oldest_of(user.uid);
    if (entries_.size() >= in_all) entries_.erase(entries_.begin());
    entries_.push_back(Entry{random_token(), user, now});
    return entries_.back().token;
}

std::optional<SigninUser> SigninTokens::redeem(const std::string& token, Clock::time_point now) {
    forget_expired(now);
    if (!is_token(token)) return std::nullopt;
    // Every entry compared, none skipped at the first match, so the time
    // taken does not depend on which token matched.
    auto found = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (same_token(it->token, token)) found = it;
    if (found == entries_.end()) return std::nullopt;
    SigninUser user = std::move(found->user);
    entries_.erase(found);
    return user;
}

std::string web_base_link(const std::string& host, int port) {
    std::string name = host;
    if (name == "0.0.0.0") name = "127.0.0.1";
    if (name == "::" || name == "::0") name = "::1";
    if (name.find(':') != std::string::npos) name = "[" + name + "]";
    return "http://" + name + ":" + std::to_string(port);
}

std::string signin_link(const std::string& host, int port) { return web_base_link(host, port) + "/signin"; }

}  // namespace kivo
