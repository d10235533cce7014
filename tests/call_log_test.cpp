// The call log: one tab-separated line per call whatever the remote station
// sends, its path, its time stamps, and lines of programs writing at once
// that never interleave.
#include "settings/call_log.h"
#include "platform/wall_clock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

namespace kivo {
namespace {

CallRecord received_call() {
    CallRecord c;
    c.direction = CallDirection::receive;
    c.port = "/dev/ttyUSB0";
    c.peer = "+49 30 1234";
    c.pages = 3;
    c.seconds = 95;
    c.bit_rate = 14400;
    c.resolution = CallResolution::fine;
    c.status = 3;
    c.meaning = "fax received";
    c.files = {"temp001.pcx", "temp.pdf"};
    return c;
}

TEST(CallLog, OneLineOfElevenFieldsWhateverTheFieldsHold) {
    struct Case {
        const char* what;
        CallRecord call;
        const char* line;
    };
    CallRecord hostile = received_call();
    hostile.peer = "a\tb\nc\x1b[2J\\d";
    hostile.files = {"my fax.pdf", "x\ty"};
    CallRecord failed_send;
    failed_send.direction = CallDirection::send;
    failed_send.port = "/dev/ttyS0";
    failed_send.peer = "555 0100";
    failed_send.status = 11;
    failed_send.meaning = "line busy";
    const Case cases[] = {
        {"received", received_call(),
         "T\treceive\t/dev/ttyUSB0\t+49 30 1234\t3\t95\t14400\tfine\t0\tfax received\ttemp001.pcx temp.pdf\n"},
        {"hostile identifier and file names", hostile,
         "T\treceive\t/dev/ttyUSB0\ta\\x09b\\x0Ac\\x1B[2J\\x5Cd\t3\t95\t14400\tfine\t0\tfax received\t"
         "my\\x20fax.pdf x\\x09y\n"},
        {"busy line, nothing known", failed_send, "T\tsend\t/dev/ttyS0\t555 0100\t0\t0\t-\t-\t11\tline busy\t-\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(call_log_line(c.call, "T"), c.line) << c.what;
}

// The status column means the same whichever way the call went: 0 is a
// call that did all it was for, a good receive as a good send.
TEST(CallLog, StatusHasOneMeaningForBothDirections) {
    struct Case {
        CallDirection direction;
        int pages;
        int status;  // the program's own
        bool cancelled;
        int logged;
    };
    const Case cases[] = {
        {CallDirection::send, 2, 0, false, 0},
        {CallDirection::send, 1, 1, false, 1},
        {CallDirection::send, 0, 11, false, 11},
        {CallDirection::send, 0, 143, false, 143},
        {CallDirection::send, 0, 2, true, call_log_cancelled},
        {CallDirection::receive, 1, 1, false, 0},
        {CallDirection::receive, 256, 0, false, 0},  // the exit status wraps
        {CallDirection::receive, 3, 2, false, call_log_received_in_part},
        {CallDirection::receive, 2, 0, false, call_log_received_in_part},
        {CallDirection::receive, 0, 255, false, call_log_no_fax},
    };
    for (const Case& c : cases) {
        CallRecord r;
        r.direction = c.direction;
        r.pages = c.pages;
        r.status = c.status;
        r.cancelled = c.cancelled;
        EXPECT_EQ(call_log_status(r), c.logged)
            << (c.direction == CallDirection::send ? "send " : "receive ") << c.pages << " pages, status " << c.status;
    }
}

TEST(CallLog, PathFromKivoLogOrBesideTheConfiguration) {
    EXPECT_EQ(call_log_path(nullptr, "/opt/kivo/"), "/opt/kivo/kivo.log");
    EXPECT_EQ(call_log_path("", "/opt/kivo/"), "/opt/kivo/kivo.log");
    EXPECT_EQ(call_log_path("/var/log/fax.log", "/opt/kivo/"), "/var/log/fax.log");
}

TEST(CallLog, StartTimeIsLocalIso8601WithItsOffset) {
    const char* old = std::getenv("TZ");
    const std::string saved = old != nullptr ? old : "";
    for (const auto& [zone, text] :
         {std::pair{"UTC0", "2026-12-13T07:33:18+00:00"}, std::pair{"CET-1", "2026-12-13T08:33:18+01:00"},
          std::pair{"NST+3:30", "2026-12-13T04:03:18-03:30"}}) {
        setenv("TZ", zone, 1);
        tzset();
        EXPECT_EQ(iso8601_local(1797147198), text) << zone;
    }
    if (old != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Four processes append long lines at once: every line arrives whole.
CallRecord writer_record(int writer) {
    CallRecord c = received_call();
    c.peer = std::string(6000, static_cast<char>('A' + writer));
    return c;
}

TEST(CallLog, LinesOfProgramsWritingAtOnceStayWhole) {
    test::TempDir dir;
    const std::string path = dir.path() + "kivo.log";
    constexpr int writers = 4;
    constexpr int lines = 50;
    for (int w = 0; w < writers; ++w) {
        if (fork() != 0) continue;
        const CallRecord c = writer_record(w);
        std::string error;
        bool ok = true;
        for (int i = 0; i < lines; ++i) ok = call_log_append(c, path, error) && ok;
        _exit(ok ? 0 : 1);
    }
    for (int w = 0; w < writers; ++w) {
        int status = 0;
        wait(&status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::ifstream in(path);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        bool whole = false;
        for (int w = 0; w < writers; ++w) {
            const CallRecord c = writer_record(w);
            whole = whole || line + "\n" == call_log_line(c, iso8601_local(c.start));
        }
        EXPECT_TRUE(whole) << "line " << count << " is broken";
    }
    EXPECT_EQ(count, writers * lines);
}

TEST(CallLog, AFileThatCannotBeOpenedIsReported) {
    test::TempDir dir;
    std::string error;
    EXPECT_FALSE(call_log_append(received_call(), dir.path() + "missing/kivo.log", error));
    EXPECT_EQ(error, "No such file or directory");
}

}  // namespace
}  // namespace kivo
