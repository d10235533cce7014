// kivorec -w: its options, the folder of each call, the wait for the rings
// and the whole loop (retries, a device that comes back, calls) on a
// scripted modem in virtual time.
#include "receive/unattended.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "modem/serial.h"
#include "platform/stop_signal.h"
#include "receive/command_line.h"
#include "settings/config.h"
#include "support/scripted_modem.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

constexpr auto second = static_cast<std::uint32_t>(ticks_in(std::chrono::seconds(1)).count());

TEST(UnattendedCommandLine, RingsAndPortComeInTheOptionWord) {
    const struct {
        const char* word;
        bool ok;
        int rings;
        int port;
    } rows[] = {
        {"-w", true, default_answer_rings, 0},
        {"-w1", true, 1, 0},
        {"-w20", true, 20, 0},
        {"-l3", true, 0, 3},
        {"-l8", true, 0, 8},
        {"-w0", false, 0, 0},
        {"-w21", false, 0, 0},
        {"-wx", false, 0, 0},
        {"-w5x", false, 0, 0},
        {"-w99999999999", false, 0, 0},
        {"-l", false, 0, 0},
        {"-l0", false, 0, 0},
        {"-l9", false, 0, 0},
    };
    for (const auto& r : rows) {
        ReceiveRun run;
        const char* argv[] = {"kivorec", r.word, "fax"};
        std::string bad_option;
        ASSERT_EQ(read_command_line(run, 3, argv, bad_option), r.ok) << r.word;
        if (!r.ok) {
            EXPECT_EQ(bad_option, r.word);
            continue;
        }
        EXPECT_EQ(run.answer_rings, r.rings) << r.word;
        EXPECT_EQ(run.comm_port, r.port) << r.word;
        EXPECT_EQ(run.input_name, "fax") << r.word;
    }
}

std::tm call_time() {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 13;
    t.tm_hour = 7;
    t.tm_min = 49;
    t.tm_sec = 5;
    return t;
}

TEST(CallFolders, EachCallGetsANewFolderNeverOneAlreadyThere) {
    test::TempDir dir;
    EXPECT_EQ(call_folder_name(call_time()), "2026-12-13_074905");
    // A file (or anything else) by the next name is passed over, not used.
    std::ofstream(dir.path() + "2026-12-13_074905-3") << "not a call";
    const char* expected[] = {"2026-12-13_074905/", "2026-12-13_074905-2/", "2026-12-13_074905-4/"};
    for (const char* name : expected) {
        std::string folder, error;
        ASSERT_TRUE(make_call_folder(dir.path(), call_time(), folder, error)) << error;
        EXPECT_EQ(folder, dir.path() + name);
        EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
    }
    std::string folder, error;
    EXPECT_FALSE(make_call_folder(dir.path() + "missing/", call_time(), folder, error));
    EXPECT_NE(error.find(dir.path() + "missing/2026-12-13_074905: "), std::string::npos) << error;
}

class RingWaits : public ::testing::Test {
protected:
    void SetUp() override {
        serial_select_port(session.port, 2, 3, 6);
        ASSERT_EQ(serial_open(session.port), 1);
    }
    void TearDown() override { stop_signal_clear(); }
    test::ScriptedModem modem;
    ModemSession session{receive_modem_policy};
};

TEST_F(RingWaits, AnswersAfterTheRingsOfOneSeries) {
    struct Line {
        std::uint32_t at;  // seconds from the start of the wait
        const char* text;
    };
    const struct {
        const char* name;
        int rings;
        std::vector<Line> lines;
        RingWait end;
        std::uint32_t at;  // seconds at which the wait ends
    } rows[] = {
        {"two rings", 2, {{1, "RING"}, {6, "RING"}}, RingWait::answer, 6},
        {"one ring asked", 1, {{1, "RING"}, {6, "RING"}}, RingWait::answer, 1},
        {"other lines are not rings", 2, {{1, "NO CARRIER"}, {2, "OK"}, {3, "RING"}, {8, "RING"}}, RingWait::answer, 8},
        {"a lone ring long before", 2, {{1, "RING"}, {20, "RING"}, {25, "RING"}}, RingWait::answer, 25},
        {"no call", 2, {}, RingWait::idle, 60},
        {"a series at the idle time", 2, {{57, "RING"}, {62, "RING"}}, RingWait::answer, 62},
    };
    for (const auto& r : rows) {
        const std::uint64_t start = modem.now();
        for (const Line& l : r.lines) modem.send(std::string("\r\n") + l.text + "\r\n", l.at * second);
        EXPECT_EQ(wait_for_rings(session, r.rings, 60 * second), r.end) << r.name;
        const std::uint64_t took = modem.now() - start;
        EXPECT_GE(took, r.at * second) << r.name;
        EXPECT_LT(took, r.at * second + second) << r.name;
        modem.clock().set(modem.now() + 30 * second);  // the next case starts afresh
        serial_poll(session.port);
        serial_discard_input(session.port);
    }
}

