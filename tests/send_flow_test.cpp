// kivosend's modem phase against the scripted modem under virtual time:
// bring-up and class detection, dialling with redial, the hang-up and the
// release, with the exit status each path ends with.
#include "send/flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "modem/serial.h"
#include "modem/timer.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "modem/lifecycle.h"
#include "platform/stop_signal.h"
#include "support/scripted_modem.h"

namespace kivo {
namespace {

const std::string ok = "\r\nOK\r\n";

struct CallRun {
    int status = 0;
    std::string out;
    std::vector<std::string> commands;  // every line the program sent, without its CR
    std::uint64_t ticks = 0;

    int count(const std::string& command) const {
        return static_cast<int>(std::count(commands.begin(), commands.end(), command));
    }
    int count_text(const std::string& text) const {
        int n = 0;
        for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
        return n;
    }
};

// A modem that confirms every command of the bring-up and lists `classes`
// for "AT+FCLASS=?".
void answer_bring_up(test::ScriptedModem& modem, const std::string& classes = "0,1,2") {
    modem.on("ATZ0", ok);
    modem.on("ATE0V1", ok);
    modem.on("AT&F&C1&D2", ok);
    modem.on("ATE0V1", ok);
    modem.on("ATX3S7=55", ok);
    modem.on("AT+FCLASS=?", "\r\n" + classes + "\r\n" + ok);
    modem.on("AT+FCLASS=1", ok);
    modem.on("AT+FCLASS=2", ok);
    modem.on("AT+FTM=?", "\r\n3,24,48,72,73,74,96,97,98,121,122,145,146\r\n" + ok);
}

// Every cancelled dial attempt is answered with OK, and so is the hang-up.
void answer_cancel_and_hang_up(test::ScriptedModem& modem, int attempts) {
    for (int i = 0; i < attempts; ++i) modem.on("", ok);
    modem.on("ATH0", ok);
}

CallRun run_call(test::ScriptedModem& modem, int dial_repeat_times = 3) {
    ModemSession m(send_modem_policy);
    Document doc;
    doc.config = config_defaults(send_config);
    doc.config.dial_repeat_times = static_cast<std::int16_t>(dial_repeat_times);
    SendCall call(doc, m);
    call.local_id = std::string(20, ' ');
    call.fax_number = "5551234";
    call.dial_command = "ATDT5551234\r";
    call.dial_repeat_times = dial_repeat_times;

    CallRun run;
    const std::uint64_t start = modem.now();
    ::testing::internal::CaptureStdout();
    run.status = status_of(run_modem_phase(call));
    std::fflush(stdout);
    run.out = ::testing::internal::GetCapturedStdout();
    run.ticks = modem.now() - start;
    serial_close(m.port);
    console_script_keys("");

    std::string line;
    for (char c : modem.sent()) {
        if (c != '\r') {
            // As the modem reads a command: control bytes are no part of it.
            if (static_cast<unsigned char>(c) >= 0x20) line.push_back(c);
            continue;
        }
        run.commands.push_back(line);
        line.clear();
    }
    return run;
}

const std::vector<std::string> bring_up_commands = {"ATZ0",   "ATE0V1",    "AT&F&C1&D2",
                                                    "ATE0V1", "ATX3S7=55", "AT+FCLASS=?"};

TEST(FaxClasses, AnyOneOrTwoInTheListMarksThatClass) {
    const struct {
        const char* line;
        int chosen;
    } rows[] = {{"0,1,2", 1}, {"0,1,2.0", 1}, {"0,1", 1}, {"0,2", 2}, {"0,2.0", 2}, {"0", 0}, {"", 0}, {"ERROR", 0}};
    for (const auto& r : rows) EXPECT_EQ(preferred_fax_class(parse_fax_classes(r.line)), r.chosen) << r.line;
}

TEST(ConnectionTime, IsTheRealDurationEvenPastTheSixteenBitCount) {
    const struct {
        std::uint64_t ticks;
        long seconds;
    } rows[] = {{0, 0}, {145, 0}, {146, 1}, {65535, 449}, {65536 + 14565, 549}, {5243500, 36000}};
    for (const auto& r : rows) EXPECT_EQ(connection_seconds(r.ticks), r.seconds) << r.ticks;
}

TEST(SendBringUp, ClassDetectionDecidesTheWayOut) {
    const struct {
        const char* classes;
        const char* printed;
        int status;
        bool hangs_up;
    } rows[] = {
        // Class 1 is set and the number dialled (here: no dial tone).
        {"0,1,2", "Class 1 fax/modem detected OK\nModem set to Class 1 fax mode\n", 10, true},
        // A modem that offers Class 2 alone is set to it (here its
        // capabilities are not answered, which ends the call before dialling).
        {"0,2", "Class 2 fax/modem detected OK\nModem set to Class 2 fax mode\n", 5, true},
        {"0,2.0", "Class 2 fax/modem detected OK\nModem set to Class 2 fax mode\n", 5, true},
        // No fax class: the program ends at once, without ATH0 or AT+FCLASS=0.
        {"0", "Not a Class 1 or 2 fax/modem. Can not fax\n", 5, false},
    };
    for (const auto& r : rows) {
        test::ScriptedModem modem;
        answer_bring_up(modem, r.classes);
        modem.on("ATDT5551234", "\r\nNO DIALTONE\r\n", 300);
        modem.on("ATH0", ok);
        const CallRun run = run_call(modem);
        EXPECT_EQ(run.status, r.status) << r.classes;
        EXPECT_NE(run.out.find(r.printed), std::string::npos) << r.classes << "\n" << run.out;
        ASSERT_GE(run.commands.size(), bring_up_commands.size()) << r.classes;
        EXPECT_TRUE(std::equal(bring_up_commands.begin(), bring_up_commands.end(), run.commands.begin())) << r.classes;
        EXPECT_EQ(run.count("ATH0"), r.hangs_up ? 1 : 0) << r.classes;
        EXPECT_EQ(run.count("AT+FCLASS=0"), r.hangs_up ? 1 : 0) << r.classes;
        EXPECT_EQ(run.count("AT+FCLASS=2"), std::string(r.printed).starts_with("Class 2") ? 1 : 0) << r.classes;
        if (!r.hangs_up) {
            EXPECT_EQ(run.commands.size(), bring_up_commands.size()) << r.classes;
        }
    }
}

// Before a connection there is nobody to say goodbye to: the orderly end
// sends no DCN frame (no "AT+FTH=3" to a modem on hook).
TEST(SendBringUp, ModemWithoutSpeedListEndsBeforeDiallingWithoutDcn) {
    test::ScriptedModem modem;
    modem.on("AT+FTM=?", "\r\nERROR\r\n");
    answer_bring_up(modem);
    modem.on("ATH0", ok);
    const CallRun run = run_call(modem);
    EXPECT_EQ(run.status, 5);
    EXPECT_NE(run.out.find("errorCan not determine modem capability\nProceed to hang up\nModem hangs up\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.count("ATDT5551234"), 0);
    EXPECT_EQ(run.count("AT+FTH=3"), 0);
    EXPECT_EQ(run.count("AT+FCLASS=0"), 1);
}

TEST(SendBringUp, ResetAgainWithAtzWhenAtz0IsNotConfirmed) {
    test::ScriptedModem modem;
    modem.on("ATZ0", "\r\nERROR\r\n");
    modem.on("ATZ", ok);
    answer_bring_up(modem, "0");
    const CallRun run = run_call(modem);
    EXPECT_EQ(run.out.rfind("\nModem reset...Failed\nReset again...OK\nInitialization OK\n", 0), 0u) << run.out;
    EXPECT_EQ(run.status, 5);
}

TEST(SendBringUp, InitFailureHangsUpAndReleasesWithStatusSix) {
    const struct {
        const char* init_reply;
        const char* printed;
    } rows[] = {{"\r\nERROR\r\n", "Can't Initialize! Error 3\n"}, {"", "Can't Initialize! Error 0\n"}};
    for (const auto& r : rows) {
        test::ScriptedModem modem;
        modem.on("ATZ0", ok);
        modem.on("ATE0V1", ok);
        modem.on("AT&F&C1&D2", r.init_reply);
        modem.on("ATH0", ok);
        const CallRun run = run_call(modem);
        EXPECT_EQ(run.status, 6);
        EXPECT_NE(run.out.find(std::string(r.printed) + "Modem hangs up\n"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("Initialization OK"), std::string::npos);
        EXPECT_EQ(run.out.find("Proceed to hang up"), std::string::npos);  // straight to the hang-up
        const std::vector<std::string> expected = {"ATZ0", "ATE0V1", "AT&F&C1&D2", "ATH0", "AT+FCLASS=0"};
        EXPECT_EQ(run.commands, expected);
    }
}

TEST(SendBringUp, ForcedHangUpDropsTheLinesForTwoSeconds) {
    const struct {
        bool second_ok;
        const char* printed;
    } rows[] = {{true, "Modem hangs up\n"}, {false, "Modem fails to hang up\n"}};
    for (const auto& r : rows) {
        test::ScriptedModem modem;
        modem.on("ATZ0", ok);
        modem.on("ATE0V1", ok);
        modem.on("AT&F&C1&D2", "\r\nERROR\r\n");
        modem.on("ATH0", "");
        if (r.second_ok) modem.on("ATH0", ok);
        const CallRun run = run_call(modem);
        EXPECT_EQ(run.status, 6);
        EXPECT_NE(run.out.find(std::string("Modem not hang up in 3 Seconds\nTry to force modem hangup.\n") + r.printed),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(run.count("ATH0"), 2);
        EXPECT_EQ(run.count("AT+FCLASS=0"), 1);  // the program still ends normally
        EXPECT_TRUE(modem.lines_on());           // raised again after the drop
        // Two waits of 450 ticks for OK, the 2 s drop and 200 ticks after it.
        EXPECT_GT(run.ticks, 450u + 291u + (r.second_ok ? 0u : 650u));
    }
}

// A port that is missing or held by another program: its one line, status
// 6 as for a modem that does not initialise, and not a byte to the device.
TEST(SendBringUp, PortThatCannotBeOpenedEndsAtOnceWithStatusSix) {
    for (const char* error : {"Cannot open the modem device /dev/ttyNOPE: No such file or directory",
                              "The modem device /dev/ttyS1 is in use by process 42 (kivorec)"}) {
        test::ScriptedModem modem;
        modem.fail_open(error);
        const CallRun run = run_call(modem);
        EXPECT_EQ(run.status, 6);
        EXPECT_EQ(run.out, std::string(error) + "\n");
        EXPECT_TRUE(modem.sent().empty());
        EXPECT_LT(run.ticks,
                  static_cast<std::uint64_t>(
                      ticks_in(std::chrono::seconds(1)).count()));  // the DTR pause only: well under a second
    }
}

// A stop request or the device unplugged while the modem dials: no verdict
// on the line, no redial, no wait for the connection; a stop still hangs up
// (the modem's data mode ended first), an unplugged device cannot.
TEST(SendDial, StopOrUnpluggedDeviceEndsTheCallAtOnce) {
    const struct {
        const char* name;
        int sig;  // 0: the device is unplugged
        const char* printed;
        int hang_ups;
    } rows[] = {
        {"SIGINT", SIGINT, "\nInterrupted by SIGINT: ending the call\n", 1},
        {"SIGTERM", SIGTERM, "\nInterrupted by SIGTERM: ending the call\n", 1},
        {"unplugged", 0, "\nThe modem device /dev/ttyS1 is gone\n", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::ScriptedModem modem;
        answer_bring_up(modem, "0,1");
        modem.at_command("ATDT5551234", [&modem, &r] {
            if (r.sig != 0)
                stop_signal_simulate(r.sig);
            else
                modem.unplug();
        });
        modem.on("ATH0", ok);
        const CallRun run = run_call(modem);
        stop_signal_clear();
        EXPECT_EQ(run.status, 4);
        EXPECT_EQ(run.count_text(r.printed), 1) << run.out;
        EXPECT_EQ(run.count_text("Interrupted"), r.sig != 0 ? 1 : 0);
        for (const char* text : {"Re-dial", "time out", "Hang up.", "Unknown error", "Proceed to hang up"})
            EXPECT_EQ(run.out.find(text), std::string::npos) << text << " in\n" << run.out;
        EXPECT_EQ(run.count("ATDT5551234"), 1);
        EXPECT_EQ(run.count("ATH0"), r.hang_ups);
        EXPECT_EQ(run.count("AT+FCLASS=0"), r.hang_ups);
        if (r.hang_ups > 0) {
            EXPECT_NE(run.out.find("Modem hangs up\n"), std::string::npos) << run.out;
            EXPECT_NE(modem.sent().find("\x10\x03"
                                        "ATH0\r"),
                      std::string::npos);
        }
        // The dial would wait 55 s (8000 ticks); the whole end takes a few.
        EXPECT_LT(run.ticks, 5u * static_cast<std::uint64_t>(ticks_in(std::chrono::seconds(1)).count())) << run.out;
    }
}

TEST(SendDial, OutcomesStatusesAndRedials) {
    const std::string busy = "\r\nBUSY\r\n";
    const std::string ringing = "\r\nRINGING\r\n";
    const std::uint32_t limit = 55 * 145;  // wait_time 55 s
    const struct {
        const char* name;
        std::vector<std::vector<test::ScriptedModem::Chunk>> attempts;  // the modem's words per dial
        int repeats;
        int status;
        int dials;
        const char* printed;
    } rows[] = {
        {"busy three times",
         {{{20, busy}}, {{20, busy}}, {{20, busy}}},
         3,
         11,
         3,
         "Phone line busy. Re-dial\nPhone line busy. Re-dial\nPhone line busy. Hang up.\n"},
        {"repeats 1: one attempt", {{{20, busy}}, {{20, busy}}}, 1, 11, 1, "Phone line busy. Hang up.\n"},
        {"repeats 0: one attempt", {{{20, busy}}, {{20, busy}}}, 0, 11, 1, "Phone line busy. Hang up.\n"},
        {"no answer", {{}, {}}, 2, 12, 2, "Modem Connection time out. Re-dial\nModem Connection time out. Hang up.\n"},
        {"busy, then no answer", {{{20, busy}}, {}}, 3, 12, 3, "Phone line busy. Re-dial\nModem Connection time out. "},
        {"no answer, then busy", {{}, {{20, busy}}}, 2, 11, 2, "Modem Connection time out. Re-dial\nPhone line busy. "},
        {"no dial tone: no redial",
         {{{20, "\r\nNO DIALTONE\r\n"}}},
         3,
         10,
         1,
         "\nDialing 5551234\nNo dial tone\nModem hangs up\n"},
        {"no carrier: no redial",
         {{{20, "\r\nNO CARRIER\r\n"}}},
         3,
         4,
         1,
         "Unknown error 4. Hang up.\nModem hangs up\n"},
        {"error: no redial", {{{20, "\r\nERROR\r\n"}}}, 3, 4, 1, "Unknown error 3. Hang up.\n"},
        // A SIP channel's 408 or 480: the far end rang out.
        {"NO ANSWER is no answer", {{{20, "\r\nNO ANSWER\r\n"}}, {}}, 1, 12, 1, "No answer. Hang up.\n"},
        // The remote ringing is progress: the wait goes on to its first end.
        {"ringing, then busy",
         {{{500, ringing}, {700, ringing}, {700, busy}}},
         1,
         11,
         1,
         "Phone line busy. Hang up.\n"},
        {"ringing until the limit",
         {{{500, ringing}, {3000, ringing}, {3000, ringing}}},
         1,
         12,
         1,
         "Modem Connection time out. Hang up.\n"},
    };
    for (const auto& r : rows) {
        test::ScriptedModem modem;
        answer_bring_up(modem);
        for (const auto& words : r.attempts) modem.on("ATDT5551234", words);
        answer_cancel_and_hang_up(modem, 3);
        const CallRun run = run_call(modem, r.repeats);
        EXPECT_EQ(run.status, r.status) << r.name;
        EXPECT_EQ(run.count("ATDT5551234"), r.dials) << r.name;
        EXPECT_NE(run.out.find(r.printed), std::string::npos) << r.name << "\n" << run.out;
        EXPECT_EQ(run.count_text("Unknown error 7"), 0) << r.name;
        EXPECT_EQ(run.count("ATH0"), 1) << r.name;
        EXPECT_EQ(run.count("AT+FCLASS=0"), 1) << r.name;
        EXPECT_EQ(run.out.find("Fax connection time"), std::string::npos) << r.name;
        if (std::string(r.name) == "ringing until the limit") {
            // One limit for the whole wait, however often the modem reported
            // ringing: the time-out comes 55 s after the dial, not later.
            EXPECT_LT(run.ticks, limit + 1500u) << r.name;
        }
    }
}

// Escape is looked for only while dialling; any key read by an earlier
// wait is dropped, so these runs start at the dial itself.
TEST(SendDial, EscapeAbortsTheDialKeepingTheLastStatus) {
    const struct {
        const char* name;
        bool busy_first;
        int status;
        int dials;
    } rows[] = {{"escape on the first attempt", false, 4, 1}, {"escape after a busy line", true, 11, 2}};
    for (const auto& r : rows) {
        test::ScriptedModem modem;
        if (r.busy_first) {
            // Busy at once, and each wait after the cancel finds its OK
            // waiting: the Escape is read in the second attempt's wait.
            modem.on("ATDT5551234", "\r\nBUSY\r\n", 0);
            modem.on("", {{0, ok}, {0, ok}});
        }
        modem.on("ATDT5551234", "\r\nCONNECT\r\n", 2000);
        modem.on("", ok);
        ModemSession m(send_modem_policy);
        serial_select_port(m.port, 2, 3, 6);
        ASSERT_EQ(serial_open(m.port), 1);
        Document doc;
        doc.config = config_defaults(send_config);
        SendCall call(doc, m);
        call.fax_number = "5551234";
        call.dial_command = "ATDT5551234\r";
        call.dial_repeat_times = 3;
        console_script_keys("\x1b");
        ::testing::internal::CaptureStdout();
        const bool connected = dial_number(call);
        std::fflush(stdout);
        const std::string out = ::testing::internal::GetCapturedStdout();
        serial_close(m.port);
        console_script_keys("");
        EXPECT_FALSE(connected) << r.name;
        EXPECT_EQ(status_of(call.stage), r.status) << r.name;
        EXPECT_EQ(call.dial_repeat_times, 0) << r.name;
        std::string dials = modem.sent();
        EXPECT_EQ(static_cast<int>(std::count(dials.begin(), dials.end(), 'D')), r.dials) << r.name;
        EXPECT_NE(out.find("User abort. Hang up.\n"), std::string::npos) << r.name << "\n" << out;
        EXPECT_TRUE(m.abort_enabled) << r.name;  // still set for the hang-up that follows
    }
}

}  // namespace
}  // namespace kivo
