// Tokens for the forms a browser posts before any login: the login form,
// and every form of the page when no password is set. The browser keeps a
// random nonce in a cookie and the page carries HMAC-SHA256(key, nonce);
// a post is taken when the two agree. The server keeps only its key, so a
// visit that never logs in costs no memory, and a cookie planted by
// another site on the same host is of no use without its token.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

class FormTokens {
public:
    FormTokens();  // a fresh random key; tokens of an earlier run no longer hold

    // A fresh nonce for the cookie: 64 lower-case hex digits.
    static std::string new_nonce();
    // True when `nonce` has the form new_nonce() gives.
    static bool is_nonce(std::string_view nonce);
    // The token the page carries for `nonce` (64 hex digits).
    std::string token_for(std::string_view nonce) const;
    // True when `token` is the token of `nonce`, compared in constant time.
    bool valid(std::string_view nonce, std::string_view token) const;

private:
    std::string key_;
};

}  // namespace kivo
