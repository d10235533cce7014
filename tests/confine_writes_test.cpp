// A confined process changes files only beneath the folders it was given,
// and still reads everywhere; every process that reads outside bytes (the
// preparation of a user's documents, the SIP line) is confined so that it
// can not write the store or another job, nor make the system calls it
// has no use for.
#include "platform/confine_writes.h"

#include <linux/landlock.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/least_rights.h"
#include "platform/syscall_filter.h"
#include "service/prepare_child.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

constexpr int skipped = 77;

// Runs `body` in a child that first confines itself to `folders`; the
// child's report (one line per fault, "" when all went as expected), or
// "skip" where the kernel has no Landlock.
std::string in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const std::string report = body();
        (void)!write(fds[1], report.data(), report.size());
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "child ended abnormally";
    return report;
}

std::string in_confined_child(const std::vector<std::string>& folders, const std::function<std::string()>& body) {
    return in_child([&] {
        std::string error;
        const Confinement c = confine_writes(folders, error);
        return c == Confinement::confined        ? body()
               : c == Confinement::not_available ? std::string("skip")
                                                 : "not confined: " + error;
    });
}

bool have_landlock() {
    return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 0;
}

// "" when `done` is what was expected, else a line that says what happened.
std::string expect(const char* what, bool expected_ok, bool ok, int err) {
    if (ok == expected_ok) return "";
    return std::string(what) + (ok ? ": allowed\n" : ": refused (" + std::string(std::strerror(err)) + ")\n");
}

class ConfineWrites : public ::testing::Test {
protected:
    void SetUp() override {
        inside_ = dir_.path() + "own";
        outside_ = dir_.path() + "store";
        fs::create_directories(inside_ + "/deeper");
        fs::create_directories(outside_);
        std::ofstream(outside_ + "/queue.db") << "the queue";
    }
    test::TempDir dir_;
    std::string inside_, outside_;
};

TEST_F(ConfineWrites, WritesOnlyBeneathItsOwnFolder) {
    const std::string db = outside_ + "/queue.db";
    const std::string report = in_confined_child({inside_}, [&] {
        std::string faults;
        auto check = [&faults](const char* what, bool expected_ok, bool ok) {
            faults += expect(what, expected_ok, ok, errno);
        };
        int fd = open((inside_ + "/deeper/upload").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        check("create beneath its folder", true, fd >= 0 && write(fd, "x", 1) == 1);
        if (fd >= 0) close(fd);
        check("make a folder beneath its own", true, mkdir((inside_ + "/p1").c_str(), 0700) == 0);
        check("rename within its folder", true,
              rename((inside_ + "/deeper/upload").c_str(), (inside_ + "/p1/d01").c_str()) == 0);

        fd = open(db.c_str(), O_RDONLY);
        char got[32] = {};
        check("read the store", true, fd >= 0 && read(fd, got, sizeof got) == 9);
        if (fd >= 0) close(fd);
        fd = open(db.c_str(), O_WRONLY);
        check("open the store's database to write", false, fd >= 0);
        if (fd >= 0) close(fd);
        fd = open(db.c_str(), O_RDONLY | O_TRUNC);
        check("truncate the database on open", false, fd >= 0);
        if (fd >= 0) close(fd);
        check("truncate the database", false, truncate(db.c_str(), 0) == 0);
        fd = open((outside_ + "/new").c_str(), O_WRONLY | O_CREAT, 0600);
        check("create a file in the store", false, fd >= 0);
        if (fd >= 0) close(fd);
        check("remove the database", false, unlink(db.c_str()) == 0);
        check("move a file into the store", false,
              rename((inside_ + "/p1/d01").c_str(), (outside_ + "/jobs").c_str()) == 0);
        check("make a folder in the store", false, mkdir((outside_ + "/jobs").c_str(), 0700) == 0);
        check("link into the store", false, symlink("/etc/passwd", (outside_ + "/link").c_str()) == 0);
        return faults;
    });
    if (report == "skip") GTEST_SKIP() << "the kernel has no Landlock";
    EXPECT_EQ(report, "");
    std::ifstream in(db);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "the queue");
    EXPECT_TRUE(fs::exists(inside_ + "/p1/d01"));
    EXPECT_FALSE(fs::exists(outside_ + "/new"));
}

