// kivorec's report of a received call: the call log line and the per-fax
// command, which gets the remote identifier as inert data however hostile,
// as separate arguments and in its environment, never through a shell.
#include "receive/call_report.h"
#include "receive/fax_command.h"
#include "send/call_report.h"
#include "send/flow.h"
#include "platform/stop_signal.h"
#include "platform/wall_clock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

namespace kivo {
namespace {

// Reads the whole file through its stream buffer; a file that was never written gives an empty
// string, so a missing args or env file shows up as a plain mismatch.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A program that writes its arguments, one to a line, and the variables
// the command is given to files beside it.
std::string make_recorder(const test::TempDir& dir) {
    // The script writes args and env next to itself via dirname "$0", so each test's output stays
    // in its own temporary directory; its exit status 3 is the one the report must print.
    const std::string path = dir.path() + "record-fax";
    std::ofstream(path) << "#!/bin/sh\n"
                           "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                           "printf '%s\\n' \"$KIVO_FOLDER\" \"$KIVO_PAGES\" \"$KIVO_STATUS\" \"$KIVO_REMOTE_ID\" "
                           "\"$KIVO_PDF\" > \"$(dirname \"$0\")/env\"\n"
                           "exit 3\n";
    // Without the execute bits the command could not start, and the report would print the "Can
    // not run" message instead of running the script.
    chmod(path.c_str(), 0755);
    return path;
}

// An answered call with two pages; end minus start is 62, the figure that appears in the log lines
// below, and dir_part "faxes/" comes out as "faxes" in the first argument and KIVO_FOLDER.
ReceiveRun answered_run(const std::string& remote_id) {
    ReceiveRun run;
    run.call.answered = true;
    run.call.start = 1797147198;
    run.call.end = 1797147260;
    run.call.remote_id = remote_id;
    run.call.data_code = 145;
    run.last_page = 2;
    run.font_size = 24;
    run.dir_part = "faxes/";
    return run;
}

TEST(FaxCommand, AHostileRemoteIdentifierArrivesAsInertPrintableData) {
    test::TempDir dir;
    // Every shell construct in the identifier would create this file if any of it were run, so its
    // absence at the end shows the identifier was never interpreted.
    const std::string canary = dir.path() + "pwned";
    // The identifier mixes quotes, a command substitution, a semicolon, backquotes, a newline and
    // an escape sequence, with blanks on both sides.
    const std::string raw_id = "  '\"$(touch " + canary + ");touch " + canary + "`touch " + canary + "`\n\x1b[2J    ";
    ReceiveRun run = answered_run(raw_id);
    run.fax_command = make_recorder(dir);
    const CallRecord call = received_call_record(run, 2, "/dev/ttyUSB0", {"faxes/temp001.pcx", "faxes/temp.pdf"});
    const std::string log = dir.path() + "kivo.log";
    // CaptureStdout collects what report_received_call prints, so the line about the command's
    // exit status can be compared.
    testing::internal::CaptureStdout();
    report_received_call(run, call, log);
    const std::string printed = testing::internal::GetCapturedStdout();

    // The expected identifier: blanks at both ends trimmed, the newline and the escape byte each
    // turned into '?', while quotes, dollars and backquotes stay as ordinary text.
    const std::string shown = "'\"$(touch " + canary + ");touch " + canary + "`touch " + canary + "`??[2J";
    // Arguments in order are folder, last page, status, identifier, then each file; the identifier
    // arrives as exactly one argument whatever it contains.
    EXPECT_EQ(read_text(dir.path() + "args"), "faxes\n2\n2\n" + shown + "\nfaxes/temp001.pcx\nfaxes/temp.pdf\n");
    // The environment holds only the PDF of the two files, in the fifth variable.
    EXPECT_EQ(read_text(dir.path() + "env"), "faxes\n2\n2\n" + shown + "\nfaxes/temp.pdf\n");
    EXPECT_FALSE(std::filesystem::exists(canary));
    EXPECT_EQ(printed, run.fax_command + " ended with status 3\n");
    // The log line is tab-separated, and its 62 is end minus start of the call.
    EXPECT_EQ(read_text(log), iso8601_local(call.start) + "\treceive\t/dev/ttyUSB0\t" + shown +
                                  "\t2\t62\t14400\tfine\t0\tfax received\tfaxes/temp001.pcx faxes/temp.pdf\n");
}

TEST(FaxCommand, RunsOnlyForAnAnsweredCallAndReportsAProgramThatCannotStart) {
    test::TempDir dir;
    ReceiveRun run = answered_run("FAR END");
    // A path that does not exist: starting fails and the message ends with the system's text for
    // that error.
    run.fax_command = dir.path() + "no-such-program";
    testing::internal::CaptureStdout();
    report_received_call(run, received_call_record(run, 2, "/dev/ttyS0", {}), dir.path() + "kivo.log");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Can not run " + run.fax_command + ": No such file or directory\n");
    // No caller: the call is logged, no command is run.
    run.call = CallFacts{};
    // Resetting the call facts leaves answered false, so report_received_call must skip the
    // command and only log.
    run.call.start = 1797147198;
    run.call.end = 1797147260;
    // Last page 0 with status 255 is what gives the meaning "no fax received".
    run.last_page = 0;
    testing::internal::CaptureStdout();
    report_received_call(run, received_call_record(run, 255, "/dev/ttyS0", {}), dir.path() + "kivo.log");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::string log = read_text(dir.path() + "kivo.log");
    // For the unanswered call the log shows "-" where the identifier, the speed and the resolution
    // would be, and "-" for an empty file list; 62 is still end minus start.
    EXPECT_NE(log.find("\t-\t0\t62\t-\t-\t255\tno fax received\t-\n"), std::string::npos) << log;
}

TEST(ReceivedCallLog, SaysHowManyPagesWereRefused) {
    ReceiveRun run = answered_run("FAR END");
    // The meaning changes between singular and plural with the refused count, and 0 adds nothing
    // to "fax received".
    for (const auto& [refused, meaning] : {std::pair{0, "fax received"}, std::pair{1, "fax received, 1 page refused"},
                                           std::pair{3, "fax received, 3 pages refused"}}) {
        run.call.refused_pages = refused;
        const CallRecord call = received_call_record(run, 2, "/dev/ttyS0", {});
        EXPECT_EQ(call.meaning, meaning);
        EXPECT_EQ(call.refused_pages, refused);
    }
}

TEST(ReceivedCallLog, APageCutByAStopIsSaidAsTheStopNotAsAStorageFault) {
    ReceiveRun run = answered_run("FAR END");
    run.last_page = 2;
    run.unwritten_page = 2;
    // The simulated SIGTERM is pending while the record is built; clearing it afterwards shows
    // that the same run without a stop is read as a page not stored or read.
    stop_signal_simulate(SIGTERM);
    const CallRecord stopped = received_call_record(run, 0, "/dev/ttyS0", {});
    stop_signal_clear();
    EXPECT_EQ(stopped.meaning, "stopped by SIGTERM during page 2");
    EXPECT_EQ(received_call_record(run, 0, "/dev/ttyS0", {}).meaning, "a page could not be stored or read");
}

TEST(CallReport, ExitStatusMeanings) {
    EXPECT_EQ(send_status_meaning(0), "transmission complete");
    EXPECT_EQ(send_status_meaning(255), "nothing sent");
    EXPECT_EQ(receive_status_meaning(255, 0), "no fax received");
    EXPECT_EQ(receive_status_meaning(2, 2), "fax received");
    // Status 0 after pages came in: a page was not stored or not read back.
    EXPECT_EQ(receive_status_meaning(0, 2), "a page could not be stored or read");
}

TEST(SentCallLog, PagesConfirmedFollowTheStage) {
    struct Case {
        SendStage stage;
        int page_no, page_total, confirmed;
    };
    // Pages confirmed follow the stage: complete counts the current page, some_pages_sent one
    // fewer (3 of 5 gives 2), and the other stages count none.
    for (const Case c : {Case{SendStage::complete, 3, 3, 3}, Case{SendStage::some_pages_sent, 3, 5, 2},
                         Case{SendStage::no_page_confirmed, 1, 5, 0}, Case{SendStage::busy, 1, 5, 0},
                         Case{SendStage::modem_not_initialised, 0, 0, 0}})
        EXPECT_EQ(pages_confirmed(c.stage, c.page_no, c.page_total), c.confirmed) << status_of(c.stage);
}

// A call a stop request cut short is logged as stopped, with the status the
// program ends with; one that was done by then is logged as done.
TEST(SentCallLog, AStopBeforeTheEndIsSaidAsTheStop) {
    auto run = std::make_unique<SendRun>();
    SendCall call = make_send_call(*run);
    // The signal stays pending for both records, so the difference between them comes from the
    // stage alone.
    stop_signal_simulate(SIGTERM);
    call.stage = SendStage::no_page_confirmed;
    const CallRecord stopped = sent_call_record(call, 0, 0, "/dev/ttyS0");
    call.stage = SendStage::complete;
    const CallRecord done = sent_call_record(call, 0, 0, "/dev/ttyS0");
    stop_signal_clear();
    // 143 is 128 plus the signal number of SIGTERM, while the completed call keeps status 0.
    EXPECT_EQ(stopped.status, 143);
    EXPECT_EQ(stopped.meaning, "stopped by SIGTERM, no page confirmed");
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.meaning, "transmission complete");
}

}  // namespace
}  // namespace kivo
