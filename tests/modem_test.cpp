// The command writer, reply matcher and line reader of the three programs,
// against the scripted modem.
#include "modem/modem.h"

#include <gtest/gtest.h>

#include <string>

#include "modem/serial.h"
#include "modem/timer.h"
#include "platform/console.h"
#include "support/scripted_modem.h"

namespace kivo {
namespace {

class Modem : public ::testing::Test {
protected:
    void start(Program program) {
        modem_set_program(program);
        serial_select_port(2, 3, 6);
        timer_install();
        ASSERT_EQ(serial_open(), 1);
    }
    void TearDown() override {
        serial_close();
        console_script_keys("");
        modem_set_program(Program::send);
    }
    std::string rest_of_ring() {
        std::string out;
        for (int c = serial_get_byte(); c < 256; c = serial_get_byte()) out.push_back(static_cast<char>(c));
        return out;
    }
    test::ScriptedModem modem;
};

TEST_F(Modem, ConnectMatchesAtItsLastLetterAndLeavesTheRest) {
    start(Program::send);
    modem.send("\r\nCONNECT 9600\r\n", 20);
    EXPECT_EQ(modem_wait_reply(7, "CONNECT", 500), reply_connect);
    EXPECT_EQ(rest_of_ring(), " 9600\r\n");
}

TEST_F(Modem, ReplyTablesPerProgram) {
    const struct {
        Program program;
        std::int16_t fax_class;
        const char* own;
        const char* line;
        int code;
    } cases[] = {
        {Program::send, 1, "OK", "OK", reply_ok},  // fixed entries come before the own text
        {Program::send, 1, "CONNECT", "CONNECT", reply_connect},
        {Program::send, 1, "OK", "ERROR", reply_error},
        {Program::send, 1, "OK", "NO CARRIER", reply_no_carrier},
        {Program::send, 1, "OK", "NO DIALTONE", reply_dialtone},
        {Program::send, 1, "OK", "BUSY", reply_busy},
        {Program::send, 1, "OK", "RINGING", reply_ringing},
        {Program::send, 1, "OK", "NO ANSWER", reply_answer},
        {Program::send, 1, "+FCON", "+FCON", reply_custom},
        {Program::send, 1, "OK", "+FHNG:0", reply_timeout},
        {Program::send, 2, "OK", "+FHNG:0", 13},
        {Program::send, 2, "+FHNG:", "+FHNG:0", reply_custom},
        {Program::send, 2, "OK", "+FDIS:0,3", 10},
        {Program::receive, 1, "+FCON", "RING", reply_timeout},  // a ring never ends the wait
        {Program::receive, 1, "+FCON", "NO DIALTONE", reply_dialtone},
        {Program::receive, 1, "+FCON", "DIALTONE", reply_timeout},
        {Program::receive, 1, "+FCON", "NO ANSWER", reply_answer},
        {Program::receive, 2, "OK", "+FTSI:", 11},
        {Program::setup, 1, "OK", "RING", reply_ringing},
        {Program::setup, 2, "OK", "+FHNG:", reply_timeout},  // kivocfg never looks for them
    };
    for (const auto& c : cases) {
        start(c.program);
        fax_class = c.fax_class;
        modem.send(std::string("\r\n") + c.line + "\r\n", 5);
        EXPECT_EQ(modem_wait_reply(static_cast<int>(std::string(c.own).size()), c.own, 100), c.code)
            << c.line << " waiting for " << c.own;
        serial_close();
    }
}

TEST_F(Modem, ReplySplitAcrossTwoWaits) {
    start(Program::send);
    modem.send("CONNE", 2);
    EXPECT_EQ(modem_wait_reply(7, "CONNECT", 50), reply_timeout);
    modem.send("CT", 2);
    EXPECT_EQ(modem_wait_reply(7, "CONNECT", 50), reply_connect);
}

TEST_F(Modem, ControlCharactersLeaveTheRingUnchanged) {
    start(Program::send);
    modem.send("AB", 1);
    modem_wait_reply(2, "OK", 10);
    std::uint8_t before[reply_ring_size];
    std::copy(std::begin(reply_ring), std::end(reply_ring), before);
    modem.send("\r\n\r\n", 1);
    EXPECT_EQ(modem_wait_reply(2, "OK", 10), reply_timeout);
    EXPECT_TRUE(std::equal(std::begin(reply_ring), std::end(reply_ring), before));
    EXPECT_EQ(serial_get_byte(), 256);  // but they were read
}

TEST_F(Modem, TimeOutIsMeasuredFromTheCall) {
    start(Program::send);
    const std::uint64_t t0 = modem.now();
    EXPECT_EQ(modem_wait_reply(2, "OK", 300), reply_timeout);
    EXPECT_EQ(modem.now() - t0, 300u);
}

TEST_F(Modem, KivorecForgetsTheNewestCharacterBeforeWaiting) {
    for (Program p : {Program::send, Program::receive}) {
        start(p);
        modem.send("O", 1);
        EXPECT_EQ(modem_wait_reply(2, "OK", 10), reply_timeout);
        modem.send("K", 1);
        EXPECT_EQ(modem_wait_reply(2, "OK", 10), p == Program::send ? reply_ok : reply_timeout);
        serial_close();
    }
}

TEST_F(Modem, EscapeEndsTheWaitOnlyWhileDialling) {
    start(Program::send);
    console_script_keys(std::string("x\0\x3b\x1b", 4));  // a letter, F1, Escape
    modem.send("OK", 50);
    abort_enabled = 0;
    EXPECT_EQ(modem_wait_reply(2, "OK", 200), reply_ok);  // keys swallowed

    console_script_keys(std::string("\x1b", 1));
    abort_enabled = 1;
    modem.send("OK", 50);
    EXPECT_EQ(modem_wait_reply(2, "OK", 200), reply_escape);

    start(Program::receive);  // kivorec reads no keys
    console_script_keys(std::string("\x1b", 1));
    abort_enabled = 1;
    modem.send("OK", 5);
    EXPECT_EQ(modem_wait_reply(2, "OK", 200), reply_ok);
    EXPECT_TRUE(console_key_ready());
}

TEST_F(Modem, ReadLine) {
    start(Program::send);
    char buf[30];
    modem.send("\r\n3,24,48,72,96\r\nOK\r\n", 3);
    EXPECT_EQ(modem_read_line(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "3,24,48,72,96");
    EXPECT_EQ(modem_wait_reply(2, "OK", 100), reply_ok);

    modem.send("\n(0-2),(0-5),(0-2),(0-2),(0),(0),(0),(0-7)\r\nOK\r\n", 3);
    char small[10];
    EXPECT_EQ(modem_read_line(small, sizeof small), 1);
    EXPECT_STREQ(small, "(0-2),(0-");  // cut; the rest of the line is read and dropped
    EXPECT_EQ(rest_of_ring(), "\nOK\r\n");

    const std::uint64_t t0 = modem.now();
    EXPECT_EQ(modem_read_line(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_NEAR(static_cast<double>(modem.now() - t0), 401.0, 1.0);  // about 2.75 s

    modem.send("+FCSI: 123", 10);  // no line end: the budget still ends it
    EXPECT_EQ(modem_read_line(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "+FCSI: 123");
}

TEST(RemoteText, ControlBytesAreNeverPrintedRaw) {
    EXPECT_EQ(printable_remote_text(std::string("+49 30\x1b[2J\x07\x9b\xff 1\0", 16)), "+49 30?[2J??? 1?");
}

TEST_F(Modem, SendCommandWritesTheTextAsGiven) {
    start(Program::send);
    EXPECT_EQ(modem_send_command("ATE0V1\r"), 1);
    serial_poll();
    EXPECT_EQ(modem.take_sent(), "ATE0V1\r");
}

TEST_F(Modem, StuckTransmitterGivesUpAfter500TicksAndMarksF) {
    for (Program p : {Program::send, Program::receive}) {
        start(p);
        modem.set_accepting(false);
        ::testing::internal::CaptureStdout();
        const std::uint64_t t0 = modem.now();
        EXPECT_EQ(modem_send_command("ATZ\r"), 0);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NEAR(static_cast<double>(modem.now() - t0), 500.0, 2.0);
        if (p == Program::send) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(out.find_first_not_of('F'), std::string::npos) << out;
            EXPECT_GT(out.size(), 100u);
        }
        modem.set_accepting(true);
        serial_close();
    }
}

TEST_F(Modem, KivocfgWantsTheEcho) {
    start(Program::setup);
    modem.on("ATZ0", "ATZ0\r\r\nOK\r\n", 10);
    EXPECT_EQ(modem_send_command("ATZ0\r"), 1);
    EXPECT_EQ(modem_wait_reply(2, "OK", 400), reply_ok);

    const std::uint64_t t0 = modem.now();
    EXPECT_EQ(modem_send_command("ATX4\r"), 0);  // nobody echoes
    EXPECT_EQ(modem.now() - t0, 72u);

    // The bare "\r" after a typed init string: its echo check (length 0)
    // ends at the first printable character, the O of OK, which stays in
    // the ring for the wait that follows.
    modem.on("AT&F", std::vector<test::ScriptedModem::Chunk>{{5, "\r\nOK\r\n"}});
    for (char c : std::string("AT&F")) serial_send_byte(static_cast<std::uint8_t>(c));
    EXPECT_EQ(modem_send_command("\r"), 1);
    EXPECT_EQ(modem_wait_reply(2, "OK", 400), reply_ok);
}

}  // namespace
}  // namespace kivo
