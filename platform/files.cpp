/*
 * Thin POSIX wrappers for locating the program and for reading, probing and changing paths;
 * failure comes back as false or an empty string.
 */
#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace kivo {

std::string program_path(const char* argv0) {
    std::vector<char> buf(PATH_MAX + 1);
    // readlink does not add a terminator, hence the spare byte and the use of n.
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n > 0) return std::string(buf.data(), static_cast<std::size_t>(n));
    return argv0 != nullptr ? std::string(argv0) : std::string();
}

bool get_working_directory(std::string& out) {
    std::vector<char> buf(PATH_MAX + 1);
    if (getcwd(buf.data(), buf.size()) == nullptr) return false;
    out.assign(buf.data());
    return true;
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool path_writable(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    if (access(dir.c_str(), W_OK | X_OK) != 0) return false;
    // A target that does not exist yet passes, since creating it needs only the directory rights
    // checked above.
    return access(path.c_str(), F_OK) != 0 || access(path.c_str(), W_OK) == 0;
}

bool change_directory(const std::string& dir) { return chdir(dir.c_str()) == 0; }

}  // namespace kivo