// The caller information between the rings comes with the answered call:
// the series' own (not a call before it that was not answered), its values
// printable and bounded whatever the line carried.
TEST_F(RingWaits, CallerInformationComesWithTheCall) {
    const std::string long_number(200, '5');
    const struct {
        const char* name;
        std::vector<std::pair<std::uint32_t, std::string>> lines;  // seconds, text
        CallerId want;
    } rows[] = {
        {"none", {{1, "RING"}, {6, "RING"}}, {}},
        {"spaced",
         {{1, "RING"}, {2, "DATE = 1214"}, {2, "NMBR = 555 0100"}, {2, "DDI = 100"}, {6, "RING"}},
         {"555 0100", "100"}},
        {"packed, before the first ring",
         {{1, "NMBR=5551234"}, {1, "NDID=22"}, {2, "RING"}, {7, "RING"}},
         {"5551234", "22"}},
        {"an unanswered call's before", {{1, "RING"}, {2, "NMBR=111"}, {30, "RING"}, {35, "RING"}}, {}},
        {"private", {{1, "RING"}, {2, "NMBR = P"}, {6, "RING"}}, {"P", ""}},
        {"a control byte ends the line", {{1, "RING"}, {2, "NMBR = 55\x1b[2J"}, {6, "RING"}}, {"55", ""}},
        {"bytes not shown and length",
         {{1, "RING"}, {2, "DDI = 5\x7f" "5\xff" + long_number}, {6, "RING"}},
         {"", long_number.substr(0, caller_id_max)}},
        {"not caller information", {{1, "RING"}, {2, "NAME = ACME"}, {2, "NMBRX = 1"}, {6, "RING"}}, {}},
    };
    for (const auto& r : rows) {
        for (const auto& [at, text] : r.lines) modem.send("\r\n" + text + "\r\n", at * second);
        CallerId got{"stale", "stale"};
        EXPECT_EQ(wait_for_rings(session, 2, 60 * second, &got), RingWait::answer) << r.name;
        EXPECT_EQ(got.caller, r.want.caller) << r.name;
        EXPECT_EQ(got.called, r.want.called) << r.name;
        modem.clock().set(modem.now() + 30 * second);
        serial_poll(session.port);
        serial_discard_input(session.port);
    }
}

TEST_F(RingWaits, AModemThatStopsAnsweringIsFoundBetweenCalls) {
    // Asked after a minute without a call, it answers; a call comes; asked
    // again after the next quiet minute, it says nothing.
    modem.on("AT", "\r\nOK\r\n", 10);
    modem.send("\r\nRING\r\n", 70 * second);
    modem.send("\r\nRING\r\n", 75 * second);
    EXPECT_EQ(wait_for_call(session, 2), RingWait::answer);
    EXPECT_EQ(modem.take_sent(), "AT\r");
    const std::uint64_t quiet = modem.now();
    EXPECT_EQ(wait_for_call(session, 2), RingWait::idle);
    EXPECT_EQ(modem.take_sent(), "AT\r");
    EXPECT_GE(modem.now() - quiet, 62 * second);  // a minute, then 3 s for the reply
    EXPECT_LT(modem.now() - quiet, 64 * second);
}

TEST_F(RingWaits, AStopRequestOrAVanishedDeviceEndsTheWaitAtOnce) {
    modem.send("\r\nRING\r\n", second);
    stop_signal_simulate(SIGTERM);
    EXPECT_EQ(wait_for_rings(session, 2, 60 * second), RingWait::stop);
    stop_signal_clear();
    modem.unplug();
    EXPECT_EQ(wait_for_rings(session, 2, 60 * second), RingWait::gone);
    EXPECT_LT(modem.now(), second);
}

const std::string ok = "\r\nOK\r\n";

// The modem's part in one bring-up of the receiver: reset (its tick noted
// in `resets`), the init string (answered `init_reply`), then, when that
// was OK, the class detection.
void script_bring_up(test::ScriptedModem& modem, const std::string& init_reply, std::vector<std::uint64_t>& resets) {
    modem.at_command("ATZ", [&modem, &resets] {
        resets.push_back(modem.now());
        modem.send(ok, 1);
    });
    modem.on("ATE0V1", ok);
    modem.on("AT&F", "\r\n" + init_reply + "\r\n");
    modem.on("ATE0V1", ok);
    if (init_reply != "OK") {
        modem.on("ATH0", ok);
        return;
    }
    modem.on("AT+FCLASS=?", "\r\n0,1\r\n" + ok);
    modem.on("AT+FCLASS=1", ok);
    modem.on("AT+FRM=?", "\r\n24,48,72,96\r\n" + ok);
}

