// The serial driver through the scripted modem, and over a real
// pseudo-terminal.
#include "modem/serial.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "modem/timer.h"
#include "platform/clock.h"
#include "support/scripted_modem.h"

namespace kivo {
namespace {

// Collects only the bytes already available: serial_get_byte returns 0 to 255 for a byte and 256
// when none is waiting, so the loop ends at the first 256. A NUL or 0xff byte is kept, not taken
// for the end.
std::string drain(SerialPort& port) {
    std::string out;
    for (int c = serial_get_byte(port); c < 256; c = serial_get_byte(port)) out.push_back(static_cast<char>(c));
    return out;
}

// Every test here drives port 2 through the scripted modem. The send policy gives the port a ring
// of 2048 bytes, as RingSizesPerProgram checks. The modem is declared before the port, so it is
// constructed first and destroyed last.
class Serial : public ::testing::Test {
protected:
    void SetUp() override { serial_select_port(port, 2, 3, 6); }
    // ASSERT_EQ in a void helper returns only from the helper, so a failed open still lets the
    // calling test run on.
    void open() { ASSERT_EQ(serial_open(port), 1); }
    test::ScriptedModem modem;
    SerialPort port{send_serial_policy};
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
        // The table is indexed by the port number masked with 7, so port 8 reads row 0 and port 11
        // reads row 3.
        const PortEntry& e = PortTable[r.port & 7];
        EXPECT_EQ(e.base, r.base) << r.port;
        EXPECT_EQ(e.irq, r.irq) << r.port;
        // The vector is always the IRQ plus 8; for example, IRQ 3 gives vector 11.
        EXPECT_EQ(e.vector, r.irq + 8) << r.port;
        EXPECT_EQ(e.mask, r.mask) << r.port;
        // The unmask byte is the mask's complement cut to 8 bits; for example, mask 0x08 gives
        // 0xF7.
        EXPECT_EQ(e.unmask, static_cast<std::uint8_t>(~r.mask)) << r.port;
        EXPECT_EQ(serial_device_name(r.port), r.device);
    }
    // KIVO_COM3 overrides row 3's device name; the 1 lets setenv overwrite a value that is already
    // set.
    setenv("KIVO_COM3", "/tmp/modem-three", 1);
    EXPECT_EQ(serial_device_name(3), "/tmp/modem-three");
    EXPECT_EQ(serial_device_name(11), "/tmp/modem-three");  // port AND 7
    unsetenv("KIVO_COM3");
}

TEST_F(Serial, BytesBothWaysAndLinesRaisedAtOpen) {
    open();
    EXPECT_EQ(modem.device_name(), "/dev/ttyS1");
    EXPECT_TRUE(modem.lines_on());
    // A return of 0 means the byte was accepted; it reaches the modem only at the next
    // serial_poll.
    for (char c : std::string("AT\r")) EXPECT_EQ(serial_send_byte(port, static_cast<std::uint8_t>(c)), 0);
    serial_poll(port);
    EXPECT_EQ(modem.sent(), "AT\r");
    EXPECT_EQ(serial_get_byte(port), 256);
    // The second argument holds the reply back for 3 ticks of the modem's virtual clock, so
    // nothing can be read until a delay advances that clock.
    modem.send(std::string("OK\r\n\0\xff", 6), 3);
    EXPECT_EQ(serial_get_byte(port), 256);  // not there yet: virtual time stands
    delay_10ms(port, 2);                    // 3 ticks
    // The NUL and 0xff bytes come back as data, which shows that the sentinel 256 stays apart from
    // every byte value.
    EXPECT_EQ(drain(port), std::string("OK\r\n\0\xff", 6));
    serial_set_modem_lines(port, 0);
    EXPECT_FALSE(modem.lines_on());
    serial_set_modem_lines(port, 1);
    EXPECT_TRUE(modem.lines_on());
    serial_close(port);
    EXPECT_FALSE(serial_is_open(port));

    // A second open works and starts with an empty ring.
    modem.send("late", 0);
    ASSERT_EQ(serial_open(port), 1);
    EXPECT_EQ(modem.opens(), 2);
    EXPECT_EQ(serial_get_byte(port), 256);
    EXPECT_EQ(serial_send_byte(port, 'Z'), 0);
    serial_poll(port);
    // The modem's record of sent bytes runs across both opens, so it holds "AT\r" followed by "Z".
    EXPECT_EQ(modem.sent(), "AT\rZ");
}

TEST_F(Serial, RingHoldsSizeMinusOneBytesInOrderAndLosesNone) {
    open();
    std::string data;
    // Multiplying i by 7 and cutting the result to a char varies the bytes, so a reordering or a
    // lost byte changes the compared string.
    for (int i = 0; i < 2100; ++i) data.push_back(static_cast<char>(i * 7));
    modem.send(data);
    serial_poll(port);
    // The fill is (write_pos - read_pos) taken modulo 2048. One slot stays free, so the most a
    // poll stores is 2047 of the 2100 bytes, for example write 2047 against read 0.
    EXPECT_EQ((port.ring.write_pos + 2048 - port.ring.read_pos) % 2048, 2047);
    // The 53 bytes that did not fit arrive as drain empties the ring, still in order.
    EXPECT_EQ(drain(port), data);  // the rest waited at the device
}

TEST(SerialPolicies, RingSizesPerProgram) {
    const struct {
        const SerialPolicy& policy;
        std::size_t size;
    } rows[] = {{send_serial_policy, 2048}, {receive_serial_policy, 8192}, {setup_serial_policy, 256}};
    for (const auto& r : rows) EXPECT_EQ(SerialPort(r.policy).ring.buf.size(), r.size);
}

// 0x13 is XOFF and 0x11 is XON. With flow control on, a pending XOFF makes serial_send_byte return
// 1, meaning the byte is held and not taken.
TEST_F(Serial, XoffHoldsUntilXonOrFlowOff) {
    open();
    serial_flow_on(port);
    EXPECT_TRUE(modem.device_flow_control());
    modem.send("\x13");
    EXPECT_EQ(serial_send_byte(port, 'a'), 1);
    EXPECT_EQ(serial_send_byte(port, 'a'), 1);
    // The XON comes 5 ticks later. The retry loop spins until a send returns 0, so at least 4
    // ticks of the clock must pass first.
    modem.send("\x11", 5);
    const std::uint64_t start = modem.now();
    const Deadline end = Deadline::in(100);
    int result = 1;
    while (result == 1 && !end.passed()) result = serial_send_byte(port, 'b');
    EXPECT_EQ(result, 0);
    EXPECT_GE(modem.now() - start, 4u);
    EXPECT_EQ(drain(port), "\x13\x11");  // flow bytes stay in the ring as well

    modem.send("\x13");
    EXPECT_EQ(serial_send_byte(port, 'c'), 1);
    // Turning flow control off drops the XOFF that was received, so 'd' goes out at once.
    serial_flow_off(port);  // forgets the XOFF
    EXPECT_FALSE(modem.device_flow_control());
    EXPECT_EQ(serial_send_byte(port, 'd'), 0);
    serial_poll(port);
    // Only 'b' and 'd' reach the modem, because 'a' and 'c' returned 1 and were never queued.
    EXPECT_EQ(modem.sent(), "bd");
}

// Low CTS holds bytes only when flow control is on. The last send returns 0 once CTS is raised, so
// the XOFF that arrived while flow control was off holds nothing afterwards.
TEST_F(Serial, CtsLowHoldsOnlyWithFlowControl) {
    open();
    modem.set_cts(false);
    modem.send("\x13");
    EXPECT_EQ(serial_send_byte(port, 'x'), 0);  // flow control off: nothing holds
    serial_flow_on(port);
    EXPECT_EQ(serial_send_byte(port, 'y'), 1);
    modem.set_cts(true);
    EXPECT_EQ(serial_send_byte(port, 'y'), 0);
    serial_flow_off(port);
}

// Under the setup policy serial_flow_on leaves flow control off, so an XOFF from the modem never
// holds a byte.
TEST_F(Serial, KivocfgHasNoFlowControl) {
    SerialPort setup_port{setup_serial_policy};
    serial_select_port(setup_port, 2, 3, 6);
    ASSERT_EQ(serial_open(setup_port), 1);
    serial_flow_on(setup_port);
    EXPECT_FALSE(serial_flow_enabled(setup_port));
    modem.send("\x13");
    EXPECT_EQ(serial_send_byte(setup_port, 'z'), 0);
}

TEST_F(Serial, StuckTransmitterIsNotReadyAndWaitsMeanwhile) {
    open();
    modem.set_accepting(false);
    const std::uint64_t before = modem.now();
    EXPECT_EQ(serial_send_byte(port, 'a'), 0);  // taken by the driver
    // The device still has 'a', so 'b' gets 2, meaning not ready. That refusal comes only after a
    // wait on the virtual clock.
    EXPECT_EQ(serial_send_byte(port, 'b'), 2);
    EXPECT_GT(modem.now(), before);  // the refusal took time
    modem.set_accepting(true);
    const Deadline end = Deadline::in(10);
    while (serial_send_byte(port, 'b') != 0 && !end.passed()) {}
    serial_poll(port);
    EXPECT_EQ(modem.sent(), "ab");
}

// A failed open returns 0 but leaves the port open as a silent modem. Sends then return 2 and
// reads return 256, and the error is printed once with a newline.
TEST_F(Serial, DeviceThatCannotBeOpenedActsAsNoModem) {
    modem.fail_open("Cannot open the modem device /dev/ttyS1: Permission denied");
    testing::internal::CaptureStdout();
    EXPECT_EQ(serial_open(port), 0);
    EXPECT_TRUE(serial_is_open(port));
    EXPECT_EQ(serial_send_byte(port, 'A'), 2);
    EXPECT_EQ(serial_get_byte(port), 256);
    serial_close(port);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cannot open the modem device /dev/ttyS1: Permission denied\n");
}

TEST_F(Serial, UnpluggedDeviceFallsSilent) {
    open();
    modem.send("OK");
    // Once the device is unplugged, the queued "OK" is never read. The driver prints the loss once
    // and keeps answering as if there were no modem.
    modem.unplug();
    testing::internal::CaptureStdout();
    EXPECT_EQ(serial_get_byte(port), 256);
    EXPECT_EQ(serial_send_byte(port, 'A'), 2);
    const std::uint64_t before = modem.now();
    delay_10ms(port, 10);
    // The delay still runs in full with the device gone: 10 units move the virtual clock 15 ticks.
    EXPECT_EQ(modem.now(), before + 15);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nThe modem device /dev/ttyS1 is gone\n");
}

// Takes the bytes up to the first 'x', the way a receive capture takes a
// page up to its end; the rest is left to the ring.
bool taking_hook(void* context, std::uint8_t b) {
    // The context must point to a std::string; the hook appends to it each byte it takes.
    auto& taken = *static_cast<std::string*>(context);
    // Returning false hands the byte back, so it goes to the ring. After an 'x' has been taken,
    // every later byte is refused.
    if (!taken.empty() && taken.back() == 'x') return false;
    taken.push_back(static_cast<char>(b));
    return true;
}

TEST_F(Serial, ReceiveHookTakesBytesAsTheyArriveAndLeavesTheRestToTheRing) {
    std::string taken;
    open();
    modem.send("ab", 0);
    serial_poll(port);
    // Installing the hook first passes it the bytes already waiting in the ring, here "ab".
    serial_set_rx_hook(port, taking_hook, &taken);  // what waits goes to the hook first
    EXPECT_EQ(taken, "ab");
    modem.send("cx", 2);
    modem.send("de", 50);
    // A delay of 10 moves the clock 15 ticks. That reaches "cx", due in 2 ticks, but not "de", due
    // in 50.
    delay_10ms(port, 10);  // the hook runs during a delay, as the interrupt did
    EXPECT_EQ(taken, "abcx");
    // Another 45 ticks bring the total past 50. The hook refuses "de" after the 'x', so "de" stays
    // in the ring.
    delay_10ms(port, 30);
    EXPECT_EQ(taken, "abcx");
    EXPECT_EQ(drain(port), "de");
    serial_set_rx_hook(port, nullptr);
}

bool consuming_hook(void* context, std::uint8_t b) {
    static_cast<std::string*>(context)->push_back(static_cast<char>(b));
    return true;
}

TEST_F(Serial, HookThatTakesTheBytesLeavesNothingAndNeverFillsTheRing) {
    std::string consumed;
    serial_set_rx_hook(port, consuming_hook, &consumed);
    open();
    // The 5000 bytes are more than the 2048-byte ring, so the test passes only if the hook takes
    // each byte before it would be stored.
    const std::string page(5000, '\x5a');  // more than the ring holds
    modem.send(page, 3);
    const Deadline end = Deadline::in(100);
    while (consumed.size() < page.size() && !end.passed()) serial_idle_until(port, clock_now() + 1);
    EXPECT_EQ(consumed, page);
    EXPECT_EQ(serial_get_byte(port), 256);
    serial_set_rx_hook(port, nullptr);
}

TEST_F(Serial, EmptyPollsSleepRatherThanSpin) {
    open();
    modem.send("x", 40);
    const Deadline end = Deadline::in(1000);
    int polls = 0;
    int c = 256;
    while ((c = serial_get_byte(port)) == 256 && !end.passed()) ++polls;
    EXPECT_EQ(c, 'x');
    // With the byte due in 40 ticks, no more than 80 empty reads may happen. Each read of an empty
    // port must therefore sleep about a tick instead of returning at once.
    EXPECT_LE(polls, 80);  // about one poll per tick, not millions
}

// The Linux tty backend against a real pseudo-terminal in real time.
TEST(SerialPty, RawBytesPassUnchanged) {
    int master = -1;
    int slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    // The override points port 4 at the pseudo-terminal's slave side.
    setenv("KIVO_COM4", name, 1);
    SerialPort port{send_serial_policy};
    serial_select_port(port, 4, 3, 6);
    ASSERT_EQ(serial_open(port), 1);
    // Closing the test's slave descriptor leaves the driver's own descriptor open on the device.
    close(slave);  // the driver has its own descriptor now

    // XON, XOFF, CR, LF, 0x03 and NUL are bytes a cooked or IXON terminal would act on. Getting
    // all 8 back unchanged shows that the driver set raw mode.
    const std::string bytes("\x00\x10\x11\x13\xff\r\n\x03", 8);
    for (char c : bytes) EXPECT_EQ(serial_send_byte(port, static_cast<std::uint8_t>(c)), 0);
    serial_poll(port);
    std::string got;
    Deadline end = Deadline::in(300);
    while (got.size() < bytes.size() && !end.passed()) {
        char buf[64];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0)
            got.append(buf, static_cast<std::size_t>(n));
        else
            serial_idle_until(port, clock_now() + 1);
    }
    EXPECT_EQ(got, bytes);

    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::string back;
    end = Deadline::in(300);
    while (back.size() < bytes.size() && !end.passed()) {
        const int c = serial_get_byte(port);
        if (c < 256) back.push_back(static_cast<char>(c));
    }
    EXPECT_EQ(back, bytes);

