// The web page's password: kept in kivo.cfg only as a yescrypt hash
// (libcrypt), made by kivod --hash-password and checked in constant time;
// and the random secrets the page hands out.
#pragma once

#include <cstddef>
#include <string>

namespace kivo {

// The hash of `password` with a fresh random salt ("$y$..."); empty when
// libcrypt could not make one.
std::string hash_password(const std::string& password);

// True when `password` hashes to `hash`.
bool check_password(const std::string& password, const std::string& hash);

// The same length and bytes, in a time that does not depend on where they
// differ.
bool same_secret(const std::string& a, const std::string& b);

// `bytes` bytes from the system's random source as lower-case hex.
std::string random_hex(std::size_t bytes);

}  // namespace kivo
