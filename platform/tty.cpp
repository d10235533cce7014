// The one place that speaks termios. The device is opened raw; flow control
// is off except while the serial driver asks for it; modem-line ioctls that
// a pseudo-terminal does not have are harmless no-ops.
#include "platform/tty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/port_lock.h"

namespace kivo {

namespace {

// A pseudo-terminal's device side (the major numbers of /dev/pts).
bool is_pseudo_terminal(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    return major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

class DeviceTty : public Tty {
public:
    DeviceTty(int fd, std::string name, std::unique_ptr<PortLock> lock)
        : fd_(fd), name_(std::move(name)), lock_(std::move(lock)), pseudo_terminal_(is_pseudo_terminal(fd)) {}

    ~DeviceTty() override {
        if (fd_ < 0) return;
        // Flow control off first: with a held output queue close() would
        // wait for it to drain, for ever if the modem never releases it.
        set_flow_control(false, false);
        tcflush(fd_, TCIOFLUSH);
        lock_->release();
        ::close(fd_);
    }

    int read_some(std::uint8_t* buf, std::size_t max) override {
        if (fd_ < 0) return -1;
        // Raw with no minimum and non-blocking: a read returns at once
        // with what is there, so no poll first. It returns 0 both when
        // nothing is waiting and on a hung-up device; a hang-up shows in
        // the next wait, which every loop reaches when it finds nothing.
        if (quiet_) {
            // The wait just ended without input: nothing to read yet. What
            // arrives now ends the next wait at once.
            quiet_ = false;
            return 0;
        }
        const ssize_t n = ::read(fd_, buf, max);
        if (n > 0 || (n == 0 && !hung_up_)) return static_cast<int>(n);
        if (errno == EAGAIN || errno == EINTR) return 0;
        gone();  // EIO: the device went away (the line process closed it)
        return -1;
    }

    // The device stays non-blocking: one write takes what fits now.
    int write_some(const std::uint8_t* buf, std::size_t len) override {
        if (fd_ < 0) return -1;
        const ssize_t n = ::write(fd_, buf, len);
        if (n > 0) line_busy_until_ = std::max(line_busy_until_, Steady::now()) + n * octet_time;
        if (n >= 0) return static_cast<int>(n);
        if (errno == EAGAIN || errno == EINTR) return 0;
        gone();
        return -1;
    }

    // What the device reports, or what a line at 19200 bit/s would still
    // hold, whichever is more. A pseudo-terminal passes every byte on at
    // once and reports an empty queue: without the line's own pace the
    // program would run seconds ahead of a modem that holds it with XOFF
    // only once its buffer is full.
    int output_queued() override {
        int n = 0;
        if (fd_ < 0 || pseudo_terminal_ || ioctl(fd_, TIOCOUTQ, &n) != 0) n = 0;
        const auto ahead = line_busy_until_ - Steady::now();
        const auto on_line =
            ahead.count() > 0 ? static_cast<int>((ahead + octet_time - Steady::duration(1)) / octet_time) : 0;
        return std::max(n, on_line);
    }

    void set_modem_lines(bool on) override {
        if (fd_ < 0) return;
        int bits = TIOCM_DTR | TIOCM_RTS;
        // ENOTTY/EINVAL on a pseudo-terminal: it has no modem lines.
        ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits);
    }

    bool cts() override {
        int bits = 0;
        if (fd_ < 0 || no_modem_lines_) return true;
        if (ioctl(fd_, TIOCMGET, &bits) != 0) {
            // A pseudo-terminal has no modem lines: ask once, not per byte.
            no_modem_lines_ = errno == ENOTTY || errno == EINVAL;
            return true;
        }
        return (bits & TIOCM_CTS) != 0;
    }

    void set_flow_control(bool on, bool xon_xoff) override {
        termios t{};
        if (fd_ < 0 || tcgetattr(fd_, &t) != 0) return;
        t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
        if (on) t.c_cflag |= CRTSCTS;
        if (on && xon_xoff) t.c_iflag |= IXON;
        tcsetattr(fd_, TCSANOW, &t);
    }

    void wait_input(std::uint64_t until) override { wait_for(until, POLLIN); }

    bool wait_input_or_room(std::uint64_t until) override {
        const short events = wait_for(until, POLLIN | POLLOUT);
        return events == 0 || (events & POLLIN) == 0 || (events & POLLOUT) != 0;
    }

    // 256 octets are 133 ms on the line: refilled by halves, a steady
    // stream wakes the program 15 times a second. A pseudo-terminal holds
    // kilobytes itself and its far side takes them at its own pace, so
    // a window of 1024 (533 ms) keeps the program no further ahead than
    // the device's own buffer does, with a quarter of the wake-ups.
    int send_window() override { return pseudo_terminal_ ? 1024 : 256; }

private:
    // Sleeps until clock tick `until` or one of `events`; returns the
    // events seen, 0 when the time ran out.
    short wait_for(std::uint64_t until, short events) {
        ClockSource& clock = clock_source();
        if (fd_ < 0) {
            clock.sleep_until(until);
            return 0;
        }
        const std::int64_t ns = clock.ns_until(until);
        if (ns <= 0) return 0;
        pollfd p{fd_, events, 0};
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        const int ready = ppoll(&p, 1, &ts, nullptr);
        quiet_ = ready == 0 || (ready > 0 && (p.revents & ~POLLOUT) == 0);
        if (ready <= 0) return 0;
        if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            // A hung-up device reports itself at once for ever: stop
            // watching it, or every wait would turn into a busy loop. The
            // wait ends now, so that the driver sees the device gone and
            // the call ends without sitting out its time-out. What it
            // still holds is read first: the read that finds it empty
            // closes it.
            hung_up_ = true;
            if ((p.revents & POLLIN) == 0) gone();
        }
        return p.revents;
    }

