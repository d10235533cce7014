// The serial driver through the scripted modem, and over a real
// pseudo-terminal.
#include "modem/serial.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "modem/timer.h"
#include "support/scripted_modem.h"

namespace kivo {
namespace {

std::string drain() {
    std::string out;
    for (int c = serial_get_byte(); c < 256; c = serial_get_byte()) out.push_back(static_cast<char>(c));
    return out;
}

class Serial : public ::testing::Test {
protected:
    void SetUp() override {
        serial_set_program(Program::send);
        serial_set_rx_hook(nullptr);
        serial_select_port(2, 3, 6);
    }
    void open() {
        timer_install();
        ASSERT_EQ(serial_open(), 1);
    }
    test::ScriptedModem modem;
};

TEST(SerialPorts, PortNumbersSelectTheTableRows) {
    const struct {
        int port;
        unsigned base;
        unsigned irq;
        unsigned mask;
        const char* device;
    } rows[] = {{1, 0x3F8, 4, 0x10, "/dev/ttyS0"},   {2, 0x2F8, 3, 0x08, "/dev/ttyS1"},
                {3, 0x3E8, 4, 0x10, "/dev/ttyS2"},   {4, 0x2E8, 3, 0x08, "/dev/ttyS3"},
                {5, 0x3E8, 2, 0x04, "/dev/ttyUSB0"}, {6, 0x2E8, 2, 0x04, "/dev/ttyUSB1"},
                {7, 0x3E8, 5, 0x20, "/dev/ttyACM0"}, {8, 0x2E8, 5, 0x20, "/dev/ttyACM1"}};
    for (const auto& r : rows) {
        const PortEntry& e = PortTable[r.port & 7];
        EXPECT_EQ(e.base, r.base) << r.port;
        EXPECT_EQ(e.irq, r.irq) << r.port;
        EXPECT_EQ(e.vector, r.irq + 8) << r.port;
        EXPECT_EQ(e.mask, r.mask) << r.port;
        EXPECT_EQ(e.unmask, static_cast<std::uint8_t>(~r.mask)) << r.port;
        EXPECT_EQ(serial_device_name(r.port), r.device);
    }
    setenv("KIVO_COM3", "/tmp/modem-three", 1);
    EXPECT_EQ(serial_device_name(3), "/tmp/modem-three");
    EXPECT_EQ(serial_device_name(11), "/tmp/modem-three");  // port AND 7
    unsetenv("KIVO_COM3");
}

TEST_F(Serial, BytesBothWaysAndLinesRaisedAtOpen) {
    open();
    EXPECT_EQ(modem.device_name(), "/dev/ttyS1");
    EXPECT_TRUE(modem.lines_on());
    for (char c : std::string("AT\r")) EXPECT_EQ(serial_send_byte(static_cast<std::uint8_t>(c)), 0);
    serial_poll();
    EXPECT_EQ(modem.sent(), "AT\r");
    EXPECT_EQ(serial_get_byte(), 256);
    modem.send(std::string("OK\r\n\0\xff", 6), 3);
    EXPECT_EQ(serial_get_byte(), 256);  // not there yet: virtual time stands
    delay_10ms(2);                      // 3 ticks
    EXPECT_EQ(drain(), std::string("OK\r\n\0\xff", 6));
    serial_set_modem_lines(0);
    EXPECT_FALSE(modem.lines_on());
    serial_set_modem_lines(1);
    EXPECT_TRUE(modem.lines_on());
    serial_close();
    EXPECT_FALSE(serial_is_open());

    // A second open works and starts with an empty ring.
    modem.send("late", 0);
    ASSERT_EQ(serial_open(), 1);
    EXPECT_EQ(modem.opens(), 2);
    EXPECT_EQ(serial_get_byte(), 256);
    EXPECT_EQ(serial_send_byte('Z'), 0);
    serial_poll();
    EXPECT_EQ(modem.sent(), "AT\rZ");
}

TEST_F(Serial, RingHoldsSizeMinusOneBytesInOrderAndLosesNone) {
    open();
    std::string data;
    for (int i = 0; i < 2100; ++i) data.push_back(static_cast<char>(i * 7));
    modem.send(data);
    serial_poll();
    EXPECT_EQ((rx_ring.write_pos + 2048 - rx_ring.read_pos) % 2048, 2047);
    EXPECT_EQ(drain(), data);  // the rest waited at the device
}

TEST_F(Serial, RingSizesPerProgram) {
    const struct {
        Program program;
        std::size_t size;
    } rows[] = {{Program::send, 2048}, {Program::receive, 8192}, {Program::setup, 256}};
    for (const auto& r : rows) {
        serial_set_program(r.program);
        EXPECT_EQ(rx_ring.buf.size(), r.size);
    }
    serial_set_program(Program::send);
}

TEST_F(Serial, XoffHoldsUntilXonOrFlowOff) {
    open();
    serial_flow_on();
    EXPECT_TRUE(modem.device_flow_control());
    modem.send("\x13");
    EXPECT_EQ(serial_send_byte('a'), 1);
    EXPECT_EQ(serial_send_byte('a'), 1);
    modem.send("\x11", 5);
    timeout_ticks = 0;
    int result = 1;
    while (result == 1 && timeout_ticks < 100) result = serial_send_byte('b');
    EXPECT_EQ(result, 0);
    EXPECT_GE(static_cast<int>(timeout_ticks), 4);
    EXPECT_EQ(drain(), "\x13\x11");  // flow bytes stay in the ring as well

    modem.send("\x13");
    EXPECT_EQ(serial_send_byte('c'), 1);
    serial_flow_off();  // forgets the XOFF
    EXPECT_FALSE(modem.device_flow_control());
    EXPECT_EQ(serial_send_byte('d'), 0);
    serial_poll();
    EXPECT_EQ(modem.sent(), "bd");
}

TEST_F(Serial, CtsLowHoldsOnlyWithFlowControl) {
    open();
    modem.set_cts(false);
    modem.send("\x13");
    EXPECT_EQ(serial_send_byte('x'), 0);  // flow control off: nothing holds
    serial_flow_on();
    EXPECT_EQ(serial_send_byte('y'), 1);
    modem.set_cts(true);
    EXPECT_EQ(serial_send_byte('y'), 0);
    serial_flow_off();
}

TEST_F(Serial, KivocfgHasNoFlowControl) {
    serial_set_program(Program::setup);
    open();
    serial_flow_on();
    EXPECT_FALSE(serial_flow_enabled());
    modem.send("\x13");
    EXPECT_EQ(serial_send_byte('z'), 0);
    serial_set_program(Program::send);
}

TEST_F(Serial, StuckTransmitterIsNotReadyAndWaitsMeanwhile) {
    open();
    modem.set_accepting(false);
    const std::uint64_t before = modem.now();
    EXPECT_EQ(serial_send_byte('a'), 0);  // taken by the driver
    EXPECT_EQ(serial_send_byte('b'), 2);
    EXPECT_GT(modem.now(), before);  // the refusal took time
    modem.set_accepting(true);
    timeout_ticks = 0;
    while (serial_send_byte('b') != 0 && timeout_ticks < 10) {
    }
    serial_poll();
    EXPECT_EQ(modem.sent(), "ab");
}

TEST_F(Serial, DeviceThatCannotBeOpenedActsAsNoModem) {
    modem.fail_open("Cannot open the modem device /dev/ttyS1: Permission denied");
    testing::internal::CaptureStdout();
    timer_install();
    EXPECT_EQ(serial_open(), 0);
    EXPECT_TRUE(serial_is_open());
    EXPECT_EQ(serial_send_byte('A'), 2);
    EXPECT_EQ(serial_get_byte(), 256);
    serial_close();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Cannot open the modem device /dev/ttyS1: Permission denied\n");
}

TEST_F(Serial, UnpluggedDeviceFallsSilent) {
    open();
    modem.send("OK");
    modem.unplug();
    testing::internal::CaptureStdout();
    EXPECT_EQ(serial_get_byte(), 256);
    EXPECT_EQ(serial_send_byte('A'), 2);
    const std::uint64_t before = modem.now();
    delay_10ms(10);
    EXPECT_EQ(modem.now(), before + 15);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nThe modem device /dev/ttyS1 is gone\n");
}

void record_hook(void* context, std::uint8_t b) {
    // Runs after the byte is in the ring, before the main line reads it.
    const std::uint16_t last = static_cast<std::uint16_t>(
        (rx_ring.write_pos + rx_ring.buf.size() - 1) % rx_ring.buf.size());
    EXPECT_EQ(rx_ring.buf[last], b);
    static_cast<std::string*>(context)->push_back(static_cast<char>(b));
}

TEST_F(Serial, ReceiveHookSeesEveryByteFirst) {
    std::string hooked;
    serial_set_rx_hook(record_hook, &hooked);
    open();
    modem.send("abc", 2);
    modem.send("de", 50);
    delay_10ms(10);  // the hook runs during a delay, as the interrupt did
    EXPECT_EQ(hooked, "abc");
    delay_10ms(30);
    EXPECT_EQ(hooked, "abcde");
    EXPECT_EQ(drain(), "abcde");
    serial_set_rx_hook(nullptr);
}

void consuming_hook(void* context, std::uint8_t) {
    // Takes every byte as it arrives, the way a receive capture does.
    auto& consumed = *static_cast<std::string*>(context);
    while (rx_ring.read_pos != rx_ring.write_pos) {
        consumed.push_back(static_cast<char>(rx_ring.buf[rx_ring.read_pos]));
        rx_ring.read_pos = rx_ring.next(rx_ring.read_pos);
    }
}

TEST_F(Serial, HookThatTakesTheBytesLeavesNothingAndNeverFillsTheRing) {
    std::string consumed;
    serial_set_rx_hook(consuming_hook, &consumed);
    open();
    const std::string page(5000, '\x5a');  // more than the ring holds
    modem.send(page, 3);
    timeout_ticks = 0;
    while (consumed.size() < page.size() && timeout_ticks < 100) timer_idle();
    EXPECT_EQ(consumed, page);
    EXPECT_EQ(serial_get_byte(), 256);
    serial_set_rx_hook(nullptr);
}

TEST_F(Serial, EmptyPollsSleepRatherThanSpin) {
    open();
    modem.send("x", 40);
    timeout_ticks = 0;
    int polls = 0;
    int c = 256;
    while ((c = serial_get_byte()) == 256 && timeout_ticks < 1000) ++polls;
    EXPECT_EQ(c, 'x');
    EXPECT_LE(polls, 80);  // about one poll per tick, not millions
}

// The Linux tty backend against a real pseudo-terminal in real time.
TEST(SerialPty, RawBytesPassUnchanged) {
    int master = -1;
    int slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    setenv("KIVO_COM4", name, 1);
    serial_set_program(Program::send);
    serial_select_port(4, 3, 6);
    timer_install();
    ASSERT_EQ(serial_open(), 1);
    close(slave);  // the driver has its own descriptor now

    const std::string bytes("\x00\x10\x11\x13\xff\r\n\x03", 8);
    for (char c : bytes) EXPECT_EQ(serial_send_byte(static_cast<std::uint8_t>(c)), 0);
    serial_poll();
    std::string got;
    timeout_ticks = 0;
    while (got.size() < bytes.size() && timeout_ticks < 300) {
        char buf[64];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        else timer_idle();
    }
    EXPECT_EQ(got, bytes);

    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::string back;
    timeout_ticks = 0;
    while (back.size() < bytes.size() && timeout_ticks < 300) {
        const int c = serial_get_byte();
        if (c < 256) back.push_back(static_cast<char>(c));
    }
    EXPECT_EQ(back, bytes);

    serial_set_modem_lines(0);  // no modem lines on a pty: a no-op
    serial_set_modem_lines(1);
    serial_close();
    timer_remove();
    close(master);
    unsetenv("KIVO_COM4");
}

}  // namespace
}  // namespace kivo
