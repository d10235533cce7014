// The web page's password: kept in kivo.cfg only as a yescrypt hash
// (libcrypt), made by kivod --hash-password and checked in constant time.
#pragma once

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

}  // namespace kivo
