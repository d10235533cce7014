#include "modem/serial.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/clock.h"
#include "platform/stop_signal.h"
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

namespace {

// 19200 bit/s 8N1 carries 1920 octets a second, 13.2 in each fast tick.
constexpr int octets_per_tick = 13;

void reset_ring(SerialPort& port) {
    if (port.ring.buf.size() != port.policy.ring_size) port.ring.buf.assign(port.policy.ring_size, 0);
    port.ring.read_pos = port.ring.write_pos = 0;
}

std::size_t ring_free(const SerialPort& port) {
    const std::size_t size = port.ring.buf.size();
    const std::size_t used = (port.ring.write_pos + size - port.ring.read_pos) % size;
    return size - 1 - used;
}

void device_gone(SerialPort& port) {
    std::printf("\nThe modem device %s is gone\n", port.device.c_str());
    std::fflush(stdout);
    port.tty.reset();
    port.pending.clear();
    port.gone = true;
}

void count_moved(SerialPort& port, int n) {
    if (n <= 0) return;
    port.octets_moved += static_cast<std::uint64_t>(n);
    if (port.on_octets) port.on_octets(port.octets_moved);
}

void flush_pending(SerialPort& port) {
    if (!port.tty || port.pending.empty()) return;
    const int n = port.tty->write_some(port.pending.data(), port.pending.size());
    if (n < 0) {
        device_gone(port);
        return;
    }
    port.pending.erase(port.pending.begin(), port.pending.begin() + n);
    count_moved(port, n);
    port.device_full = !port.pending.empty();
}

// Writes what is pending unless the device is known to be full.
void flush_if_room(SerialPort& port) {
    if (!port.device_full) flush_pending(port);
}

// What the serial interrupt did for each received byte: the flow-control
// state, then the hook, then the ring for what the hook left.
void receive_byte(SerialPort& port, std::uint8_t b) {
    if (port.flow_enabled && (b == xoff || b == xon)) port.flow_state = b;
    if (port.hook != nullptr && port.hook(port.hook_context, b)) return;
    port.ring.buf[port.ring.write_pos] = b;
    port.ring.write_pos = port.ring.next(port.ring.write_pos);
}

// Takes received bytes from the device while the ring has room; what does
// not fit stays with the device until the ring is read.
void take_input(SerialPort& port) {
    std::uint8_t chunk[512];
    while (port.tty) {
        const std::size_t room = std::min(ring_free(port), sizeof chunk);
        if (room == 0) return;
        const int n = port.tty->read_some(chunk, room);
        if (n < 0) {
            device_gone(port);
            return;
        }
        for (int i = 0; i < n; ++i) receive_byte(port, chunk[i]);
        count_moved(port, n);
        if (static_cast<std::size_t>(n) < room) return;
    }
}

bool open_device(SerialPort& port) {
    if (port.tty) return true;
    std::string error;
    port.tty = tty_open(port.device, error);
    if (port.tty) return true;
    port.open_error = error;
    if (!port.error_reported && port.policy.prints_open_errors) std::printf("%s\n", error.c_str());
    std::fflush(stdout);
    port.error_reported = true;
    return false;
}

bool flow_holds(SerialPort& port) { return port.flow_enabled && (port.flow_state == xoff || !port.tty->cts()); }

// Room for new bytes in the device's send window: refilled only once half
// the window is free, and the byte waits until then, so that a steady
// stream costs one wake-up and one write per half window, not one per tick.
void refill_credit(SerialPort& port) {
    const int queued = port.tty->output_queued() + static_cast<int>(port.pending.size());
    const int window = port.tty->send_window();
    port.credit = std::max(0, window - queued);
    if (port.credit < window / 2) {
        port.credit = 0;
        const int excess = queued - window / 2;
        port.retry_ticks = static_cast<std::uint16_t>(std::max(1, (excess + octets_per_tick - 1) / octets_per_tick));
    }
    if (flow_holds(port)) port.credit = 0;
}

// One offer of a byte: 0 taken, 1 held by flow control, 2 not ready.
int offer(SerialPort& port, std::uint8_t b) {
    if (!port.tty) return 2;
    if (port.credit <= 0) {
        serial_poll(port);
        if (!port.tty) return 2;
        refill_credit(port);
        if (port.credit == 0) return port.flow_enabled ? 1 : 2;
    } else if (port.flow_enabled && port.flow_state == xoff) {
        return 1;
    }
    port.pending.push_back(b);
    if (--port.credit == 0) flush_if_room(port);
    return 0;
}

}  // namespace

SerialPort::SerialPort(const SerialPolicy& p) : policy(p) { reset_ring(*this); }

SerialPort::~SerialPort() = default;

void serial_set_rx_hook(SerialPort& port, SerialRxHook hook, void* context) {
    port.hook = hook;
    port.hook_context = context;
    while (hook != nullptr && !port.ring.empty() && hook(context, port.ring.buf[port.ring.read_pos]))
        port.ring.read_pos = port.ring.next(port.ring.read_pos);
}

void serial_discard_input(SerialPort& port) { port.ring.read_pos = port.ring.write_pos; }

