#include "modem/serial.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "modem/timer.h"
#include "platform/clock.h"
#include "platform/tty.h"

namespace kivo {

const PortEntry PortTable[8] = {
    {0x2E8, 5, 0x0D, 0x20, 0xDF},  // port 8
    {0x3F8, 4, 0x0C, 0x10, 0xEF},  // port 1
    {0x2F8, 3, 0x0B, 0x08, 0xF7},  // port 2
    {0x3E8, 4, 0x0C, 0x10, 0xEF},  // port 3
    {0x2E8, 3, 0x0B, 0x08, 0xF7},  // port 4
    {0x3E8, 2, 0x0A, 0x04, 0xFB},  // port 5
    {0x2E8, 2, 0x0A, 0x04, 0xFB},  // port 6
    {0x3E8, 5, 0x0D, 0x20, 0xDF},  // port 7
};

RxRing rx_ring;

namespace {

// 19200 bit/s 8N1 carries 1920 octets a second, 13.2 in each fast tick.
constexpr int octets_per_tick = 13;

constexpr SerialVariant send_variant{2048, true, true, true};
// kivorec switches flow control on while it captures the training check:
// the device must not swallow 13h there, which is data.
constexpr SerialVariant receive_variant{8192, true, false, true};
constexpr SerialVariant setup_variant{256, false, false, false};

struct Driver {
    SerialVariant variant = send_variant;
    int entry = 2;
    std::int16_t line_control = 3;
    std::int16_t divisor = 6;
    std::string device;
    bool open = false;                  // serial_open called, serial_close not yet
    bool error_reported = false;        // the open failure was printed
    std::string open_error;             // why the last open failed
    std::unique_ptr<Tty> tty;
    bool flow_enabled = false;
    std::uint8_t flow_state = xon;
    std::vector<std::uint8_t> pending;  // handed to the driver, not yet to the device
    int credit = 0;                     // bytes that may still be queued without a check
    std::uint16_t retry_ticks = 1;      // how long a refused byte waits before its next offer
    int empty_reads = 0;                // consecutive empty serial_get_byte calls
    SerialRxHook hook = nullptr;
    void* hook_context = nullptr;
};

Driver drv;

void reset_ring() {
    if (rx_ring.buf.size() != drv.variant.ring_size) rx_ring.buf.assign(drv.variant.ring_size, 0);
    rx_ring.read_pos = rx_ring.write_pos = 0;
}

std::size_t ring_free() {
    const std::size_t size = rx_ring.buf.size();
    const std::size_t used = (rx_ring.write_pos + size - rx_ring.read_pos) % size;
    return size - 1 - used;
}

void device_gone() {
    std::printf("\nThe modem device %s is gone\n", drv.device.c_str());
    std::fflush(stdout);
    drv.tty.reset();
    drv.pending.clear();
}

void flush_pending() {
    if (!drv.tty || drv.pending.empty()) return;
    const int n = drv.tty->write_some(drv.pending.data(), drv.pending.size());
    if (n < 0) {
        device_gone();
        return;
    }
    drv.pending.erase(drv.pending.begin(), drv.pending.begin() + n);
}

// What the serial interrupt did for each received byte.
void receive_byte(std::uint8_t b) {
    rx_ring.buf[rx_ring.write_pos] = b;
    rx_ring.write_pos = rx_ring.next(rx_ring.write_pos);
    if (drv.flow_enabled && (b == xoff || b == xon)) drv.flow_state = b;
    if (drv.hook != nullptr) drv.hook(drv.hook_context, b);
}

// Takes received bytes from the device while the ring has room; what does
// not fit stays with the device until the ring is read.
void take_input() {
    std::uint8_t chunk[512];
    while (drv.tty) {
        const std::size_t room = std::min(ring_free(), sizeof chunk);
        if (room == 0) return;
        const int n = drv.tty->read_some(chunk, room);
        if (n < 0) {
            device_gone();
            return;
        }
        for (int i = 0; i < n; ++i) receive_byte(chunk[i]);
        if (static_cast<std::size_t>(n) < room) return;
    }
}

bool open_device() {
    if (drv.tty) return true;
    std::string error;
    drv.tty = tty_open(drv.device, error);
    if (drv.tty) return true;
    drv.open_error = error;
    if (!drv.error_reported && drv.variant.prints_open_errors) std::printf("%s\n", error.c_str());
    std::fflush(stdout);
    drv.error_reported = true;
    return false;
}

bool flow_holds() { return drv.flow_enabled && (drv.flow_state == xoff || !drv.tty->cts()); }

// One offer of a byte: 0 taken, 1 held by flow control, 2 not ready.
int offer(std::uint8_t b) {
    if (!drv.tty) return 2;
    if (drv.credit <= 0) {
        serial_poll();
        if (!drv.tty) return 2;
        const int queued = drv.tty->output_queued() + static_cast<int>(drv.pending.size());
        const int window = drv.tty->send_window();
        drv.credit = std::max(0, window - queued);
        // Refill only once half the window is free, and let the byte wait
        // until then: a steady stream then costs one wake-up and one write
        // per half window, not one per tick.
        if (drv.credit < window / 2) {
            drv.credit = 0;
            const int excess = queued - window / 2;
            drv.retry_ticks = static_cast<std::uint16_t>(std::max(1, (excess + octets_per_tick - 1) / octets_per_tick));
        }
        if (flow_holds()) drv.credit = 0;
        if (drv.credit == 0) return drv.flow_enabled ? 1 : 2;
    } else if (drv.flow_enabled && drv.flow_state == xoff) {
        return 1;
    }
    drv.pending.push_back(b);
    if (--drv.credit == 0) flush_pending();
    return 0;
}

}  // namespace

void serial_set_program(Program program) {
    switch (program) {
    case Program::send: drv.variant = send_variant; break;
    case Program::receive: drv.variant = receive_variant; break;
    case Program::setup: drv.variant = setup_variant; break;
    }
    drv.flow_enabled = false;
    drv.flow_state = xon;
    reset_ring();
}

const SerialVariant& serial_variant() { return drv.variant; }

void serial_set_rx_hook(SerialRxHook hook, void* context) {
    drv.hook = hook;
    drv.hook_context = context;
}

std::string serial_device_name(int port) {
    static const char* const defaults[8] = {"/dev/ttyACM1", "/dev/ttyS0",   "/dev/ttyS1",   "/dev/ttyS2",
                                            "/dev/ttyS3",   "/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyACM0"};
    const int entry = port & 7;
    const int number = entry == 0 ? 8 : entry;
    const std::string custom = environment("KIVO_COM" + std::to_string(number));
    return custom.empty() ? defaults[entry] : custom;
}

std::int16_t serial_select_port(std::int16_t port, std::int16_t line_control, std::int16_t divisor) {
    drv.entry = port & 7;
    drv.line_control = line_control;  // the device is always 19200 bit/s 8N1
    drv.divisor = divisor;
    drv.device = serial_device_name(port);
    return 0;
}

int serial_open() {
    if (rx_ring.buf.empty()) reset_ring();
    rx_ring.read_pos = rx_ring.write_pos = 0;
    drv.open = true;
    drv.open_error.clear();
    drv.pending.clear();
    drv.credit = 0;
    drv.empty_reads = 0;
    if (!open_device()) return 0;
    drv.tty->set_modem_lines(true);
    drv.tty->set_flow_control(drv.flow_enabled, drv.variant.device_obeys_xon_xoff);
    rx_ring.read_pos = rx_ring.write_pos = 0;
    return 1;
}

void serial_close() {
    flush_pending();
    drv.tty.reset();  // flow control off, lines dropped, device closed
    drv.open = false;
    drv.error_reported = false;
    drv.pending.clear();
}

bool serial_is_open() { return drv.open; }

const std::string& serial_open_error() { return drv.open_error; }

void serial_set_modem_lines(int on) {
    // Lines dropped before serial_open: the device is opened early so that
    // DTR really stays low for the pause before the open raises it.
    if (!drv.tty && !drv.open && !on && !drv.device.empty()) open_device();
    flush_pending();
    if (drv.tty) drv.tty->set_modem_lines(on != 0);
}

void serial_flow_on() {
    if (!drv.variant.has_flow_control) return;
    drv.flow_enabled = true;
    flush_pending();
    if (drv.tty) drv.tty->set_flow_control(true, drv.variant.device_obeys_xon_xoff);
}

void serial_flow_off() {
    if (!drv.variant.has_flow_control) return;
    drv.flow_enabled = false;
    drv.flow_state = xon;
    drv.credit = 0;
    flush_pending();
    if (drv.tty) drv.tty->set_flow_control(false, false);
}

bool serial_flow_enabled() { return drv.flow_enabled; }

std::uint8_t serial_flow_state() { return drv.flow_state; }

int serial_send_byte(std::uint16_t value) {
    drv.empty_reads = 0;
    const auto b = static_cast<std::uint8_t>(value & 0xFF);
    int result = offer(b);
    if (result == 0) return 0;
    // Not taken: give the line time to drain (or the modem its next byte,
    // an XON) and offer once more, so that a caller's retry loop sleeps,
    // not spins.
    serial_idle_until(clock_now() + drv.retry_ticks);
    drv.retry_ticks = 1;
    result = offer(b);
    return result;
}

int serial_get_byte() {
    if (rx_ring.buf.empty()) reset_ring();
    if (rx_ring.read_pos == rx_ring.write_pos) {
        serial_poll();
        if (rx_ring.read_pos == rx_ring.write_pos && ++drv.empty_reads >= 2) serial_idle_until(clock_now() + 1);
        if (rx_ring.read_pos == rx_ring.write_pos) return 256;
    }
    drv.empty_reads = 0;
    const std::uint8_t b = rx_ring.buf[rx_ring.read_pos];
    rx_ring.read_pos = rx_ring.next(rx_ring.read_pos);
    return b;
}

void serial_wait_input(std::uint16_t limit, std::uint16_t at_most) {
    drv.empty_reads = 0;
    if (rx_ring.buf.empty()) reset_ring();
    serial_poll();
    if (rx_ring.read_pos != rx_ring.write_pos) return;
    const std::uint16_t now = timeout_ticks;
    if (now >= limit) return;
    const std::uint16_t ticks = std::min<std::uint16_t>(static_cast<std::uint16_t>(limit - now), at_most);
    serial_idle_until(clock_now() + ticks);
}

void serial_poll() {
    if (rx_ring.buf.empty()) reset_ring();
    flush_pending();
    take_input();
}

void serial_idle_until(std::uint64_t until) {
    flush_pending();
    if (drv.tty && ring_free() > 0) {
        drv.tty->wait_input(until);
        serial_poll();
    } else {
        // No device, or a full ring: input waiting at the device cannot be
        // taken, so it must not cut the sleep short.
        clock_sleep_until(until);
    }
}

}  // namespace kivo