TEST_F(ConfineWrites, AFolderThatCanNotBeOpenedIsAFailureNamingIt) {
    const std::string missing = dir_.path() + "missing";
    std::string error;
    // A bare fork rather than in_child: the outcome travels as the exit status, which also carries
    // whether the store could still be written after the failed confinement.
    const pid_t child = fork();
    if (child == 0) {
        const Confinement c = confine_writes({inside_, missing}, error);
        // Not confined after a failure: the store stays writable.
        const bool writable = access(outside_.c_str(), W_OK) == 0 && mkdir((outside_ + "/still").c_str(), 0700) == 0;
        // 77 when the kernel has no Landlock; 0 only when confine_writes reported failed, its
        // error names the missing folder and the store could still be written; 1 for anything
        // else, such as a confinement that succeeded despite the missing folder.
        _exit(c == Confinement::not_available                                                    ? skipped
              : c == Confinement::failed && error.find(missing) != std::string::npos && writable ? 0
                                                                                                 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Asserted first because a child ended by a signal has no exit status to read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == skipped) GTEST_SKIP() << "the kernel has no Landlock";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The state folder as kivod keeps it: the store, the user's own job being
// prepared, another user's job, the SIP line's links. Each process that
// reads outside bytes, confined as it confines itself, writes its own
// place and nothing of the rest.
TEST_F(ConfineWrites, NoProcessThatReadsOutsideBytesWritesTheStoreOrAnotherJob) {
    // The skip is decided here in the parent, because these cases confine themselves through the
    // processes' own calls and, without Landlock, would report a fault rather than "skip".
    if (!have_landlock()) GTEST_SKIP() << "the kernel has no Landlock";
    const std::string state = outside_;
    // Job 8 is the one being prepared; sip holds the SIP line's links; all three lie beside
    // queue.db in the fixture's store folder.
    const std::string own_job = state + "/jobs/8", other_job = state + "/jobs/7", links = state + "/sip";
    fs::create_directories(own_job);
    fs::create_directories(other_job);
    fs::create_directories(links);
    std::ofstream(own_job + "/d01") << "A one-line fax.\n";
    std::ofstream(other_job + "/p001.fax") << "another user's page";

    // What no confined process may do, whatever it is.
    const auto store_faults = [&] {
        std::string faults;
        auto check = [&faults](const char* what, bool ok) { faults += expect(what, false, ok, errno); };
        const std::string db = state + "/queue.db";
        int fd = open(db.c_str(), O_WRONLY);
        check("open queue.db to write", fd >= 0);
        if (fd >= 0) close(fd);
        fd = open(db.c_str(), O_RDWR | O_TRUNC);
        check("truncate queue.db", fd >= 0);
        if (fd >= 0) close(fd);
        // A new file beside the database must be refused too, not only writes to files that
        // already exist.
        fd = open((state + "/queue.db-journal").c_str(), O_WRONLY | O_CREAT, 0600);
        check("make a journal beside queue.db", fd >= 0);
        if (fd >= 0) close(fd);
        check("remove queue.db", unlink(db.c_str()) == 0);
        fd = open((other_job + "/p001.fax").c_str(), O_WRONLY);
        check("write another job's page", fd >= 0);
        if (fd >= 0) close(fd);
        check("remove another job's page", unlink((other_job + "/p001.fax").c_str()) == 0);
        // Making a new job folder under jobs must be refused as well.
        check("make a folder of a job", mkdir((state + "/jobs/9").c_str(), 0700) == 0);
        return faults;
    };
    const struct {
        const char* process;
        std::function<std::string()> run;  // confines as the process does; faults it met
    } cases[] = {
        {"the preparation child, after it made the pages",
         [&] {
             // One document in the own job's folder: the job the state folder was set up with
             // above.
             PrepareJob job;
             job.folder = own_job;
             job.files = 1;
             // A writable descriptor for the preparation's output, whose bytes are thrown away.
             const int out = open("/dev/null", O_WRONLY);
             // Called straight in the plain child, so whatever confinement the preparation applies
             // to itself stays in force for every check after it; a status of 0 counts as success.
             const int status = run_prepare_child(job, out);
             std::string faults = status == 0 ? "" : "the preparation failed\n";
             if (!fs::exists(own_job + "/p001.fax")) faults += "no page in its own folder\n";
             const int fd = open((own_job + "/scratch").c_str(), O_WRONLY | O_CREAT, 0600);
             faults += expect("write in its own job's folder", true, fd >= 0, errno);
             if (fd >= 0) close(fd);
             // After the preparation, a network socket must be refused while a local one still
             // opens.
             const int net = socket(AF_INET, SOCK_STREAM, 0);
             faults += expect("open a network socket", false, net >= 0, errno);
             if (net >= 0) close(net);
             const int local = socket(AF_UNIX, SOCK_STREAM, 0);
             faults += expect("open a local socket", true, local >= 0, errno);
             if (local >= 0) close(local);
             return faults + store_faults();
         }},
        {"kivosip",
         [&] {
             std::string error;
             // kivosip's two steps, in order: writes limited to what sip_line_writes allows for
             // the links folder, then the system-call filter; if either does not take, the case
             // reports "not confined" with the error.
             if (confine_writes(sip_line_writes(links), error) != Confinement::confined ||
                 refuse_unneeded_syscalls(true, error) != SyscallFilter::applied)
                 return "not confined: " + error;
             // The link's target need not exist; the links folder is a place kivosip may write.
             std::string faults = expect("link a channel", true,
                                         symlink("/dev/pts/0", (links + "/sip0").c_str()) == 0, errno);
             const int pty = open("/dev/ptmx", O_RDWR | O_NOCTTY);
             faults += expect("open a terminal", true, pty >= 0, errno);
             if (pty >= 0) close(pty);
             // Unlike the preparation child, kivosip must still be able to open network sockets.
             const int net = socket(AF_INET, SOCK_DGRAM, 0);
             faults += expect("open a network socket", true, net >= 0, errno);
             if (net >= 0) close(net);
             // Making a new user namespace must fail once the filter is applied.
             faults += expect("unshare its namespaces", false, unshare(CLONE_NEWUSER) == 0, errno);
             // Job folders lie outside kivosip's writable places, so even a new file in the job
             // being prepared is refused.
             const int fd = open((own_job + "/d02").c_str(), O_WRONLY | O_CREAT, 0600);
             faults += expect("write in a job's folder", false, fd >= 0, errno);
             if (fd >= 0) close(fd);
             return faults + store_faults();
         }},
    };
    // The cases run one after another, each in a fresh child; after each one the parent checks
    // that the database text and the other job's page survived, naming the process on failure.
    for (const auto& c : cases) {
        EXPECT_EQ(in_child(c.run), "") << c.process;
        std::ifstream in(state + "/queue.db");
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "the queue") << c.process;
        EXPECT_TRUE(fs::exists(other_job + "/p001.fax")) << c.process;
    }
}

}  // namespace
}  // namespace kivo
