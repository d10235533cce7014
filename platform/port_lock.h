// One program on a serial device at a time, by the conventions Linux serial
// programs share: a UUCP lock file LCK..<device> holding the owner's process
// id as ten ASCII characters and a newline, flock on the open device, and
// the tty's exclusive mode. Two programs sending AT commands to one modem
// would corrupt both calls.
#pragma once

#include <string>
#include <vector>

namespace kivo {

class PortLock {
public:
    PortLock() = default;
    ~PortLock();  // releases
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

    // Takes the lock file for `device`, before the device is opened (the
    // open itself raises DTR on a port another program may be using). A lock
    // of a process that no longer runs is removed and taken over. Where no
    // lock directory is writable the lock file is left out. False, with a
    // one-line message naming the holder, when the device is in use.
    bool claim(const std::string& device, std::string& error);

    // Locks the opened device: flock, then exclusive mode. False, with a
    // one-line message, when another program holds its flock.
    bool hold(int fd, std::string& error);

    // Leaves exclusive mode (while `fd` is still open) and removes the
    // lock file.
    void release();

    // The lock file taken, or empty.
    const std::string& lock_file() const { return lock_file_; }

private:
    std::string device_;
    std::string lock_file_;
    int fd_ = -1;
};

// Where lock files are made, the first writable one used: /run/lock and
// /var/lock unless set otherwise (tests use their own directory).
void port_lock_directories(std::vector<std::string> dirs);

// The lock file name for a device: "LCK.." and the device's path below /dev
// (links resolved) with '/' written as '_' ("LCK..ttyS1", "LCK..pts_3").
std::string port_lock_name(const std::string& device);

}  // namespace kivo
