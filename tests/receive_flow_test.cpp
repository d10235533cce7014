// kivorec's modem phase against the scripted modem under virtual time:
// bring-up, class detection, the prompt, the answer and the hang-up.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "modem/modem.h"
#include "modem/serial.h"
#include "platform/console.h"
#include "receive/decoding.h"
#include "platform/stop_signal.h"
#include "receive/flow.h"
#include "receive/receive_mode.h"
#include "support/scripted_modem.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

const std::string ok = "\r\nOK\r\n";

// Verbose-mode final result code, framed by CR LF on both sides; most scripted replies end with
// it.
TEST(ReceiveFlow, BringUpPromptAnswerAndHangUp) {
    // Each row scripts the modem's replies for one call and lists what stdout and the sent command
    // stream must and must not contain.
    const struct {
        const char* name;
        const char* init_reply;
        const char* classes;  // the modem's answer to AT+FCLASS=?
        const char* keys;     // at the prompt; nullptr: -n
        // Chunks the modem sends after ATA; when empty, ATA is left unscripted, so the wait for
        // the connection runs out, as in the "connection time out" row.
        std::vector<test::ScriptedModem::Chunk> answer;
        // When false, ATH0 gets no scripted reply, so the normal hang-up fails and the forced
        // hang-up is tried, as the "init fails" row expects.
        bool hang_up_ok;
        std::vector<std::string> printed;  // in this order
        std::vector<std::string> not_printed;
        std::vector<std::string> commands;  // sent, among others
        std::vector<std::string> not_sent;
    } rows[] = {
        {"busy line",
         "OK",
         "0,1,2",
         nullptr,
         {{2, "\r\nBUSY\r\n"}},
         true,
         {"Class 1 fax/modem detected OK\n", "Modem set to Class 1 fax mode\n", "\n\nReceiving Fax\n",
          "Phone line busy. Modem hangs up\n", "OK\n"},
         {"Proceed to hang up", "Decoding fax"},
         {"AT+FCLASS=1", "AT+FRM=?", "ATA", "ATH0", "AT+FCLASS=0"},
         {}},
        {"RING lines do not end the answer wait",
         "OK",
         "0,1,2.0",
         "x\r",
         {{1, "\r\nRING\r\n"}, {150, "\r\nRING\r\n"}, {300, "\r\nNO ANSWER\r\n"}},
         true,
         {"\nPress enter key to receive fax! (Use 'q' to abort)", "\n\nReceiving Fax\n", "Unknown error. Hang up.\n",
          "Modem hangs up\n"},
         {},
         {"ATA", "ATH0"},
         {}},
        {"connection time out",
         "OK",
         "0,1",
         nullptr,
         {},
         true,
         {"Modem Connection time out. Hang up.\n", "Modem hangs up\n"},
         {},
         {"ATA"},
         {}},
        {"a RING ahead of the class list",
         "OK",
         "RING\r\n\r\n0,1",
         nullptr,
         {},
         true,
         {"Class 1 fax/modem detected OK\n", "Modem Connection time out. Hang up.\n"},
         {"Not a Class"},
         {"AT+FCLASS=1", "ATA"},
         {}},
        {"q at the prompt",
         "OK",
         "1",
         "q",
         {},
         true,
         {"(Use 'q' to abort)\r\n", "Modem hangs up\n", "OK\n"},
         {"Receiving Fax"},
         {"ATH0", "AT+FCLASS=0"},
         {"ATA"}},
        {"Class 2 only",
         "OK",
         "0,2",
         nullptr,
         {},
         true,
         {"Class 2 fax/modem detected OK\nSorry. Class 2 fax receive not yet implemented.\n", "Modem hangs up\n"},
         {"Proceed to hang up"},
         {"ATH0", "AT+FCLASS=0"},
         {"AT+FCLASS=1", "ATA"}},
        {"no fax class",
         "OK",
         "0",
         nullptr,
         {},
         true,
         {"Not a Class 1 or 2 fax/modem. Can not receive fax\nOK\n"},
         {"hang"},
         {},
         {"ATH0", "AT+FCLASS=0", "AT+FCLASS=1"}},
        {"init fails, then the forced hang-up fails",
         "ERROR",
         "1",
         nullptr,
         {},
         false,
         {"Can't Initialize! Error 3\n",
          "Modem not hang up properly in 3 Seconds\nTry to force Modem hangup.\nModem fails to hang up\n", "OK\n"},
         {"Initialization OK"},
         {"ATH0", "AT+FCLASS=0"},
         {"AT+FCLASS=?"}},
    };
    // Each row builds its own ScriptedModem, so no scripted reply or sent byte carries over to the
    // next row.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::ScriptedModem modem;
        // Replies are registered in the order bring-up sends the commands: reset, echo and verbose
        // setup, the init string, then the setup again.
        modem.on("ATZ", ok);
        modem.on("ATE0V1", ok);
        // The init string's reply is wrapped in CR LF like a real result line, so the "ERROR" row
        // makes initialization fail with "Can't Initialize! Error 3".
        modem.on("AT&F", std::string("\r\n") + row.init_reply + "\r\n");
        modem.on("ATE0V1", ok);
        // The class list comes before the OK; the "RING\r\n\r\n0,1" row checks that an unsolicited
        // RING ahead of it does not hide Class 1.
        modem.on("AT+FCLASS=?", std::string("\r\n") + row.classes + "\r\n" + ok);
        modem.on("AT+FCLASS=1", ok);
        // The same AT+FRM=? list serves every row.
        modem.on("AT+FRM=?", "\r\n24,48,72,73,74,96,97,98,121,122,145,146\r\n" + ok);
        // Scripting ATA only when the row has an answer is what produces the connection time-out
        // in the rows that leave it empty.
        if (!row.answer.empty()) modem.on("ATA", row.answer);
        if (row.hang_up_ok) modem.on("ATH0", ok);
        FaxConfig cfg = config_defaults(receive_config);
        // The init string is set to match the "AT&F" entry scripted above, so its reply is the
        // row's init_reply.
        std::strcpy(cfg.init_string, "AT&F\r");
        ReceiveRun run;
        // A null keys field selects no_delay, the -n run with no prompt; otherwise the prompt
        // waits for the scripted keys.
        run.no_delay = row.keys == nullptr ? 1 : 0;
        // An empty key script is passed when there is no prompt, so no key is left over from an
        // earlier row.
        console_script_keys(row.keys != nullptr ? row.keys : "");
        ReceiveBlocks blocks;
        testing::internal::CaptureStdout();
        // receive_mode returns false in every row, because no row gets as far as a received page.
        EXPECT_FALSE(receive_mode(run, cfg, blocks));
        const std::string out = testing::internal::GetCapturedStdout();
        // The ordered search moves at past each match, so the printed texts must appear in the
        // listed order; a missed text leaves at unchanged, so the texts after it are still
        // checked.
        std::size_t at = 0;
        for (const auto& text : row.printed) {
            const std::size_t found = out.find(text, at);
            EXPECT_NE(found, std::string::npos) << text << "\n--- in:\n" << out;
            if (found != std::string::npos) at = found + text.size();
        }
        for (const auto& text : row.not_printed) EXPECT_EQ(out.find(text), std::string::npos) << text;
        const std::string& sent = modem.sent();
        // Matching with the trailing CR counts only whole commands, so a command that is a prefix
        // of a longer one, such as AT+FCLASS=1 inside AT+FCLASS=1x, is not taken as sent.
        for (const auto& c : row.commands) EXPECT_NE(sent.find(c + "\r"), std::string::npos) << c;
        for (const auto& c : row.not_sent) EXPECT_EQ(sent.find(c + "\r"), std::string::npos) << c;
        // No row receives a page, so the page count stays at zero.
        EXPECT_EQ(run.last_page, 0);
    }
}

