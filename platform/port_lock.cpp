#include "platform/port_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kivo {

namespace {

std::vector<std::string> lock_dirs = {"/run/lock", "/var/lock"};

// Takeovers of stale locks before giving up: each round removes one stale
// lock, so only programs racing for the same port need more than one.
constexpr int claim_rounds = 3;

std::string resolved(const std::string& device) {
    char buf[PATH_MAX];
    return ::realpath(device.c_str(), buf) != nullptr ? std::string(buf) : device;
}

std::string writable_lock_dir() {
    for (const std::string& dir : lock_dirs) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir.c_str(), W_OK) == 0) return dir;
    }
    return {};
}

// The process id a lock file names: ten ASCII digits with leading blanks, or
// the four binary bytes that some older programs write. 0 when it names none.
long lock_owner(const std::string& path) {
    char buf[32] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n == 4 && (buf[0] < ' ' || buf[3] < ' ')) {
        int binary = 0;
        std::memcpy(&binary, buf, sizeof binary);
        return binary > 0 ? binary : 0;
    }
    if (n <= 0) return 0;
    char* end = nullptr;
    const long pid = std::strtol(buf, &end, 10);
    return end != buf && pid > 0 ? pid : 0;
}

bool process_runs(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// The holder's command name, shown to help the user find it; anything but
// printable ASCII in it is shown as '?'.
std::string process_name(long pid) {
    std::string name;
    if (std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF && c != '\n' && name.size() < 32)
            name += (c >= ' ' && c < 127) ? static_cast<char>(c) : '?';
        std::fclose(f);
    }
    return name;
}

std::string in_use_by(const std::string& device, long pid) {
    std::string text = "The modem device " + device + " is in use by process " + std::to_string(pid);
    const std::string name = process_name(pid);
    if (!name.empty()) text += " (" + name + ")";
    return text;
}

// A lock file with our process id, written whole under a temporary name so
// that no other program ever reads a half-written lock. Empty on failure.
std::string make_lock_content(const std::string& dir) {
    std::string temp = dir + "/.kivo-lock-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return {};
    char text[16];
    const int len = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(::getpid()));
    const bool written = ::write(fd, text, static_cast<std::size_t>(len)) == len;
    ::fchmod(fd, 0644);
    ::close(fd);
    if (!written) {
        ::unlink(temp.c_str());
        return {};
    }
    return temp;
}

}  // namespace

std::string port_lock_name(const std::string& device) {
    std::string name = resolved(device);
    if (name.rfind("/dev/", 0) == 0) name.erase(0, 5);
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    for (char& c : name)
        if (c == '/') c = '_';
    return "LCK.." + name;
}

void port_lock_directories(std::vector<std::string> dirs) { lock_dirs = std::move(dirs); }

PortLock::~PortLock() { release(); }

bool PortLock::claim(const std::string& device, std::string& error) {
    release();
    device_ = device;
    const std::string dir = writable_lock_dir();
    if (dir.empty()) return true;  // flock alone
    const std::string temp = make_lock_content(dir);
    if (temp.empty()) return true;
    const std::string path = dir + "/" + port_lock_name(device);
    long holder = 0;
    for (int round = 0; round < claim_rounds; ++round) {
        if (::link(temp.c_str(), path.c_str()) == 0) {
            lock_file_ = path;
            break;
        }
        if (errno != EEXIST) break;  // no lock file can be made here: flock alone
        holder = lock_owner(path);
        if (holder > 0 && holder != ::getpid() && process_runs(holder)) break;
        holder = 0;
        ::unlink(path.c_str());  // left by a program that has ended
    }
    ::unlink(temp.c_str());
    if (holder == 0) return true;
    error = in_use_by(device, holder);
    return false;
}

bool PortLock::hold(int fd, std::string& error) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        error = "The modem device " + device_ + " is in use by another program";
        return false;
    }
    // Further opens of the device now fail (for programs without the
    // administrator's privilege), whether or not they look for locks.
    ::ioctl(fd, TIOCEXCL);
    fd_ = fd;
    return true;
}

void PortLock::release() {
    if (fd_ >= 0) {
        ::ioctl(fd_, TIOCNXCL);
        fd_ = -1;
    }
    if (!lock_file_.empty()) {
        if (lock_owner(lock_file_) == ::getpid()) ::unlink(lock_file_.c_str());
        lock_file_.clear();
    }
}

}  // namespace kivo
