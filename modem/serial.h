// The serial port driver: the received bytes in a receive ring, polled
// transmission with the modem's flow control, the modem-control lines.
// Received bytes are taken from the device whenever the program reads the
// ring or waits. Each one is first offered to the receive hook, in arrival
// order; the bytes the hook does not take go into the ring for the main line.
// All state of one port is in a SerialPort record that its owner passes in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kivo {

class Tty;

// One row of PortTable: what the port number selects.
struct PortEntry {
    std::uint16_t base;   // UART base address
    std::uint8_t irq;     // interrupt line
    std::uint8_t vector;  // irq + 8
    std::uint8_t mask;    // interrupt-controller mask bit, 1 << irq
    std::uint8_t unmask;  // its complement
};

// Indexed by port AND 7: port 8 uses entry 0.
extern const PortEntry PortTable[8];

inline constexpr std::uint8_t xon = 0x11;
inline constexpr std::uint8_t xoff = 0x13;

// Sizes and limits of one program's use of the driver.
struct SerialPolicy {
    std::uint16_t ring_size;     // the receive ring: 2048, 8192 or 256
    bool has_flow_control;       // kivocfg: flow control stays off
    bool device_obeys_xon_xoff;  // let the device hold output on XOFF
    bool prints_open_errors;     // kivocfg shows them in its own screen rows
};

inline constexpr SerialPolicy send_serial_policy{
    .ring_size = 2048, .has_flow_control = true, .device_obeys_xon_xoff = true, .prints_open_errors = true};
// kivorec switches flow control on while it captures the training check:
// the device must not swallow 13h there, which is data.
inline constexpr SerialPolicy receive_serial_policy{
    .ring_size = 8192, .has_flow_control = true, .device_obeys_xon_xoff = false, .prints_open_errors = true};
inline constexpr SerialPolicy setup_serial_policy{
    .ring_size = 256, .has_flow_control = false, .device_obeys_xon_xoff = false, .prints_open_errors = false};

// The receive ring: written as bytes arrive, read by the main line. Empty
// when the positions are equal; holds size - 1 bytes.
struct RxRing {
    std::vector<std::uint8_t> buf;
    std::uint16_t read_pos = 0;
    std::uint16_t write_pos = 0;

    std::uint16_t next(std::uint16_t pos) const {
        return static_cast<std::uint16_t>(pos + 1u == buf.size() ? 0u : pos + 1u);
    }
    bool empty() const { return read_pos == write_pos; }
};

// Offered every received byte before the ring: returns true when it took
// the byte (then the ring never sees it). The device is still read in
// batches: the hook runs once per byte, with no system call between.
using SerialRxHook = bool (*)(void* context, std::uint8_t byte);

struct SerialPort {
    explicit SerialPort(const SerialPolicy& p = send_serial_policy);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    SerialPolicy policy;
    RxRing ring;
    int entry = 2;
    std::int16_t line_control = 3;
    std::int16_t divisor = 6;
    std::string device;
    bool open = false;            // serial_open called, serial_close not yet
    bool error_reported = false;  // the open failure was printed
    bool gone = false;            // the device disappeared while open
    // While set, a stop request (SIGINT, SIGTERM, SIGHUP) ends the call:
    // waits end at once and nothing more is sent. The hang-up clears it,
    // so that its own commands are still heard.
    bool heeds_stop = true;
    bool stop_reported = false;  // the stop's one line was printed
    std::string open_error;      // why the last open failed
    std::unique_ptr<Tty> tty;
    bool flow_enabled = false;
    std::uint8_t flow_state = xon;
    std::vector<std::uint8_t> pending;  // handed to the driver, not yet to the device
    // The device refused part of the last write: no write is tried again
    // until a wait sees it take output (or the wait's time runs out).
    bool device_full = false;
    int credit = 0;                 // bytes that may still be queued without a check
    std::uint16_t retry_ticks = 1;  // how long a refused byte waits before its next offer
    int empty_reads = 0;            // consecutive empty serial_get_byte calls
    SerialRxHook hook = nullptr;
    void* hook_context = nullptr;
    // Octets that went to or came from the device, counted as they move,
    // and told to a follower outside (kivod's call children report it as
    // the call's progress, so that a hung call is told from a slow one).
    std::uint64_t octets_moved = 0;
    std::function<void(std::uint64_t octets_moved)> on_octets;
};

// Sets the hook (nullptr: none). Bytes already waiting in the ring are
// handed to the new hook at once, in order, up to the first it refuses.
void serial_set_rx_hook(SerialPort& port, SerialRxHook hook, void* context = nullptr);

// Forgets every byte received so far (the ring is emptied).
void serial_discard_input(SerialPort& port);

// The device for a port number 1..8: KIVO_COM<n> when set, else the
// default table (ttyS0..3, ttyUSB0..1, ttyACM0..1).
std::string serial_device_name(int port);

std::int16_t serial_select_port(SerialPort& port, std::int16_t number, std::int16_t line_control, std::int16_t divisor);
// Opens the selected device; 1 when it is open, 0 after printing why not
// (kivocfg's policy does not print: it asks serial_open_error).
// A port that could not be opened behaves like one without a modem: sends
// report the transmitter not ready and nothing is received.
int serial_open(SerialPort& port);
void serial_close(SerialPort& port);
// Why the last serial_open failed, in one line; empty after a good open.
const std::string& serial_open_error(const SerialPort& port);
bool serial_is_open(const SerialPort& port);
// Whether the device is there to talk to: open, and not gone since.
bool serial_device_present(const SerialPort& port);
// Whether the device went away while it was open (unplugged, the line
// process ended).
bool serial_device_gone(const SerialPort& port);
// Whether a stop request ends the call now: one was received and the port
// still heeds it. Prints the one line that says so, the first time.
bool serial_stop_requested(SerialPort& port);
// Whether the call cannot go on: the device is gone or a stop request
// ends it. Every wait for the modem and every transmission loop asks this
// and ends at once, so that the call reaches its hang-up within moments
// instead of working through each time-out.
bool serial_call_over(SerialPort& port);
void serial_set_modem_lines(SerialPort& port, int on);
void serial_flow_on(SerialPort& port);
void serial_flow_off(SerialPort& port);
bool serial_flow_enabled(const SerialPort& port);
// 0 sent, 1 held by flow control, 2 transmitter not ready. A result other
// than 0 comes after a short wait, so callers that offer a byte again
// until their time-out do not load the processor.
int serial_send_byte(SerialPort& port, std::uint16_t value);
// The next received byte 0..255, or 256 when the ring is empty. Never waits
// for a byte; a caller that keeps finding the ring empty (with nothing
// sent between) is let sleep until the next tick or the next byte.
int serial_get_byte(SerialPort& port);

// Sleeps until clock tick `until` (see clock_now) or until input arrives,
// then takes the input into the ring. Without an open port, just sleeps.
void serial_idle_until(SerialPort& port, std::uint64_t until);

// Sleeps until the ring holds a byte, or the clock reaches `deadline`, or
// `at_most` ticks have passed; returns at once when the device is gone.
// Loops that wait for bytes against a time-out call it when the ring is
// empty: a wait then costs a handful of wake-ups instead of one per tick.
void serial_wait_input(SerialPort& port, std::uint64_t deadline, std::uint64_t at_most = UINT64_MAX);

// Takes whatever the device has received into the ring now.
void serial_poll(SerialPort& port);

// The flow-control byte last seen while flow control was on (XON or XOFF).
std::uint8_t serial_flow_state(const SerialPort& port);

}  // namespace kivo
