/*
 * Finds a user's display name from the passwd GECOS field, falling back to the login name.
 */
#include "service/full_name.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <vector>

namespace kivo {

std::string gecos_full_name(const std::string& gecos, const std::string& login) {
    std::string name;
    // With no comma, find gives npos and the whole field is used.
    for (char c : gecos.substr(0, gecos.find(','))) {
        if (c != '&') {
            name += c;
            continue;
        }
        // Login "ann" with GECOS "& Smith,Room 1" gives "Ann Smith".
        std::string capitalised = login;
        if (!capitalised.empty())
            capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[0])));
        name += capitalised;
    }
    const auto blank = name.find_first_not_of(' ');
    // Leading and trailing spaces are trimmed; a name of only spaces gives "".
    return blank == std::string::npos ? "" : name.substr(blank, name.find_last_not_of(' ') - blank + 1);
}

std::string full_name_of(std::uint32_t uid) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // When sysconf reports no limit (-1 or 0), a 16384-byte buffer is used.
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return "";
    const std::string login = entry.pw_name != nullptr ? entry.pw_name : "";
    const std::string name = gecos_full_name(entry.pw_gecos != nullptr ? entry.pw_gecos : "", login);
    return name.empty() ? login : name;
}

}  // namespace kivo
