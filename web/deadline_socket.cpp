/*
 * Polls the socket before each read or write, for at most that call's timeout and never past the
 * request's deadline. read hands out bytes from a block buffer that one recv refills when it is
 * empty, and counts them against the read limit.
 */
#include "web/deadline_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kivo {

bool DeadlineSocket::ready(bool for_writing, std::chrono::milliseconds wait) const {
    for (;;) {
        std::chrono::milliseconds left = wait;
        if (deadline_ != none) {
            const auto now = Clock::now();
            if (now >= deadline_) return false;
            // Rounded up, so 0.4 ms left still polls for 1 ms instead of not waiting at all.
            left = std::min(left, std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now));
        }
        pollfd p{fd_, static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 24LL * 3600 * 1000)));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

ssize_t DeadlineSocket::read(char* data, std::size_t size) {
    if (read_left_ == 0) return -1;
    if (buffered_ == 0) {
        if (!ready(false, read_timeout_)) return -1;
        ssize_t n;
        do n = ::recv(fd_, buffer_, sizeof buffer_, 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0) return n;
        start_ = 0;
        buffered_ = static_cast<std::size_t>(n);
    }
    // Example: one byte asked for, with 4096 buffered and a limit of 10 left, gives 1 and leaves
    // 4095 buffered and 9 left.
    const std::size_t n = std::min({size, buffered_, read_left_});
    if (read_left_ != unlimited) read_left_ -= n;
    std::memcpy(data, buffer_ + start_, n);
    start_ += n;
    buffered_ -= n;
    return static_cast<ssize_t>(n);
}

ssize_t DeadlineSocket::write(const char* data, std::size_t size) {
    if (!writable()) return -1;
    for (;;) {
        // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE. A partial send
        // returns its count as it is.
        const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace kivo
