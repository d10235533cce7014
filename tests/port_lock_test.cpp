// One program on a serial device at a time: the lock file, flock, and what a
// second program is told.
#include "platform/port_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/tty.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes, so the lock file's content can be compared byte for byte, newline
// included.
std::string text_of(const std::string& path) {
    const auto data = test::read_file(path);
    return std::string(data.begin(), data.end());
}

// The lock file's expected content: the pid right-aligned in ten characters, then a newline. For
// example, pid 4242 gives six spaces, "4242" and "\n", eleven bytes in all.
std::string pid_text(long pid) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%10ld\n", pid);
    return buf;
}

// A pseudo-terminal standing in for the modem's device.
class PortLocking : public ::testing::Test {
protected:
    // grantpt and unlockpt are needed before the slave side, whose path ptsname gives, can be
    // opened as the device. The lock directories are tried in order. The first is a path inside
    // the temporary directory that is never created, so the lock has to land in the second.
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        device_ = ptsname(master_);
        port_lock_directories({locks_.path() + "missing", locks_.path()});
        lock_file_ = locks_.path() + port_lock_name(device_);
    }
    // Puts the lock directories back to the system ones, so that later tests in this process are
    // not pointed at a temporary directory that is gone.
    void TearDown() override {
        port_lock_directories({"/run/lock", "/var/lock"});
        if (master_ >= 0) close(master_);
    }

    // Opens the device in a child process, as a second program would, and
    // returns what it was told ("opened" when it got the device).
    std::string open_in_other_process() {
        // A separate process is needed because the lock file and the flock must be met from
        // outside the process that holds them. The child reports through the pipe and leaves with
        // _exit, so no test-framework teardown runs twice.
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) return "no pipe";
        const pid_t child = fork();
        if (child == 0) {
            close(pipe_fds[0]);
            std::string error;
            const bool opened = tty_open_device(device_, error) != nullptr;
            const std::string told = opened ? "opened" : error;
            (void)!write(pipe_fds[1], told.data(), told.size());
            _exit(0);
        }
        // The parent closes its own write end; otherwise read would never see end of file after
        // the child exits, and the loop would block.
        close(pipe_fds[1]);
        std::string told;
        char buf[256];
        ssize_t n;
        while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) told.append(buf, static_cast<std::size_t>(n));
        close(pipe_fds[0]);
        waitpid(child, nullptr, 0);
        return told;
    }

    // A process that has ended: its id names no running program.
    static long ended_process() {
        // Forks a child that exits at once and reaps it, so the returned id is one whose program
        // has ended.
        const pid_t child = fork();
        if (child == 0) _exit(0);
        waitpid(child, nullptr, 0);
        return child;
    }

    test::TempDir locks_;
    int master_ = -1;
    std::string device_;
    std::string lock_file_;
};

// For a device under /dev/pts, the slash in "pts/N" becomes an underscore in the lock name.
// Exactly one entry in the directory also shows that the missing first directory was never
// created.
TEST_F(PortLocking, LockFileHoldsThePidWhileOpenAndGoesWithTheClose) {
    EXPECT_EQ(port_lock_name("/dev/ttyS1"), "LCK..ttyS1");
    EXPECT_EQ(port_lock_name(device_), "LCK..pts_" + device_.substr(device_.rfind('/') + 1));
    std::string error;
    auto tty = tty_open_device(device_, error);
    ASSERT_TRUE(tty) << error;
    EXPECT_EQ(text_of(lock_file_), pid_text(getpid()));
    EXPECT_EQ(std::distance(fs::directory_iterator(locks_.path()), fs::directory_iterator()), 1);
    // Dropping the handle closes the device, and that close must remove the lock file.
    tty.reset();
    EXPECT_FALSE(fs::exists(lock_file_));
}

TEST_F(PortLocking, SecondProgramIsToldWhoHoldsThePort) {
    std::string error;
    auto tty = tty_open_device(device_, error);
    ASSERT_TRUE(tty) << error;
    const std::string told = open_in_other_process();
    // The holder's command name comes from /proc/self/comm, with its trailing newline cut off.
    EXPECT_EQ(told, "The modem device " + device_ + " is in use by process " + std::to_string(getpid()) + " (" +
                        text_of("/proc/self/comm").substr(0, text_of("/proc/self/comm").size() - 1) + ")");
    EXPECT_EQ(text_of(lock_file_), pid_text(getpid()));  // the holder's lock is left alone
}

TEST_F(PortLocking, FlockAloneKeepsASecondProgramOut) {
    // A program that takes no lock file but flocks the device.
    const int other = open(device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    std::string error;
    EXPECT_FALSE(tty_open_device(device_, error));
    EXPECT_EQ(error, "The modem device " + device_ + " is in use by another program");
    // The refused open must not leave a lock file behind, or later opens would meet a lock of
    // their own.
    EXPECT_FALSE(fs::exists(lock_file_));  // not left behind by the refused open
    close(other);
    // Once the other program's descriptor is closed its flock is gone, so the open succeeds.
    EXPECT_TRUE(tty_open_device(device_, error)) << error;
}

TEST_F(PortLocking, StaleLocksAreTakenOver) {
    // Three stale forms: the decimal pid of an ended process, the same kind of pid as a native
    // binary int, and an empty file. In each case the lock must be taken over, rewritten with this
    // process's pid and removed on close.
    const struct {
        const char* what;
        std::string content;
    } stale[] = {
        {"ended process", pid_text(ended_process())},
        {"binary pid of an ended process",
         [] {
             const int pid = static_cast<int>(ended_process());
             return std::string(reinterpret_cast<const char*>(&pid), sizeof pid);
         }()},
        {"no pid at all", ""},
    };
    for (const auto& s : stale) {
        // The stale content is written over the lock file before each open.
        std::ofstream(lock_file_, std::ios::binary) << s.content;
        std::string error;
        auto tty = tty_open_device(device_, error);
        ASSERT_TRUE(tty) << s.what << ": " << error;
        EXPECT_EQ(text_of(lock_file_), pid_text(getpid())) << s.what;
        tty.reset();
        EXPECT_FALSE(fs::exists(lock_file_)) << s.what;
    }
}

TEST_F(PortLocking, WithoutAWritableLockDirectoryFlockAloneGuards) {
    // With only the nonexistent directory listed, no lock file can be written. The open still
    // succeeds, and flock alone refuses the second program.
    port_lock_directories({locks_.path() + "missing"});
    std::string error;
    auto tty = tty_open_device(device_, error);
    ASSERT_TRUE(tty) << error;
    EXPECT_TRUE(fs::is_empty(locks_.path()));
    EXPECT_EQ(open_in_other_process(), "The modem device " + device_ + " is in use by another program");
}

}  // namespace
}  // namespace kivo