    serial_set_modem_lines(port, 0);  // no modem lines on a pty: a no-op
    serial_set_modem_lines(port, 1);
    serial_close(port);
    close(master);
    unsetenv("KIVO_COM4");
}

// A device that stops taking output (the far side reads nothing) holds the
// driver's bytes until it has room, then gets them all, in order.
TEST(SerialPty, FullDeviceIsWaitedOnAndLosesNothing) {
    int master = -1;
    int slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    setenv("KIVO_COM4", name, 1);
    SerialPort port{send_serial_policy};
    serial_select_port(port, 4, 3, 6);
    ASSERT_EQ(serial_open(port), 1);
    // Filled through a second descriptor of the same device.
    ASSERT_EQ(fcntl(slave, F_SETFL, O_NONBLOCK), 0);
    std::string expected;
    const std::string chunk(256, 'f');
    // A short write appends only the n bytes it took, so expected matches exactly what sits in the
    // device.
    for (ssize_t n = 0; (n = write(slave, chunk.data(), chunk.size())) > 0;) expected.append(chunk, 0, n);
    ASSERT_FALSE(expected.empty());

    const std::string bytes = "held until there is room";
    for (char c : bytes) ASSERT_EQ(serial_send_byte(port, static_cast<std::uint8_t>(c)), 0);
    serial_poll(port);
    // The poll could not write, so the port is marked as having a full device and keeps its bytes.
    EXPECT_TRUE(port.device_full);
    expected += bytes;
    std::string got;
    Deadline end = Deadline::in(2000);
    while (got.size() < expected.size() && !end.passed()) {
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        // Each pass reads the master side to make room, then idles 5 ticks so the driver can write
        // what it still holds.
        serial_idle_until(port, clock_now() + 5);
    }
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_FALSE(port.device_full);
    serial_close(port);
    close(slave);
    close(master);
    unsetenv("KIVO_COM4");
}

// Reads go to the device without a poll first: its other side closing is
// still seen within a tick or two, not at the call's time-out.
TEST(SerialPty, OtherSideClosingIsSeenAtOnce) {
    int master = -1;
    int slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    setenv("KIVO_COM4", name, 1);
    SerialPort port{send_serial_policy};
    serial_select_port(port, 4, 3, 6);
    ASSERT_EQ(serial_open(port), 1);
    close(slave);
    // The slave descriptor is closed before the write, but the driver's own descriptor still reads
    // the 'a'.
    ASSERT_EQ(write(master, "a", 1), 1);
    const Deadline first = Deadline::in(50);
    int c = 256;
    while ((c = serial_get_byte(port)) == 256 && !first.passed()) {}
    EXPECT_EQ(c, 'a');
    close(master);
    const Deadline end = Deadline::in(50);
    while (!serial_device_gone(port) && !end.passed()) serial_get_byte(port);
    EXPECT_TRUE(serial_device_gone(port));
    serial_close(port);
    unsetenv("KIVO_COM4");
}

}  // namespace
}  // namespace kivo