    void gone() {
        if (fd_ < 0) return;
        lock_->release();
        ::close(fd_);
        fd_ = -1;
    }

    using Steady = std::chrono::steady_clock;
    // One octet of 8N1 at 19200 bit/s: ten bits.
    static constexpr Steady::duration octet_time =
        std::chrono::duration_cast<Steady::duration>(std::chrono::nanoseconds(10'000'000'000LL / 19200));

    int fd_;
    std::string name_;
    std::unique_ptr<PortLock> lock_;
    Steady::time_point line_busy_until_{};
    bool hung_up_ = false;         // a wait saw the device hang up
    bool quiet_ = false;           // the last wait ended with no input
    bool pseudo_terminal_;         // its output queue always reads empty
    bool no_modem_lines_ = false;  // when the bytes written so far are all on the line
};

bool make_raw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP);
    t.c_iflag |= IGNBRK;
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    // CLOCAL: modems drop DCD between call phases; that must not hang up
    // the device under us. HUPCL drops DTR when the device is closed.
    t.c_cflag |= CS8 | CREAD | CLOCAL | HUPCL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B19200);
    cfsetospeed(&t, B19200);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

TtyOpener current_opener;

}  // namespace

std::unique_ptr<Tty> tty_open_device(const std::string& device, std::string& error) {
    // The lock comes first: opening raises DTR, which would disturb a call
    // another program has on the port.
    auto lock = std::make_unique<PortLock>();
    if (!lock->claim(device, error)) return nullptr;
    // O_NONBLOCK so that the open does not wait for carrier, and so that a
    // write takes only what the device can take now.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == EBUSY) {
            error = "The modem device " + device + " is in use by another program";
            return nullptr;
        }
        error = "Cannot open the modem device " + device + ": " + std::strerror(err);
        if (err == EACCES || err == EPERM)
            error += " (the user needs access to the device; on Debian: the dialout group)";
        return nullptr;
    }
    // Held before the line settings change, which would disturb a program
    // that has the port.
    if (!lock->hold(fd, error)) {
        ::close(fd);
        return nullptr;
    }
    if (!isatty(fd) || !make_raw(fd)) {
        error = "Cannot use " + device + " as a serial port: " + std::strerror(errno ? errno : ENOTTY);
        lock->release();
        ::close(fd);
        return nullptr;
    }
    tcflush(fd, TCIOFLUSH);
    auto tty = std::make_unique<DeviceTty>(fd, device, std::move(lock));
    tty->set_modem_lines(true);
    return tty;
}

std::unique_ptr<Tty> tty_open(const std::string& device, std::string& error) {
    if (current_opener) return current_opener(device, error);
    return tty_open_device(device, error);
}

void tty_use(TtyOpener opener) { current_opener = std::move(opener); }

std::string environment(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v != nullptr ? std::string(v) : std::string();
}

}  // namespace kivo
