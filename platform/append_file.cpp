/*
 * Appends a record with a single write on a descriptor opened for appending, retrying only when a
 * signal interrupts it; a failed write is reported first, then a short write, then a failed close.
 */
#include "platform/append_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kivo {

bool append_whole(const std::string& path, const std::string& data, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    ssize_t written;
    do {
        written = ::write(fd, data.data(), data.size());
    } while (written < 0 && errno == EINTR);
    // Saved before close, which can overwrite errno.
    const int write_errno = errno;
    const bool closed = ::close(fd) == 0;
    if (written < 0) {
        error = std::strerror(write_errno);
        return false;
    }
    // A short write leaves part of the record appended, yet still fails.
    if (static_cast<std::size_t>(written) != data.size()) {
        error = "short write";
        return false;
    }
    if (!closed) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace kivo
