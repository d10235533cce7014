// A serial device as the serial driver sees it: raw bytes in and out, the
// modem-control lines, CTS, and a wait that wakes on input. Backends: a
// Linux tty (the modem's device, or a pseudo-terminal) and, in tests, a
// scripted modem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kivo {

class Tty {
public:
    virtual ~Tty() = default;

    // Takes up to `max` waiting bytes without blocking; returns their count,
    // 0 when nothing is waiting, -1 when the device is gone (unplugged,
    // the other end of a pseudo-terminal closed).
    virtual int read_some(std::uint8_t* buf, std::size_t max) = 0;

    // Writes what the device takes now without blocking; returns the count
    // taken (0 when it takes nothing), -1 when the device is gone.
    virtual int write_some(const std::uint8_t* buf, std::size_t len) = 0;

    // Bytes written but not yet sent on the line.
    virtual int output_queued() = 0;

    // DTR and RTS on or off.
    virtual void set_modem_lines(bool on) = 0;

    // The modem's clear-to-send line (true where the device has none).
    virtual bool cts() = 0;

    // Lets the device itself hold output while the modem says so: CTS low,
    // and with `xon_xoff` also a received XOFF until XON.
    virtual void set_flow_control(bool on, bool xon_xoff) = 0;

    // Sleeps until clock tick `until` or until input is waiting.
    virtual void wait_input(std::uint64_t until) = 0;

    // As wait_input, for a device that refused output: also ends when it
    // has room again. False when only input ended the wait (the device
    // may still be full); true when it has room or the time is up.
    virtual bool wait_input_or_room(std::uint64_t until) {
        wait_input(until);
        return true;
    }

    // How many bytes the driver lets wait for the line before it reports
    // the transmitter busy: a small window, so that the program stays
    // close to what the modem has taken (a serial port: a few tens of
    // milliseconds; a pseudo-terminal, which buffers more itself: half a
    // second).
    virtual int send_window() { return 64; }
};

// Opens a device by its path, raw 19200 bit/s 8N1 with DTR and RTS raised.
// On failure returns nullptr and a one-line reason in `error`.
using TtyOpener = std::function<std::unique_ptr<Tty>(const std::string& device, std::string& error)>;

// Opens through the opener in use: the Linux device unless a test set another.
std::unique_ptr<Tty> tty_open(const std::string& device, std::string& error);
void tty_use(TtyOpener opener);  // empty: back to the Linux device

// The Linux device itself.
std::unique_ptr<Tty> tty_open_device(const std::string& device, std::string& error);

// The environment variable's value, or empty.
std::string environment(const std::string& name);

}  // namespace kivo
