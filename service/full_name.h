// A user's full name as the passwd entry gives it (the first part of its
// GECOS field), for the sender's name on a cover page.
#pragma once

#include <cstdint>
#include <string>

namespace kivo {

// The full name in a GECOS field: its text up to the first comma, with
// '&' standing for the login name capitalised; empty when it has none.
std::string gecos_full_name(const std::string& gecos, const std::string& login);

// The full name of `uid`, else its login name, else "".
std::string full_name_of(std::uint32_t uid);

}  // namespace kivo
