#include "web/password.h"

#include <crypt.h>

#include <memory>

namespace kivo {

bool same_secret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    return diff == 0;
}

std::string hash_password(const std::string& password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // No entropy given: libcrypt takes it from the system's random source.
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) == nullptr) return {};
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_rn(password.c_str(), salt, data.get(), sizeof *data);
    if (hash == nullptr || hash[0] == '*') return {};
    return hash;
}

bool check_password(const std::string& password, const std::string& hash) {
    if (hash.empty() || hash[0] != '$') return false;
    auto data = std::make_unique<crypt_data>();
    const char* got = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
    return got != nullptr && got[0] != '*' && same_secret(got, hash);
}

}  // namespace kivo
