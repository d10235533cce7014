// The receive capture fed through the serial driver by the scripted modem.
#include "modem/capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modem/serial.h"
#include "modem/timer.h"
#include "platform/clock.h"
#include "support/scripted_modem.h"

namespace kivo {
namespace {

std::string captured(const Capture& c) {
    std::string out;
    const std::size_t size = capture_size(c);
    for (std::size_t i = 0; i < size; ++i)
        out.push_back(static_cast<char>(capture_block(c, i / c.block_size)[i % c.block_size]));
    return out;
}

std::string drain(SerialPort& port) {
    std::string out;
    for (int c = serial_get_byte(port); c < 256; c = serial_get_byte(port)) out.push_back(static_cast<char>(c));
    return out;
}

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        serial_select_port(port, 2, 3, 6);
        ASSERT_EQ(serial_open(port), 1);
    }
    // Blocks of the caller: `count` of `size` bytes.
    std::vector<std::uint8_t*> blocks(std::size_t count, std::size_t size) {
        storage.assign(count, std::vector<std::uint8_t>(size, 0xEE));
        std::vector<std::uint8_t*> table;
        for (auto& b : storage) table.push_back(b.data());
        return table;
    }
    void run_for(int ticks) {
        const Deadline end = Deadline::in(static_cast<std::uint64_t>(ticks));
        while (!end.passed()) serial_idle_until(port, end.tick);
    }
    test::ScriptedModem modem;
    SerialPort port{receive_serial_policy};
    std::vector<std::vector<std::uint8_t>> storage;
};

TEST_F(CaptureTest, DleRulesAndWhatStaysInTheRing) {
    const struct {
        std::string line;
        std::string stored;
        bool done;
        std::string left;  // for the main line after the capture
    } cases[] = {
        {"\x41\x10\x10\x42\x10\x03", "\x41\x10\x42\x10\x03", true, ""},
        {"\x10\x10\x10\x03", "\x10\x10\x03", true, ""},
        {"\x10\x1A\x41", "\x41", false, ""},
        {"\x10\x10\x03", std::string("\x10\x03", 2), false, ""},  // the second DLE starts no escape
        {"ab\x10\x03\r\nNO CARRIER\r\n", "ab\x10\x03", true, "\r\nNO CARRIER\r\n"},
    };
    for (const auto& t : cases) {
        Capture c;
        const auto table = blocks(2, 64);
        capture_start(c, port, table.data(), 64, 2);
        EXPECT_EQ(capture_done(c), 0);
        modem.send(t.line, 1);
        run_for(3);
        EXPECT_EQ(captured(c), t.stored) << t.line;
        EXPECT_EQ(capture_done(c), t.done ? 1 : 0) << t.line;
        capture_stop(c);
        EXPECT_EQ(drain(port), t.left) << t.line;
    }
}

TEST_F(CaptureTest, FullBlocksKeepOverwritingTheLastPosition) {
    Capture c(8);  // a cap of exactly the caller's two blocks
    const auto table = blocks(2, 4);
    capture_start(c, port, table.data(), 4, 2);
    modem.send("12345678", 1);
    run_for(2);
    EXPECT_EQ(capture_block_index(c), 1u);
    EXPECT_EQ(capture_block_offset(c), 3u);
    modem.send("9\x10\x03", 1);
    run_for(2);
    EXPECT_EQ(capture_done(c), 1);
    EXPECT_TRUE(c.overflowed);
    EXPECT_EQ(capture_block_index(c), 1u);
    EXPECT_EQ(capture_block_offset(c), 3u);
    EXPECT_EQ(std::string(storage[0].begin(), storage[0].end()), "1234");
    EXPECT_EQ(std::string(storage[1].begin(), storage[1].end()), "567\x03");
}

TEST_F(CaptureTest, TextWaitingInTheRingIsCapturedFirst) {
    modem.send("\r\nCONNECT\r\n", 1);
    run_for(2);
    serial_poll(port);  // the connect line waits in the ring
    Capture c;
    const auto table = blocks(2, 6);  // rolls over into the second block
    capture_start(c, port, table.data(), 6, 2);
    EXPECT_EQ(capture_done(c), 0);
    modem.send(std::string("\x00\x80\x10\x03", 4), 3);
    run_for(5);
    EXPECT_EQ(capture_done(c), 1);
    EXPECT_EQ(captured(c), std::string("\r\nCONNECT\r\n\x00\x80\x10\x03", 15));
    EXPECT_EQ(capture_block_index(c), 2u);  // grown past the caller's two blocks
    EXPECT_EQ(capture_block_offset(c), 3u);
    EXPECT_FALSE(c.overflowed);
}

TEST_F(CaptureTest, PageLargerThanTheReceiveBlocksIsKeptWhole) {
    // 39 blocks of 6912 bytes as kivorec passes them; a page of 400000
    // bytes with every byte value, its DLEs doubled on the line.
    std::string page;
    std::string line;
    std::uint32_t x = 12345;
    for (int i = 0; i < 400000; ++i) {
        x = x * 1103515245u + 12345u;
        const char b = static_cast<char>(x >> 16);
        page.push_back(b);
        line.push_back(b);
        if (b == '\x10') line.push_back(b);
    }
    line += "\x10\x03";
    Capture c;
    const auto table = blocks(39, 6912);
    capture_start(c, port, table.data(), 6912, 39);
    modem.send(line, 1);
    const Deadline end = Deadline::in(100);
    while (capture_done(c) == 0 && !end.passed()) serial_idle_until(port, clock_now() + 1);
    EXPECT_EQ(capture_done(c), 1);
    EXPECT_FALSE(c.overflowed);
    EXPECT_EQ(captured(c), page + "\x10\x03");
}

TEST_F(CaptureTest, StoppedCaptureLeavesLaterRepliesToTheModemLayer) {
    Capture c;
    const auto table = blocks(2, 64);
    capture_start(c, port, table.data(), 64, 2);
    modem.send("\xff\xff", 1);  // data without its DLE ETX
    run_for(3);
    capture_stop(c);
    modem.send("\r\nNO CARRIER\r\n", 1);
    run_for(3);
    EXPECT_EQ(captured(c), "\xff\xff");
    EXPECT_EQ(drain(port), "\r\nNO CARRIER\r\n");
}

}  // namespace
}  // namespace kivo
