// The serial port driver: the received bytes in RxRing, polled
// transmission with the modem's flow control, the modem-control lines.
// Received bytes are taken from the device whenever the program reads the
// ring or waits; each one is stored in RxRing and then handed to the
// receive hook, in arrival order, before the main line can read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "settings/config.h"

namespace kivo {

// One row of PortTable: what the port number selects.
struct PortEntry {
    std::uint16_t base;    // UART base address
    std::uint8_t irq;      // interrupt line
    std::uint8_t vector;   // irq + 8
    std::uint8_t mask;     // interrupt-controller mask bit, 1 << irq
    std::uint8_t unmask;   // its complement
};

// Indexed by port AND 7: port 8 uses entry 0.
extern const PortEntry PortTable[8];

inline constexpr std::uint8_t xon = 0x11;
inline constexpr std::uint8_t xoff = 0x13;

// The receive ring. The write position is advanced by the driver as bytes
// arrive, the read position by the main line (or by the receive hook while
// it consumes the bytes). Empty when they are equal; holds size - 1 bytes.
struct RxRing {
    std::vector<std::uint8_t> buf;
    std::uint16_t read_pos = 0;
    std::uint16_t write_pos = 0;

    std::uint16_t next(std::uint16_t pos) const {
        return static_cast<std::uint16_t>(pos + 1u == buf.size() ? 0u : pos + 1u);
    }
};
extern RxRing rx_ring;

// Sizes and limits of one program's copy of the driver.
struct SerialVariant {
    std::uint16_t ring_size;        // RxRing: 2048, 8192 or 256
    bool has_flow_control;          // kivocfg: flow control stays off
    bool device_obeys_xon_xoff;     // let the device hold output on XOFF
    bool prints_open_errors;        // kivocfg shows them in its own screen rows
};
// Selects the program's copy (ring size, flow control); empties the ring.
// Without a call the driver is kivosend's.
void serial_set_program(Program program);
const SerialVariant& serial_variant();

// Called with `context` after every received byte has been stored in RxRing
// (the receive capture); the byte is passed too. The device is still read
// in batches: the hook runs once per byte of each batch, with no system
// call between. nullptr: none.
using SerialRxHook = void (*)(void* context, std::uint8_t byte);
void serial_set_rx_hook(SerialRxHook hook, void* context = nullptr);

// The device for a port number 1..8: KIVO_COM<n> when set, else the
// default table (ttyS0..3, ttyUSB0..1, ttyACM0..1).
std::string serial_device_name(int port);

std::int16_t serial_select_port(std::int16_t port, std::int16_t line_control, std::int16_t divisor);
// Opens the selected device; 1 when it is open, 0 after printing why not
// (kivocfg's copy does not print: it asks serial_open_error).
// A port that could not be opened behaves like one without a modem: sends
// report the transmitter not ready and nothing is received.
int serial_open();
void serial_close();
// Why the last serial_open failed, in one line; empty after a good open.
const std::string& serial_open_error();
bool serial_is_open();
void serial_set_modem_lines(int on);
void serial_flow_on();
void serial_flow_off();
bool serial_flow_enabled();
// 0 sent, 1 held by flow control, 2 transmitter not ready. A result other
// than 0 comes after a short wait, so callers that offer a byte again
// until their time-out do not load the processor.
int serial_send_byte(std::uint16_t value);
// The next received byte 0..255, or 256 when RxRing is empty. Never waits
// for a byte; a caller that keeps finding the ring empty (with nothing
// sent between) is let sleep until the next tick or the next byte.
int serial_get_byte();

// Sleeps until clock tick `until` (see clock_now) or until input arrives,
// then takes the input into RxRing. Without an open port, just sleeps.
void serial_idle_until(std::uint64_t until);

// Sleeps until RxRing holds a byte, or timeout_ticks reaches `limit`, or
// `at_most` ticks have passed. Loops that wait for bytes against a time-out
// call it when the ring is empty: a wait then costs a handful of wake-ups
// instead of one per tick.
void serial_wait_input(std::uint16_t limit, std::uint16_t at_most = 0xFFFF);

// Takes whatever the device has received into RxRing now.
void serial_poll();

// The flow-control byte last seen while flow control was on (XON or XOFF).
std::uint8_t serial_flow_state();

}  // namespace kivo
