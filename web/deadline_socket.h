// A connection's socket, read and written with limits in time: each read
// or write waits at most its timeout for the socket, and nothing is read
// or written past the deadline of the request at hand, however slowly
// the bytes come, so a client that sends a byte now and then cannot hold
// a server thread for long.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace kivo {

class DeadlineSocket {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::time_point none = Clock::time_point::max();

    DeadlineSocket(int fd, std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout)
        : fd_(fd), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

    // The time by which the request at hand must be read or its answer
    // written (`none`: no limit but the timeouts).
    void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
    // At most `bytes` more are read (the server keeps every header line it
    // reads); `unlimited` lifts the limit.
    static constexpr std::size_t unlimited = static_cast<std::size_t>(-1);
    void set_read_limit(std::size_t bytes) { read_left_ = bytes; }
    // True when a byte can be read within the read timeout (or `wait`),
    // before the deadline.
    bool readable() const { return buffered_ > 0 || ready(false, read_timeout_); }
    bool readable_within(std::chrono::milliseconds wait) const { return buffered_ > 0 || ready(false, wait); }
    // True when a byte can be written within the write timeout, before
    // the deadline.
    bool writable() const { return ready(true, write_timeout_); }
    // As read(2) and send(2), but -1 when the socket was not ready in time
    // or the read limit is used up.
    // Reads come from a buffer filled a block at a time (the server reads
    // a request's headers a byte at a time).
    ssize_t read(char* data, std::size_t size);
    ssize_t write(const char* data, std::size_t size);
    int fd() const { return fd_; }

private:
    bool ready(bool for_writing, std::chrono::milliseconds wait) const;

    int fd_;
    std::chrono::milliseconds read_timeout_, write_timeout_;
    Clock::time_point deadline_ = none;
    char buffer_[4096];
    std::size_t start_ = 0, buffered_ = 0;
    std::size_t read_left_ = unlimited;
};

}  // namespace kivo
