// The command writer, reply matcher and line reader of the three programs,
// against the scripted modem.
#include "modem/modem.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "modem/serial.h"
#include "modem/timer.h"
#include "platform/console.h"
#include "support/scripted_modem.h"

namespace kivo {
namespace {

class Modem : public ::testing::Test {
protected:
    void start(const ModemPolicy& policy) {
        m = std::make_unique<ModemSession>(policy);
        serial_select_port(m->port, 2, 3, 6);
        ASSERT_EQ(serial_open(m->port), 1);
    }
    void TearDown() override {
        m.reset();
        console_script_keys("");
    }
    std::string rest_of_ring() {
        std::string out;
        for (int c = serial_get_byte(m->port); c < 256; c = serial_get_byte(m->port))
            out.push_back(static_cast<char>(c));
        return out;
    }
    test::ScriptedModem modem;
    std::unique_ptr<ModemSession> m;
};

TEST_F(Modem, ConnectMatchesAtItsLastLetterAndLeavesTheRest) {
    start(send_modem_policy);
    modem.send("\r\nCONNECT 9600\r\n", 20);
    EXPECT_EQ(modem_wait_reply(*m, 7, "CONNECT", 500), reply_connect);
    EXPECT_EQ(rest_of_ring(), " 9600\r\n");
}

TEST_F(Modem, ReplyTablesPerProgram) {
    const struct {
        const ModemPolicy& policy;
        std::int16_t fax_class;
        const char* own;
        const char* line;
        int code;
    } cases[] = {
        {send_modem_policy, 1, "OK", "OK", reply_ok},  // fixed entries come before the own text
        {send_modem_policy, 1, "CONNECT", "CONNECT", reply_connect},
        {send_modem_policy, 1, "OK", "ERROR", reply_error},
        {send_modem_policy, 1, "OK", "NO CARRIER", reply_no_carrier},
        {send_modem_policy, 1, "OK", "NO DIALTONE", reply_dialtone},
        {send_modem_policy, 1, "OK", "BUSY", reply_busy},
        {send_modem_policy, 1, "OK", "RINGING", reply_ringing},
        {send_modem_policy, 1, "OK", "NO ANSWER", reply_answer},
        {send_modem_policy, 1, "+FCON", "+FCON", reply_custom},
        {send_modem_policy, 1, "OK", "+FHNG:0", reply_timeout},
        {send_modem_policy, 2, "OK", "+FHNG:0", 13},
        {send_modem_policy, 2, "+FHNG:", "+FHNG:0", reply_custom},
        {send_modem_policy, 2, "OK", "+FDIS:0,3", 10},
        {receive_modem_policy, 1, "+FCON", "RING", reply_timeout},  // a ring never ends the wait
        {receive_modem_policy, 1, "+FCON", "NO DIALTONE", reply_dialtone},
        {receive_modem_policy, 1, "+FCON", "DIALTONE", reply_timeout},
        {receive_modem_policy, 1, "+FCON", "NO ANSWER", reply_answer},
        {receive_modem_policy, 2, "OK", "+FTSI:", 11},
        {setup_modem_policy, 1, "OK", "RING", reply_ringing},
        {setup_modem_policy, 2, "OK", "+FHNG:", reply_timeout},  // kivocfg never looks for them
    };
    for (const auto& c : cases) {
        start(c.policy);
        m->fax_class = c.fax_class;
        modem.send(std::string("\r\n") + c.line + "\r\n", 5);
        EXPECT_EQ(modem_wait_reply(*m, static_cast<int>(std::string(c.own).size()), c.own, 100), c.code)
            << c.line << " waiting for " << c.own;
        serial_close(m->port);
    }
}

TEST_F(Modem, ReplySplitAcrossTwoWaits) {
    start(send_modem_policy);
    modem.send("CONNE", 2);
    EXPECT_EQ(modem_wait_reply(*m, 7, "CONNECT", 50), reply_timeout);
    modem.send("CT", 2);
    EXPECT_EQ(modem_wait_reply(*m, 7, "CONNECT", 50), reply_connect);
}

TEST_F(Modem, ControlCharactersLeaveTheRingUnchanged) {
    start(send_modem_policy);
    modem.send("AB", 1);
    modem_wait_reply(*m, 2, "OK", 10);
    std::uint8_t before[reply_ring_size];
    std::copy(m->reply_ring.begin(), m->reply_ring.end(), before);
    modem.send("\r\n\r\n", 1);
    EXPECT_EQ(modem_wait_reply(*m, 2, "OK", 10), reply_timeout);
    EXPECT_TRUE(std::equal(m->reply_ring.begin(), m->reply_ring.end(), before));
    EXPECT_EQ(serial_get_byte(m->port), 256);  // but they were read
}

TEST_F(Modem, TimeOutIsMeasuredFromTheCall) {
    start(send_modem_policy);
    const std::uint64_t t0 = modem.now();
    EXPECT_EQ(modem_wait_reply(*m, 2, "OK", 300), reply_timeout);
    EXPECT_EQ(modem.now() - t0, 300u);
}

TEST_F(Modem, KivorecForgetsTheNewestCharacterBeforeWaiting) {
    for (const ModemPolicy* p : {&send_modem_policy, &receive_modem_policy}) {
        start(*p);
        modem.send("O", 1);
        EXPECT_EQ(modem_wait_reply(*m, 2, "OK", 10), reply_timeout);
        modem.send("K", 1);
        EXPECT_EQ(modem_wait_reply(*m, 2, "OK", 10), p == &send_modem_policy ? reply_ok : reply_timeout);
        serial_close(m->port);
    }
}

TEST_F(Modem, EscapeEndsTheWaitOnlyWhileDialling) {
    start(send_modem_policy);
    console_script_keys(std::string("x\0\x3b\x1b", 4));  // a letter, F1, Escape
    modem.send("OK", 50);
    m->abort_enabled = false;
    EXPECT_EQ(modem_wait_reply(*m, 2, "OK", 200), reply_ok);  // keys swallowed

    console_script_keys(std::string("\x1b", 1));
    m->abort_enabled = true;
    modem.send("OK", 50);
    EXPECT_EQ(modem_wait_reply(*m, 2, "OK", 200), reply_escape);

    start(receive_modem_policy);  // kivorec reads no keys
    console_script_keys(std::string("\x1b", 1));
    m->abort_enabled = true;
    modem.send("OK", 5);
    EXPECT_EQ(modem_wait_reply(*m, 2, "OK", 200), reply_ok);
    EXPECT_TRUE(console_key_ready());
}

// Standard input replaced, for one test, by a pseudo-terminal the test
// types on (the program sees a terminal, in raw mode) or by a pipe.
class Keyboard {
public:
    explicit Keyboard(bool terminal) : saved_(::dup(STDIN_FILENO)) {
        int ours = -1;
        if (terminal) {
            writer_ = ::posix_openpt(O_RDWR | O_NOCTTY);
            ::grantpt(writer_);
            ::unlockpt(writer_);
            ours = ::open(::ptsname(writer_), O_RDWR | O_NOCTTY);
        } else {
            int fds[2] = {-1, -1};
            EXPECT_EQ(::pipe(fds), 0);
            ours = fds[0];
            writer_ = fds[1];
        }
        ::dup2(ours, STDIN_FILENO);
        ::close(ours);
        console_use_stdin();
    }
    ~Keyboard() {
        console_use_stdin();  // the test terminal's modes back
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
        close_writer();
        console_script_keys("");
    }
    void type(const std::string& bytes) {
        EXPECT_EQ(::write(writer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The end of input: no more keys can come.
    void close_writer() {
        if (writer_ >= 0) ::close(writer_);
        writer_ = -1;
    }

private:
    int saved_;
    int writer_ = -1;
};

// While dialling, the keyboard is watched for Escape. Whatever else is
// typed, or the end of input, must never hold a wait: a NUL byte
// (Ctrl-@ or Ctrl-Space) has no second half, a terminal sequence may stop
// after its ESC [, and input at its end is read as nothing more.
TEST_F(Modem, NoKeyboardInputBlocksAWait) {
    const struct {
        const char* name;
        bool terminal;
        std::string typed;
        bool ended;  // the writer closed: the input is at its end
        int reply;
    } rows[] = {
        {"NUL on a terminal", true, std::string(1, '\0'), false, reply_ok},
        {"lone ESC [ on a terminal", true, "\x1b[", false, reply_ok},
        {"NUL from a pipe", false, std::string(1, '\0'), false, reply_ok},
        {"input at its end", false, "", true, reply_ok},
        {"terminal gone", true, "", true, reply_ok},
        {"Escape still ends the dial", true, "\x1b", false, reply_escape},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        start(send_modem_policy);
        m->abort_enabled = true;
        Keyboard keyboard(row.terminal);
        keyboard.type(row.typed);
        if (row.ended) keyboard.close_writer();
        modem.send("\r\nOK\r\n", 100);
        ::alarm(10);  // a wait that blocks ends the test program here
        EXPECT_EQ(modem_wait_reply(*m, 2, "OK", 200), row.reply);
        ::alarm(0);
    }
}

TEST_F(Modem, ReadLine) {
    start(send_modem_policy);
    char buf[30];
    modem.send("\r\n3,24,48,72,96\r\nOK\r\n", 3);
    EXPECT_EQ(modem_read_line(*m, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "3,24,48,72,96");
    EXPECT_EQ(modem_wait_reply(*m, 2, "OK", 100), reply_ok);

    modem.send("\n(0-2),(0-5),(0-2),(0-2),(0),(0),(0),(0-7)\r\nOK\r\n", 3);
    char small[10];
    EXPECT_EQ(modem_read_line(*m, small, sizeof small), 1);
    EXPECT_STREQ(small, "(0-2),(0-");  // cut; the rest of the line is read and dropped
    EXPECT_EQ(rest_of_ring(), "\nOK\r\n");

    const std::uint64_t t0 = modem.now();
    EXPECT_EQ(modem_read_line(*m, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_NEAR(static_cast<double>(modem.now() - t0), 401.0, 1.0);  // about 2.75 s

    modem.send("+FCSI: 123", 10);  // no line end: the budget still ends it
    EXPECT_EQ(modem_read_line(*m, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "+FCSI: 123");
}

TEST(RemoteText, ControlBytesAreNeverPrintedRaw) {
    EXPECT_EQ(printable_remote_text(std::string("+49 30\x1b[2J\x07\x9b\xff 1\0", 16)), "+49 30?[2J??? 1?");
}

TEST_F(Modem, SendCommandWritesTheTextAsGiven) {
    start(send_modem_policy);
    EXPECT_EQ(modem_send_command(*m, "ATE0V1\r"), 1);
    serial_poll(m->port);
    EXPECT_EQ(modem.take_sent(), "ATE0V1\r");
}

TEST_F(Modem, StuckTransmitterGivesUpAfter500TicksAndMarksFOncePerCommand) {
    for (const ModemPolicy* p : {&send_modem_policy, &receive_modem_policy}) {
        start(*p);
        modem.set_accepting(false);
        ::testing::internal::CaptureStdout();
        const std::uint64_t t0 = modem.now();
        EXPECT_EQ(modem_send_command(*m, "ATZ\r"), 0);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NEAR(static_cast<double>(modem.now() - t0), 500.0, 2.0);
        if (p == &send_modem_policy) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(out, "F");
        }
        modem.set_accepting(true);
        serial_close(m->port);
    }
}

TEST_F(Modem, KivocfgWantsTheEcho) {
    start(setup_modem_policy);
    modem.on("ATZ0", "ATZ0\r\r\nOK\r\n", 10);
    EXPECT_EQ(modem_send_command(*m, "ATZ0\r"), 1);
    EXPECT_EQ(modem_wait_reply(*m, 2, "OK", 400), reply_ok);

    const std::uint64_t t0 = modem.now();
    EXPECT_EQ(modem_send_command(*m, "ATX4\r"), 0);  // nobody echoes
    EXPECT_EQ(modem.now() - t0, 72u);

    // The bare "\r" after a typed init string: its echo check (length 0)
    // ends at the first printable character, the O of OK, which stays in
    // the ring for the wait that follows.
    modem.on("AT&F", std::vector<test::ScriptedModem::Chunk>{{5, "\r\nOK\r\n"}});
    for (char c : std::string("AT&F")) serial_send_byte(m->port, static_cast<std::uint8_t>(c));
    EXPECT_EQ(modem_send_command(*m, "\r"), 1);
    EXPECT_EQ(modem_wait_reply(*m, 2, "OK", 400), reply_ok);
}

}  // namespace
}  // namespace kivo