// The whole loop in virtual time: a device missing at the start and back
// after a pause, a modem that first fails its init string, a call that
// never connects, and a stop request during the quiet wait that follows.
TEST(UnattendedLoop, WaitsForTheDeviceAndTheModemThenTakesCallAfterCallUntilStopped) {
    test::TempDir dir;
    test::ScriptedModem modem;
    modem.fail_open("Cannot open the modem device /dev/ttyS1: No such file or directory", 2);
    std::vector<std::uint64_t> resets;
    script_bring_up(modem, "ERROR", resets);
    script_bring_up(modem, "OK", resets);
    modem.send("\r\nRING\r\n", 40 * second);
    modem.send("\r\nRING\r\n", 45 * second);
    modem.on("ATA", "\r\nNO CARRIER\r\n", 2 * second);
    modem.on("ATH0", ok);
    script_bring_up(modem, "OK", resets);
    // A minute without a call: the modem is asked whether it still answers,
    // and the stop request comes.
    modem.at_command("AT", [&] {
        modem.send(ok, 1);
        stop_signal_simulate(SIGTERM);
    });
    modem.on("*", ok);
    modem.on("*", ok);
    modem.on("*", ok);

    FaxConfig cfg = config_defaults(receive_config);
    std::strcpy(cfg.init_string, "AT&F\r");
    cfg.comm_port = 2;
    ReceiveRun run;
    run.answer_rings = 2;
    run.dir_part = dir.path();
    run.no_delay = 1;
    ReceiveBlocks blocks;
    const std::string log = dir.path() + "kivo.log";
    // A program that follows the receiver hears of each answered call and
    // of its end, and is asked about the port at the stop.
    std::vector<std::string> told;
    ReceiverObserver observer;
    observer.on_call = [&] {
        told.push_back("call");
        return true;
    };
    observer.on_call_over = [&](const ReceivedCall& r) {
        told.push_back("over " + std::to_string(r.record.status) + (r.call.folder.empty() ? ", nothing kept" : ""));
    };
    observer.close_at_stop = [&] {
        told.push_back("stop");
        return false;
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(receive_unattended(run, cfg, blocks, log, observer), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    stop_signal_clear();
    EXPECT_EQ(told, (std::vector<std::string>{"call", "over 255, nothing kept", "stop"}));

    // Each thing told once and in order: the missing device (one line for
    // two failed opens), its return, the modem not ready, the call.
    const char* printed[] = {
        "Receiving call after call on port 2 (/dev/ttyS1), answering after 2 rings\n",
        "Cannot open the modem device /dev/ttyS1: No such file or directory\n",
        "The modem device /dev/ttyS1 can not be opened; trying again every 5 seconds\n",
        "The modem device /dev/ttyS1 is back\n",
        "Can't Initialize! Error 3\n",
        "The modem is not ready; trying again in 5 seconds\n",
        "Waiting for a call\nRing 1\nRing 2\n",
        "Unknown error. Hang up.\n",
        "Call ended: 0 pages, nothing kept, status 255\n",
        "Waiting for a call\n",
        "Receiver stopped (signal 15)\n",
    };
    std::size_t at = 0;
    for (const char* text : printed) {
        const std::size_t found = out.find(text, at);
        ASSERT_NE(found, std::string::npos) << text << "\n--- in:\n" << out;
        at = found + std::strlen(text);
    }
    for (const char* once : {"Cannot open", "can not be opened", "is back", "not ready"}) {
        const std::size_t first = out.find(once);
        EXPECT_EQ(out.find(once, first + 1), std::string::npos) << once;
    }
    // The device, missing for two opens, was back after one pause of 5 s;
    // the modem was reset again 5 s after it was found not ready, through
    // a port opened afresh; the modem is released at the end.
    ASSERT_EQ(resets.size(), 3u);
    EXPECT_GE(resets[0], 728u);
    EXPECT_LT(resets[0], 728u + 2 * second);
    EXPECT_GE(resets[1] - resets[0], 728u);
    EXPECT_LT(resets[1] - resets[0], 728u + 10 * second) << resets[0] << " " << resets[1];
    EXPECT_EQ(modem.opens(), 2);
    const std::string& sent = modem.sent();
    EXPECT_EQ(sent.substr(sent.rfind("AT")), "AT+FCLASS=0\r");
    // The call that left nothing has no folder, and one line in the log.
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files.push_back(entry.path().filename());
    EXPECT_EQ(files, std::vector<std::string>{"kivo.log"});
    std::ifstream in(log);
    std::vector<std::vector<std::string>> lines;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        lines.push_back(fields);
    }
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].size(), 11u);
    // Its fields but the start and the duration (real time).
    lines[0].erase(lines[0].begin() + 5);
    lines[0].erase(lines[0].begin());
    EXPECT_EQ(lines[0],
              (std::vector<std::string>{"receive", "/dev/ttyS1", "-", "0", "-", "-", "255", "no fax received", "-"}));
}

}  // namespace
}  // namespace kivo
