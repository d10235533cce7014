/*
 * Mints cookie nonces and the HMAC-SHA256 tokens that pages carry for them, under a key drawn once
 * per object. valid works the token out again from the nonce and compares it with the one posted.
 */
#include "web/form_token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "web/password.h"

namespace kivo {

FormTokens::FormTokens() : key_(random_hex(32)) {}

std::string FormTokens::new_nonce() { return random_hex(32); }

bool FormTokens::is_nonce(std::string_view nonce) {
    // Only the exact shape new_nonce gives is accepted, so arbitrary cookie text is refused before
    // any HMAC is made.
    return nonce.size() == 64 && std::all_of(nonce.begin(), nonce.end(),
                                             [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string FormTokens::token_for(std::string_view nonce) const {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
             reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), mac, &length) == nullptr)
        return {};
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[mac[i] >> 4];
        hex += digits[mac[i] & 15];
    }
    return hex;
}

bool FormTokens::valid(std::string_view nonce, std::string_view token) const {
    if (!is_nonce(nonce)) return false;
    const std::string expected = token_for(nonce);
    // A failed HMAC yields an empty string, which must not match an empty token.
    return !expected.empty() && same_secret(expected, std::string(token));
}

}  // namespace kivo