std::string serial_device_name(int port) {
    static const char* const defaults[8] = {"/dev/ttyACM1", "/dev/ttyS0",   "/dev/ttyS1",   "/dev/ttyS2",
                                            "/dev/ttyS3",   "/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyACM0"};
    const int entry = port & 7;
    const int number = entry == 0 ? 8 : entry;
    const std::string custom = environment("KIVO_COM" + std::to_string(number));
    return custom.empty() ? defaults[entry] : custom;
}

std::int16_t serial_select_port(SerialPort& port, std::int16_t number, std::int16_t line_control,
                                std::int16_t divisor) {
    port.entry = number & 7;
    port.line_control = line_control;  // the device is always 19200 bit/s 8N1
    port.divisor = divisor;
    port.device = serial_device_name(number);
    return 0;
}

int serial_open(SerialPort& port) {
    serial_discard_input(port);
    port.open = true;
    port.gone = false;
    port.heeds_stop = true;
    port.stop_reported = false;
    port.open_error.clear();
    port.pending.clear();
    port.device_full = false;
    port.credit = 0;
    port.empty_reads = 0;
    if (!open_device(port)) return 0;
    port.tty->set_modem_lines(true);
    port.tty->set_flow_control(port.flow_enabled, port.policy.device_obeys_xon_xoff);
    serial_discard_input(port);
    return 1;
}

void serial_close(SerialPort& port) {
    flush_pending(port);
    port.tty.reset();  // flow control off, lines dropped, device closed
    port.open = false;
    port.error_reported = false;
    port.pending.clear();
}

bool serial_is_open(const SerialPort& port) { return port.open; }

bool serial_device_present(const SerialPort& port) { return port.open && port.tty != nullptr; }

bool serial_device_gone(const SerialPort& port) { return port.gone; }

bool serial_stop_requested(SerialPort& port) {
    const int sig = stop_signal_pending();
    if (sig == 0 || !port.heeds_stop) return false;
    if (!port.stop_reported) {
        std::printf("\nInterrupted by %s: ending the call\n", stop_signal_name(sig));
        std::fflush(stdout);
        port.stop_reported = true;
    }
    return true;
}

bool serial_call_over(SerialPort& port) { return port.gone || serial_stop_requested(port); }

const std::string& serial_open_error(const SerialPort& port) { return port.open_error; }

void serial_set_modem_lines(SerialPort& port, int on) {
    // Lines dropped before serial_open: the device is opened early so that
    // DTR really stays low for the pause before the open raises it.
    if (!port.tty && !port.open && !on && !port.device.empty()) open_device(port);
    flush_pending(port);
    if (port.tty) port.tty->set_modem_lines(on != 0);
}

void serial_flow_on(SerialPort& port) {
    if (!port.policy.has_flow_control) return;
    port.flow_enabled = true;
    flush_pending(port);
    if (port.tty) port.tty->set_flow_control(true, port.policy.device_obeys_xon_xoff);
}

void serial_flow_off(SerialPort& port) {
    if (!port.policy.has_flow_control) return;
    port.flow_enabled = false;
    port.flow_state = xon;
    port.credit = 0;
    flush_pending(port);
    if (port.tty) port.tty->set_flow_control(false, false);
}

bool serial_flow_enabled(const SerialPort& port) { return port.flow_enabled; }

std::uint8_t serial_flow_state(const SerialPort& port) { return port.flow_state; }

int serial_send_byte(SerialPort& port, std::uint16_t value) {
    port.empty_reads = 0;
    const auto b = static_cast<std::uint8_t>(value & 0xFF);
    if (offer(port, b) == 0) return 0;
    // Not taken: give the line time to drain (or the modem its next byte,
    // an XON) and offer once more, so that a caller's retry loop sleeps,
    // not spins.
    serial_idle_until(port, clock_now() + port.retry_ticks);
    port.retry_ticks = 1;
    return offer(port, b);
}

int serial_get_byte(SerialPort& port) {
    RxRing& ring = port.ring;
    if (ring.empty()) {
        serial_poll(port);
        if (ring.empty() && ++port.empty_reads >= 2) serial_idle_until(port, clock_now() + 1);
        if (ring.empty()) return 256;
    }
    port.empty_reads = 0;
    const std::uint8_t b = ring.buf[ring.read_pos];
    ring.read_pos = ring.next(ring.read_pos);
    return b;
}

void serial_wait_input(SerialPort& port, std::uint64_t deadline, std::uint64_t at_most) {
    port.empty_reads = 0;
    serial_poll(port);
    // A device found gone sends nothing more: the caller sees it at once.
    if (!port.ring.empty() || port.gone) return;
    const std::uint64_t now = clock_now();
    if (now >= deadline) return;
    serial_idle_until(port, now + std::min(deadline - now, at_most));
}

void serial_poll(SerialPort& port) {
    flush_if_room(port);
    take_input(port);
}

void serial_idle_until(SerialPort& port, std::uint64_t until) {
    flush_if_room(port);
    if (port.tty && ring_free(port) > 0) {
        // A full device is waited on until it takes output again, instead
        // of offering it the same bytes once a tick.
        if (!port.device_full)
            port.tty->wait_input(until);
        else if (port.tty->wait_input_or_room(until))
            port.device_full = false;
        serial_poll(port);
    } else {
        // No device, or a full ring: input waiting at the device cannot be
        // taken, so it must not cut the sleep short.
        clock_sleep_until(until);
        port.device_full = false;
    }
}

}  // namespace kivo
