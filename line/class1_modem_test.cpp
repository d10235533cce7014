// The Class 1 modem behind a real pseudo-terminal, driven block by block
// (without real time): command adaptation, flow control toward the program,
// dialling.
#include "line/class1_modem.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "line/exchange.h"
#include "line/log.h"

namespace kivo::line {
namespace {

TEST(AdaptCommandLine, KeepsMeaningForTheEngine) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"ATZ1\r", "ATZ0\r"},
        {"ATE0Z2V1\r", "ATE0Z0V1\r"},
        {"ATZ\r", "ATZ\r"},
        {"AT&D2Z1\r", "AT&D2Z0\r"},  // &D is no dial
        {"ATDT5Z1\r", "ATDT5Z1\r"},  // the dial string is the number
        {"AT+FLID=\"Z1;\";Z1\r", "AT+FLID=\"Z1;\";Z0\r"},
        {"+++", "+++"},
    };
    for (const Case& c : cases) EXPECT_EQ(adapt_command_line(c.in), c.out) << c.in;
}

TEST(Printable, EscapesWhatCameFromOutside) {
    EXPECT_EQ(printable("FAX 1"), "FAX 1");
    EXPECT_EQ(printable(std::string("\x1b[2J\r\n\x7f\xff", 8)), "\\x1b[2J\\x0d\\x0a\\x7f\\xff");
    EXPECT_EQ(printable("a\"b\\c"), "a\\\"b\\\\c");
}

class FakeExchange : public CallControl {
public:
    void dial(Class1Modem&, const std::string& number) override { dialled.push_back(number); }
    void answer(Class1Modem&) override { ++answers; }
    void hang_up(Class1Modem&) override { ++hang_ups; }
    std::vector<std::string> dialled;
    int answers = 0;
    int hang_ups = 0;
};

