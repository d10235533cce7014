// kivosend's console routines and the identity its flow builds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "modem/serial.h"
#include "modem/timer.h"
#include "platform/console.h"
#include "platform/files.h"
#include "send/send_console.h"
#include "send/flow.h"
#include "settings/config.h"
#include "support/scripted_modem.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

// Scripts the typed bytes as terminal input and collects every key up to the end marker, so each
// case sees only the codes its own bytes produce.
std::vector<int> keys_from_terminal(const std::string& typed) {
    console_script_terminal(typed);
    std::vector<int> keys;
    for (int k = console_read_key(); k != key_end_of_input; k = console_read_key()) keys.push_back(k);
    return keys;
}

// Each row pairs typed bytes with the codes read back: plain characters come as themselves, named
// keys as a 0 followed by a second code.
TEST(ConsoleKeys, TerminalSequencesBecomeDosCodes) {
    const struct {
        const char* typed;
        std::vector<int> keys;
    } cases[] = {
        {"a\r", {'a', '\r'}},
        {"\x1b[A\x1b[B\x1b[C\x1b[D", {0, 72, 0, 80, 0, 77, 0, 75}},
        {"\x1bOH\x1b[F\x1b[1~\x1b[4~", {0, 71, 0, 79, 0, 71, 0, 79}},
        {"\x1b[3~\x1b[2~\x1b[5~\x1b[6~", {0, 83, 0, 82, 0, 73, 0, 81}},
        {"\x1bOP\x1bOS\x1b[15~\x1b[21~", {0, 59, 0, 62, 0, 63, 0, 68}},
        {"\x1bq\x1bs\x1bM", {0, 16, 0, 31, 0, 50}},  // Alt+letter
        {"\x1b[1;5A", {0, 72}},                      // modifiers are not told apart
        {"\x1b[99~x", {'x'}},                        // unknown sequences are skipped
        {"\x7f", {8}},                               // Backspace
        {"\x1b", {27}},                              // Escape alone
    };
    for (const auto& c : cases) EXPECT_EQ(keys_from_terminal(c.typed), c.keys) << c.typed;
    // Clears the scripted input so no later test reads leftover keys.
    console_script_keys("");
}

TEST(Console, BlockDotsLeaveTheCursorOnTheFirstDot) {
    std::string screen;
    console_capture_output(&screen);
    // Zero dots write nothing at all, not even the escape sequences that surround the five dots
    // below.
    show_block_dots(0);
    EXPECT_EQ(screen, "");
    show_block_dots(5);
    EXPECT_EQ(screen,
              "\x1b"
              "7....."
              "\x1b"
              "8");
    // nullptr ends the capture so console output goes back to the terminal.
    console_capture_output(nullptr);
}

TEST(Console, NewlineComesAfterBufferedOutput) {
    test::TempDir dir;
    const std::string path = dir.path() + "out";
    // Flushing first keeps output already pending in the runner out of the file.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    dup2(fileno(f), STDOUT_FILENO);
    // Fully buffered, so "Press enter" is still unwritten when print_newline runs; the expected
    // text shows the newline lands after it, as "\r\n".
    std::setvbuf(stdout, nullptr, _IOFBF, 4096);
    std::printf("Press enter");  // still in the buffer
    print_newline();
    std::printf("next");
    std::fflush(stdout);
    // Restores the original stdout and line buffering so later tests print to the terminal again.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::fclose(f);
    std::setvbuf(stdout, nullptr, _IOLBF, 4096);
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "Press enter\r\nnext");
}

TEST(Console, EndBeforeTheModemPhaseOnlyRestoresTheDirectory) {
    test::TempDir start;
    test::TempDir other;
    std::string start_dir = start.path();
    // Drops the last character of path() so the name compares equal with what
    // get_working_directory gives back.
    start_dir.pop_back();
    SendRun run;
    run.saved_cwd = start_dir;
    ASSERT_TRUE(change_directory(other.path()));
    // With no modem phase begun, end_program returns 255 and changes back to saved_cwd.
    EXPECT_EQ(end_program(run), 255);
    std::string cwd;
    get_working_directory(cwd);
    EXPECT_EQ(cwd, start_dir);
}

TEST(Console, EndAfterTheModemPhaseClosesThePort) {
    test::TempDir start;
    std::string start_dir = start.path();
    start_dir.pop_back();
    test::ScriptedModem modem;
    SendRun run;
    serial_select_port(run.modem.port, 2, 3, 6);
    ASSERT_EQ(serial_open(run.modem.port), 1);
    run.saved_cwd = start_dir;
    // end_program returns the exit status set here, 6, after closing the open port and changing
    // back to the start folder.
    run.exit_status = 6;
    EXPECT_EQ(end_program(run), 6);
    EXPECT_FALSE(serial_is_open(run.modem.port));
    std::string cwd;
    get_working_directory(cwd);
    EXPECT_EQ(cwd, start_dir);
}

TEST(SendFlow, CallIdentity) {
    FaxConfig config = config_defaults(send_config);
    std::snprintf(config.phone_number, sizeof config.phone_number, "%s", "+1 555 0100");
    // "+1 555 0100" is 11 characters, padded with 9 spaces to 20; the dial command is "ATDT" plus
    // the number and a carriage return, and "ATDP" once pulse_dial is set.
    CallIdentity id = build_call_identity(config, "0049,30-123");
    EXPECT_EQ(id.local_id, "+1 555 0100         ");
    EXPECT_EQ(id.dial_command, "ATDT0049,30-123\r");
    config.pulse_dial = 1;
    id = build_call_identity(config, "0049,30-123");
    EXPECT_EQ(id.dial_command, "ATDP0049,30-123\r");
}

TEST(SendFlow, StartPromptWaitsForEnterAndQuitsOnQ) {
    std::string screen;
    console_capture_output(&screen);
    // a, b, space and Escape are passed over until Enter, so the prompt returns true; the prompt
    // text goes to stdout, and only "\r\n" goes to the console.
    console_script_keys("ab \x1b\r");
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(wait_for_start_key());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nPress enter key to start fax! (Use 'q' to abort)");
    EXPECT_EQ(screen, "\r\n");
    // x is passed over and the capital Q quits, so false comes back before Enter is read.
    console_script_keys("xQ\r");
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(wait_for_start_key());
    ::testing::internal::GetCapturedStdout();
    console_capture_output(nullptr);
    console_script_keys("");
}

}  // namespace
}  // namespace kivo
