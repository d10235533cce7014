#include "line/pty_port.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "line/log.h"

namespace kivo::line {

namespace {

// More than this many bytes waiting for a program that does not read means it
// has stopped reading for good; older bytes are dropped rather than growing
// without bound.
constexpr std::size_t max_pending = 256 * 1024;

}  // namespace

PtyPort::~PtyPort() {
    unlink_link();
    if (master_ >= 0) ::close(master_);
}

bool PtyPort::open(std::string& error) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    const char* name = ::ptsname(master_);
    if (name == nullptr) {
        error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    slave_path_ = name;
    // A new master reports no hang-up until its slave has been opened and
    // closed once; after that, a hang-up means no program has the port.
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        error = "cannot open " + slave_path_ + ": " + std::strerror(errno);
        return false;
    }
    ::close(slave);
    force_raw();
    return true;
}

// A pseudo-terminal starts in cooked mode with echo, which would bounce the
// modem's replies back at it; a serial port is raw. Set on the master, the
// mode applies to the slave side.
void PtyPort::force_raw() {
    termios mode{};
    if (::tcgetattr(master_, &mode) != 0) return;
    ::cfmakeraw(&mode);
    mode.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&mode, B19200);
    ::cfsetospeed(&mode, B19200);
    ::tcsetattr(master_, TCSANOW, &mode);
    speed_zero_ = false;
}

bool PtyPort::link(const std::string& path, std::string& error) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
        error = path + " exists and is not a symbolic link; not replacing it";
        return false;
    }
    // Made under a temporary name and renamed over the old link, so that the
    // path never points nowhere while a program may be opening it. The
    // temporary name is one nobody has: symlink() never replaces a file, so
    // a name already taken is passed over, never deleted.
    std::string temporary;
    int made = -1;
    for (unsigned attempt = 0; attempt < 100 && made != 0; ++attempt) {
        temporary = path + ".kivoline-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        made = ::symlink(slave_path_.c_str(), temporary.c_str());
        if (made != 0 && errno != EEXIST) break;
    }
    if (made != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot link " + path + ": " + std::strerror(errno);
        if (made == 0) ::unlink(temporary.c_str());
        return false;
    }
    link_path_ = path;
    return true;
}

void PtyPort::unlink_link() {
    if (link_path_.empty()) return;
    char target[4096];
    ssize_t n = ::readlink(link_path_.c_str(), target, sizeof target - 1);
    if (n >= 0 && slave_path_ == std::string(target, static_cast<std::size_t>(n))) ::unlink(link_path_.c_str());
    link_path_.clear();
}

PortEvent PtyPort::check() {
    pollfd p{master_, POLLIN, 0};
    ::poll(&p, 1, 0);
    input_waiting_ = (p.revents & POLLIN) != 0;
    // With no slave open the master reports a hang-up.
    bool now_present = (p.revents & POLLHUP) == 0;
    if (now_present != present_) {
        present_ = now_present;
        if (!present_) {
            pending_.clear();
            force_raw();
            return PortEvent::closed;
        }
        return PortEvent::opened;
    }
    if (!present_) return PortEvent::none;
    termios mode{};
    if (::tcgetattr(master_, &mode) == 0) {
        bool zero = ::cfgetospeed(&mode) == B0;
        if (zero != speed_zero_) {
            speed_zero_ = zero;
            if (zero) return PortEvent::dtr_dropped;
        }
    }
    return PortEvent::none;
}

bool PtyPort::kernel_handles_xoff() const {
    termios mode{};
    return ::tcgetattr(master_, &mode) == 0 && (mode.c_iflag & IXON) != 0;
}

std::size_t PtyPort::read(uint8_t* buffer, std::size_t size) {
    if (!present_) return 0;
    ssize_t n = ::read(master_, buffer, size);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void PtyPort::write(const uint8_t* data, std::size_t size) {
    if (!present_) return;
    pending_.insert(pending_.end(), data, data + size);
    if (pending_.size() > max_pending) {
        log_line(log_error, "%s: the program does not read; dropping %zu old bytes", slave_path_.c_str(),
                 pending_.size() - max_pending);
        pending_.erase(pending_.begin(), pending_.end() - max_pending);
    }
}

void PtyPort::flush() {
    while (present_ && !pending_.empty()) {
        ssize_t n = ::write(master_, pending_.data(), pending_.size());
        if (n <= 0) return;
        pending_.erase(pending_.begin(), pending_.begin() + n);
    }
}

}  // namespace kivo::line