class Class1ModemTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_verbosity(log_error);
        std::string error;
        ASSERT_TRUE(port_.open(error)) << error;
        program_ = ::open(port_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(program_, 0);
        modem_ = std::make_unique<Class1Modem>("A", port_, exchange_);
        block();
    }
    void TearDown() override {
        modem_.reset();
        ::close(program_);
        set_verbosity(log_call);
    }
    // One 20 ms block of the line, in no time.
    void block() {
        port_.check();
        modem_->service_port();
        int16_t amp[block_samples];
        modem_->transmit(amp, block_samples);
        int16_t silence[block_samples] = {};
        modem_->receive(silence, block_samples);
        port_.flush();
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(program_, buffer, sizeof buffer)) > 0) output_.append(buffer, static_cast<std::size_t>(n));
    }
    // Sends a command and runs blocks (at most 10 s of them) until the reply
    // holds the text.
    std::string command(const std::string& text, const std::string& until = "OK") {
        output_.clear();
        EXPECT_EQ(::write(program_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        for (int i = 0; i < 500 && output_.find(until) == std::string::npos; ++i) block();
        return output_;
    }

    PtyPort port_;
    FakeExchange exchange_;
    std::unique_ptr<Class1Modem> modem_;
    int program_ = -1;
    std::string output_;
};

TEST_F(Class1ModemTest, AcceptsTheSuitesInitialisationAndProfileReset) {
    EXPECT_NE(command("ATE0V1\r").find("OK"), std::string::npos);
    EXPECT_NE(command("AT&FE1&C1&D2&K3\r").find("OK"), std::string::npos);
    EXPECT_NE(command("ATE0\r").find("OK"), std::string::npos);
    EXPECT_NE(command("ATZ1\r").find("OK"), std::string::npos);
    // Profile 1 of the engine is empty; the modem must still answer after it.
    EXPECT_NE(command("AT+FCLASS=?\r").find("0,1,1.0"), std::string::npos) << output_;
}

TEST_F(Class1ModemTest, HoldsTheProgramWithXoffAndLosesNoPageData) {
    command("ATE0\r");
    command("AT+FCLASS=1\r");
    // Answer a call: after the answer tone the modem sends frames.
    ASSERT_EQ(::write(program_, "ATA\r", 4), 4);
    block();
    ASSERT_EQ(exchange_.answers, 1);
    modem_->answered();
    ASSERT_NE(command("", "CONNECT").find("CONNECT"), std::string::npos);
    ASSERT_NE(command(std::string("\xff\x13\x80\x00\x10\x03", 6)).find("OK"), std::string::npos);
    ASSERT_NE(command("AT+FTM=96\r", "CONNECT").find("CONNECT"), std::string::npos) << output_;
    // 8 KB at 9600 bit/s take about 6.8 s on the line: 340 blocks.
    std::string data(8192, '\x55');
    data += "\x10\x03";
    output_.clear();
    std::size_t written = 0;
    int blocks = 0;
    for (; blocks < 2000 && output_.find("OK") == std::string::npos; ++blocks) {
        if (written < data.size()) {
            ssize_t n = ::write(program_, data.data() + written, data.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
        }
        block();
    }
    ASSERT_EQ(written, data.size());
    std::size_t xoff = output_.find('\x13');
    std::size_t xon = output_.find('\x11');
    ASSERT_NE(xoff, std::string::npos) << "never held";
    ASSERT_NE(xon, std::string::npos) << "never released";
    EXPECT_LT(xoff, xon);
    EXPECT_LT(xon, output_.find("OK"));
    EXPECT_GE(blocks, 8192 * 8 / 9600 * 50) << "the OK came before all data could have been sent";
}

TEST_F(Class1ModemTest, DialsThroughTheExchangeAndAKeyAbandonsTheCall) {
    command("ATE0\r");
    command("AT+FCLASS=1\r");
    output_.clear();
    ASSERT_EQ(::write(program_, "ATDT555-1234\r", 13), 13);
    block();
    ASSERT_EQ(exchange_.dialled.size(), 1u);
    EXPECT_EQ(exchange_.dialled[0], "5551234");
    EXPECT_EQ(command("\r", "NO CARRIER").find("NO CARRIER") != std::string::npos, true) << output_;
    EXPECT_EQ(exchange_.hang_ups, 1);
    EXPECT_NE(command("AT\r").find("OK"), std::string::npos);
}

// A ring with caller ID shows the numbers after RING, each on its line; a
// plain ring and empty numbers show none; a dial nobody answers ends in
// NO ANSWER.
TEST_F(Class1ModemTest, RingsWithCallerIdAndReportsNoAnswer) {
    command("ATE0\r");
    output_.clear();
    modem_->ring("5551234", "100");
    block();
    EXPECT_NE(output_.find("RING\r\nNMBR = 5551234\r\nDDI = 100\r\n"), std::string::npos) << output_;
    output_.clear();
    modem_->ring("", "");
    modem_->ring();
    block();
    EXPECT_EQ(output_.find("NMBR"), std::string::npos) << output_;
    EXPECT_EQ(output_.find("DDI"), std::string::npos) << output_;
    command("ATH\r");
    ASSERT_EQ(::write(program_, "ATD1\r", 5), 5);
    block();
    output_.clear();
    modem_->no_answer();
    block();
    EXPECT_NE(output_.find("NO ANSWER"), std::string::npos) << output_;
    EXPECT_NE(command("AT\r").find("OK"), std::string::npos);
}

}  // namespace
}  // namespace kivo::line

namespace kivo::line {
namespace {

// The calling fax machine rings modem A; a dial from A meanwhile finds the
// line busy and the ringing goes on.
TEST(ExchangeTest, DialWhileBeingRungIsBusyAndTheRingingGoesOn) {
    set_verbosity(log_error);
    LineOptions options;
    options.far_end = FarEnd::sender;
    options.file = "/nonexistent.tif";
    Exchange exchange(options);
    PtyPort port;
    std::string error;
    ASSERT_TRUE(port.open(error)) << error;
    Class1Modem modem("A", port, exchange);
    exchange.attach(&modem, nullptr);
    int program = ::open(port.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(program, 0);
    ASSERT_EQ(port.check(), PortEvent::opened);
    exchange.program_arrived();
    ASSERT_EQ(::write(program, "ATE0\rATD1\r", 10), 10);
    std::string output;
    for (int block = 0; block < 8 * 1000 / block_ms; ++block) {
        port.check();
        modem.service_port();
        exchange.step();
        port.flush();
        char buffer[256];
        ssize_t n;
        while ((n = ::read(program, buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t busy = output.find("BUSY");
    ASSERT_NE(busy, std::string::npos) << output;
    EXPECT_NE(output.find("RING", busy), std::string::npos) << output;
    EXPECT_NE(output.find("RING", output.find("RING", busy) + 4), std::string::npos) << output;
    EXPECT_FALSE(exchange.call_over());
    ::close(program);
    set_verbosity(log_call);
}

}  // namespace
}  // namespace kivo::line