// A port that is missing or held by another program: its one line, and the
// run ends (status 255) without a byte to the device.
TEST(ReceiveFlow, PortThatCannotBeOpenedEndsAtOnce) {
    // Each message is the open failure the scripted modem reports; receive_mode must print it
    // unchanged on one line.
    for (const char* error : {"Cannot open the modem device /dev/ttyNOPE: No such file or directory",
                              "The modem device /dev/ttyS1 is in use by process 42 (kivosend)"}) {
        test::ScriptedModem modem;
        modem.fail_open(error);
        FaxConfig cfg = config_defaults(receive_config);
        ReceiveRun run;
        run.no_delay = 1;
        ReceiveBlocks blocks;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(receive_mode(run, cfg, blocks));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(error) + "\n");
        EXPECT_TRUE(modem.sent().empty());
        // The virtual clock stays under 146, so failing to open does not wait on any timeout.
        EXPECT_LT(modem.now(), 146u);
    }
}

// A stop request or the device unplugged while the modem answers: the 50 s
// wait for the connection ends at once; a stop still hangs up and
// releases the modem, an unplugged device cannot.
TEST(ReceiveFlow, StopOrUnpluggedDeviceWhileAnsweringEndsTheCallAtOnce) {
    const struct {
        int sig;  // 0: the device is unplugged
        const char* printed;
        bool hangs_up;
    } rows[] = {{SIGINT, "\nInterrupted by SIGINT: ending the call\n", true},
                {SIGHUP, "\nInterrupted by SIGHUP: ending the call\n", true},
                {0, "\nThe modem device /dev/ttyS1 is gone\n", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.printed);
        test::ScriptedModem modem;
        for (const char* command : {"ATZ", "ATE0V1", "AT&F", "ATE0V1"}) modem.on(command, ok);
        modem.on("AT+FCLASS=?", "\r\n0,1\r\n" + ok);
        modem.on("AT+FCLASS=1", ok);
        modem.on("AT+FRM=?", "\r\n24,48,72,96\r\n" + ok);
        // The callback runs when ATA is sent, so the stop or the unplug lands inside the wait for
        // the connection.
        modem.at_command("ATA", [&modem, &row] {
            if (row.sig != 0)
                stop_signal_simulate(row.sig);
            else
                modem.unplug();
        });
        modem.on("ATH0", ok);
        FaxConfig cfg = config_defaults(receive_config);
        std::strcpy(cfg.init_string, "AT&F\r");
        ReceiveRun run;
        run.no_delay = 1;
        ReceiveBlocks blocks;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(receive_mode(run, cfg, blocks));
        const std::string out = testing::internal::GetCapturedStdout();
        // The simulated signal is cleared after each row, so it does not end the next row's call
        // or a later test.
        stop_signal_clear();
        EXPECT_NE(out.find(row.printed), std::string::npos) << out;
        // None of the time-out, unknown-error or normal hang-up messages may appear, since the
        // wait must end by the stop or the unplug alone.
        for (const char* text : {"time out", "Unknown error", "Proceed to hang up"})
            EXPECT_EQ(out.find(text), std::string::npos) << text << " in\n" << out;
        const std::string& sent = modem.sent();
        // ATH0 and AT+FCLASS=0 are sent exactly when the row hangs up; after an unplug, neither
        // reaches the device.
        EXPECT_EQ(sent.find("ATH0\r") != std::string::npos, row.hangs_up);
        EXPECT_EQ(sent.find("AT+FCLASS=0\r") != std::string::npos, row.hangs_up);
        if (row.hangs_up) {
            EXPECT_NE(out.find("Modem hangs up\n"), std::string::npos) << out;
        }
        // The clock bound checks that the call ended well before the full wait for the connection
        // could run out.
        EXPECT_LT(modem.now(), 6u * 146u);
    }
}

