/*
 * Reads a non-blocking descriptor until it would block, appending every byte to `into`.
 */
#include "service/drain.h"

#include <unistd.h>

#include <cerrno>

namespace kivo {

bool drain(int fd, std::string& into) {
    char chunk[4096];
    while (true) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            into.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 (end) and any error other than would-block both give false.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

}  // namespace kivo
