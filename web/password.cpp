/*
 * Hashes and checks passwords through libcrypt's reentrant crypt_rn. It also gives a constant-time
 * comparison and random secrets as hex.
 */
#include "web/password.h"

#include <crypt.h>
#include <sys/random.h>

#include <memory>

namespace kivo {

bool same_secret(const std::string& a, const std::string& b) {
    // Only the length can show through timing; the loop always visits every byte.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    return diff == 0;
}

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    std::size_t got = 0;
    while (got < bytes) {
        const ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
        // A short or failed getrandom is retried until every byte is filled. For example, 32 bytes
        // give 64 hex digits.
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : raw) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string hash_password(const std::string& password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // No entropy given: libcrypt takes it from the system's random source.
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) == nullptr) return {};
    // Each call gets its own crypt_data, so concurrent calls do not share state.
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_rn(password.c_str(), salt, data.get(), sizeof *data);
    // A result starting with '*' is libcrypt's failure token.
    if (hash == nullptr || hash[0] == '*') return {};
    return hash;
}

bool check_password(const std::string& password, const std::string& hash) {
    if (hash.empty() || hash[0] != '$') return false;
    auto data = std::make_unique<crypt_data>();
    // The stored hash serves as the setting, so its salt and cost are reused and a right password
    // reproduces it exactly.
    const char* got = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
    return got != nullptr && got[0] != '*' && same_secret(got, hash);
}

}  // namespace kivo