// Two empty raw page files exist, but unwritten_page marks page 2 as not stored, so decode_pages
// decodes page 1, never reads the older temp002.fxr, and returns 0.
TEST(ReceiveFlow, PageThatCouldNotBeStoredEndsTheDecodingWithStatusZero) {
    // An older raw page file of that name is not decoded as the call's page.
    test::TempDir dir;
    for (const char* name : {"temp001.fxr", "temp002.fxr"}) {
        std::FILE* f = std::fopen((dir.path() + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    ReceiveRun run;
    run.dir_part = dir.path();
    run.base_name = "temp";
    run.raw_ext = "fxr";
    // last_page 2 with unwritten_page 2: the call counted two pages, but the second could not be
    // stored.
    run.last_page = 2;
    run.unwritten_page = 2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(decode_pages(run), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Decoding page 1 ... "), std::string::npos);
    EXPECT_EQ(out.find("Decoding page 2"), std::string::npos);
}

TEST(ReceiveFlow, PageWhoseOutputCouldNotBeWrittenCountsAsNotDecoded) {
    // After a call, a page whose image could not be made (its name taken,
    // a write the system refuses as on a full disk) ends the run as a
    // missing raw page does, with status 0; the other pages are decoded,
    // and a failed write says why.
    const auto page = test::read_file(KIVO_SOURCE_DIR "/tests/fixtures/send/cp437-standard.fax");
    ASSERT_FALSE(page.empty());
    const struct {
        const char* name;
        bool tiff;
        const char* blocked;     // a directory made at this output name
        rlim_t file_size_limit;  // 0: none
        std::vector<std::string> printed;
        int status;
    } rows[] = {
        {"every page written", true, nullptr, 0, {"Written to", "temp002.tif"}, 2},
        {"image name taken", false, "temp001.pcx", 0, {"Can not create", "Written to", "temp002.pcx"}, 0},
        {"TIFF name taken", true, "temp002.tif", 0, {"Can not write", "temp002.tif: Is a directory"}, 0},
        {"file size limit",
         true,
         nullptr,
         2048,
         {"Can not write", "temp001.pcx: File too large", "temp002.tif: File too large"},
         0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        for (const char* name : {"temp001.fxr", "temp002.fxr"}) {
            std::FILE* f = std::fopen((dir.path() + name).c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(page.data(), 1, page.size(), f);
            std::fclose(f);
        }
        // A directory at the output name makes creating or writing that image fail, while the
        // other page is still decoded.
        if (row.blocked != nullptr) std::filesystem::create_directory(dir.path() + row.blocked);
        ReceiveRun run;
        run.dir_part = dir.path();
        run.base_name = "temp";
        run.raw_ext = "fxr";
        run.last_page = 2;
        run.tiff = row.tiff;
        // With SIGXFSZ ignored, a write past the file size limit fails with EFBIG ("File too
        // large") instead of killing the test process.
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit old_limit{};
        // The old limit is saved so it can be restored right after decode_pages, before the
        // captured output is read and before the next row.
        getrlimit(RLIMIT_FSIZE, &old_limit);
        testing::internal::CaptureStdout();
        // The limit is lowered only for the row that sets one; 2048 bytes is too small for either
        // page's image.
        if (row.file_size_limit != 0) {
            rlimit small = old_limit;
            small.rlim_cur = row.file_size_limit;
            setrlimit(RLIMIT_FSIZE, &small);
        }
        const int status = decode_pages(run);
        setrlimit(RLIMIT_FSIZE, &old_limit);
        std::signal(SIGXFSZ, old_handler);
        const std::string out = testing::internal::GetCapturedStdout();
        // Status is 2, the last page, when every page is written, and 0 when any page's output
        // fails.
        EXPECT_EQ(status, row.status) << out;
        std::size_t at = 0;
        // The same ordered search as in the first test: the texts must appear in the listed order.
        for (const auto& text : row.printed) {
            const std::size_t found = out.find(text, at);
            EXPECT_NE(found, std::string::npos) << text << "\n--- in:\n" << out;
            if (found != std::string::npos) at = found + text.size();
        }
    }
}

}  // namespace
}  // namespace kivo
