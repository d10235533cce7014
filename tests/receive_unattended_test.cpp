// kivorec -w: its options, the folder of each call, and the wait for the
// rings on a scripted modem in virtual time.
#include "receive/unattended.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "modem/serial.h"
#include "platform/stop_signal.h"
#include "receive/command_line.h"
#include "support/scripted_modem.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

constexpr auto second = static_cast<std::uint32_t>(ticks_in(std::chrono::seconds(1)).count());

TEST(UnattendedCommandLine, RingsAndPortComeInTheOptionWord)
{
    const struct {
        const char* word;
        bool ok;
        int rings;
        int port;
    } rows[] = {
        {"-w", true, default_answer_rings, 0}, {"-w1", true, 1, 0},   {"-w20", true, 20, 0},
        {"-l3", true, 0, 3},                   {"-l8", true, 0, 8},   {"-w0", false, 0, 0},
        {"-w21", false, 0, 0},                 {"-wx", false, 0, 0},  {"-w5x", false, 0, 0},
        {"-w99999999999", false, 0, 0},        {"-l", false, 0, 0},   {"-l0", false, 0, 0},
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

std::tm call_time()
{
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 13;
    t.tm_hour = 7;
    t.tm_min = 49;
    t.tm_sec = 5;
    return t;
}

TEST(CallFolders, EachCallGetsANewFolderNeverOneAlreadyThere)
{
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
    void SetUp() override
    {
        serial_select_port(session.port, 2, 3, 6);
        ASSERT_EQ(serial_open(session.port), 1);
    }
    void TearDown() override { stop_signal_clear(); }
    test::ScriptedModem modem;
    ModemSession session{receive_modem_policy};
};

TEST_F(RingWaits, AnswersAfterTheRingsOfOneSeries)
{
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

TEST_F(RingWaits, AModemThatStopsAnsweringIsFoundBetweenCalls)
{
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

TEST_F(RingWaits, AStopRequestOrAVanishedDeviceEndsTheWaitAtOnce)
{
    modem.send("\r\nRING\r\n", second);
    stop_signal_simulate(SIGTERM);
    EXPECT_EQ(wait_for_rings(session, 2, 60 * second), RingWait::stop);
    stop_signal_clear();
    modem.unplug();
    EXPECT_EQ(wait_for_rings(session, 2, 60 * second), RingWait::gone);
    EXPECT_LT(modem.now(), second);
}

}  // namespace
}  // namespace kivo
