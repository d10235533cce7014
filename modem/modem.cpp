#include "modem/modem.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "modem/serial.h"
#include "modem/timer.h"
#include "platform/console.h"

namespace kivo {

std::int16_t fax_class = 1;
std::int16_t abort_enabled = 0;
std::uint8_t reply_ring[reply_ring_size] = {};
std::uint8_t reply_ring_index = 0;

namespace {

constexpr std::uint16_t send_limit_ticks = 500;  // about 3.4 s to write one command
constexpr std::uint16_t line_limit_ticks = 400;  // about 2.75 s for one reply line
constexpr std::uint16_t echo_limit_ticks = 72;   // about 0.49 s for kivocfg's echo
constexpr int first_info_code = 10;
// While Escape may end a wait (dialling), the keyboard is looked at every
// 8 ticks (55 ms) at least; other keys are only dropped, whenever the wait
// wakes.
constexpr std::uint16_t key_check_ticks = 8;

struct ModemVariant {
    // Codes 1 to 8, then 10 to 13; code 9 is the caller's own text.
    const char* fixed[8];
    const char* info[4];
    std::size_t custom_size;   // characters the own-text slot holds
    bool reads_keys;           // Escape can end a wait (kivosend)
    bool clears_newest_slot;   // kivorec: forget the last character before waiting
    bool marks_busy_transmitter;  // print "F" when the transmitter refuses a byte
    bool checks_echo;          // kivocfg: a command counts when the modem echoed it
};

constexpr ModemVariant send_variant{
    {"OK", "CONNECT", "ERROR", "NO CARRIER", "DIALTONE", "BUSY", "RING", "ANSWER"},
    {"+FDIS:", "+FCSI:", "+FNSF:", "+FHNG:"},
    40, true, false, false, false};

// "RNIG" on purpose: the RING lines of an incoming call must not end the
// wait for the answer result.
constexpr ModemVariant receive_variant{
    {"OK", "CONNECT", "ERROR", "NO CARRIER", "NO DIALTONE", "BUSY", "RNIG", "NO ANSWER"},
    {"+FDCS:", "+FTSI:", "+FNSS:", "+FHNG:"},
    15, false, true, true, false};

// The own-text slot holds a whole init string for the echo check.
constexpr ModemVariant setup_variant{
    {"OK", "CONNECT", "ERROR", "NO CARRIER", "NO DIALTONE", "BUSY", "RING", "NO ANSWER"},
    {"", "", "", ""},
    sizeof(FaxConfig::init_string), false, false, true, true};

const ModemVariant* variant = &send_variant;

char custom_reply[sizeof(FaxConfig::init_string) + 1] = {};
std::size_t custom_length = 0;

// Whether the ring, read backwards from its newest character, ends with
// the first `length` characters of `text`.
bool ring_ends_with(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t c = reply_ring[(reply_ring_index + reply_ring_size - 1 - i) % reply_ring_size];
        if (c != static_cast<std::uint8_t>(text[length - 1 - i])) return false;
    }
    return true;
}

int match_reply() {
    for (int code = 1; code <= 8; ++code) {
        const char* t = variant->fixed[code - 1];
        if (ring_ends_with(t, std::strlen(t))) return code;
    }
    if (ring_ends_with(custom_reply, custom_length)) return reply_custom;
    if (fax_class == 2) {
        for (int i = 0; i < 4; ++i) {
            const char* t = variant->info[i];
            const std::size_t n = std::strlen(t);
            if (n > 0 && ring_ends_with(t, n)) return first_info_code + i;
        }
    }
    return reply_timeout;
}

void set_custom_reply(int length, const char* text) {
    const std::size_t given = text != nullptr ? std::strlen(text) : 0;
    custom_length = std::min({static_cast<std::size_t>(std::max(length, 0)), given, variant->custom_size});
    std::memcpy(custom_reply, text != nullptr ? text : "", custom_length);
    custom_reply[custom_length] = '\0';
}

// Reads a key when one is waiting: true when it was Escape and Escape may
// end the wait. Every other key is dropped.
bool escape_pressed() {
    if (!console_key_ready()) return false;
    int key = console_read_key();
    if (key == 0) key = 256 + console_read_key();
    return key == 27 && abort_enabled != 0;
}

}  // namespace

void modem_set_program(Program program) {
    switch (program) {
    case Program::send: variant = &send_variant; break;
    case Program::receive: variant = &receive_variant; break;
    case Program::setup: variant = &setup_variant; break;
    }
    serial_set_program(program);
    std::memset(reply_ring, 0, sizeof reply_ring);
    reply_ring_index = 0;
    fax_class = 1;
    abort_enabled = 0;
}

std::string_view reply_text(int code) {
    if (code >= 1 && code <= 8) return variant->fixed[code - 1];
    if (code >= first_info_code && code < first_info_code + 4) return variant->info[code - first_info_code];
    return {};
}

int modem_send_command(const char* text) {
    timeout_ticks = 0;
    for (const char* p = text; *p != '\0' && timeout_ticks < send_limit_ticks; ++p) {
        while (timeout_ticks < send_limit_ticks) {
            const int result = serial_send_byte(static_cast<std::uint8_t>(*p));
            if (result == 0) break;
            if (result == 2 && variant->marks_busy_transmitter) {
                std::fputs("F", stdout);
                std::fflush(stdout);
            }
        }
    }
    if (timeout_ticks >= send_limit_ticks) return 0;
    if (!variant->checks_echo) return 1;
    const int length = static_cast<int>(std::strlen(text)) - 1;
    return modem_wait_reply(length, text, echo_limit_ticks) == reply_custom ? 1 : 0;
}

int modem_wait_reply(int length, const char* text, std::uint16_t limit) {
    set_custom_reply(length, text);
    timeout_ticks = 0;
    if (variant->clears_newest_slot) reply_ring[(reply_ring_index + reply_ring_size - 1) % reply_ring_size] = 0;
    while (timeout_ticks < limit) {
        const int c = serial_get_byte();
        if (c >= 256) {
            if (variant->reads_keys && escape_pressed()) return reply_escape;
            // Once the keyboard can give no more keys, only the modem can end the wait.
            const bool watch_keys = variant->reads_keys && abort_enabled && !console_keys_ended();
            serial_wait_input(limit, watch_keys ? key_check_ticks : 0xFFFF);
            continue;
        }
        if (c < 0x20) continue;
        reply_ring[reply_ring_index] = static_cast<std::uint8_t>(c);
        reply_ring_index = static_cast<std::uint8_t>((reply_ring_index + 1) % reply_ring_size);
        const int code = match_reply();
        if (code != reply_timeout) return code;
    }
    return reply_timeout;
}

int modem_read_line(char* buf, std::size_t size) {
    timeout_ticks = 0;
    if (buf == nullptr || size == 0) return 0;
    buf[0] = '\0';
    std::size_t n = 0;
    int c = 256;
    // Skip the line ends and other low control codes before the text.
    // The budget ends once timeout_ticks exceeds the limit.
    const std::uint16_t end = line_limit_ticks + 1;
    while (true) {
        if (timeout_ticks > line_limit_ticks) return 0;
        c = serial_get_byte();
        if (c < 256 && c > 15) break;
        if (c >= 256) serial_wait_input(end);
    }
    while (true) {
        if (c < 256) {
            if (c == '\r' || c == '\n') break;
            if (n + 1 < size) buf[n++] = static_cast<char>(c);
        }
        if (timeout_ticks > line_limit_ticks) break;
        c = serial_get_byte();
        if (c >= 256) serial_wait_input(end);
    }
    buf[n] = '\0';
    return n > 0 ? 1 : 0;
}

std::string printable_remote_text(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    return out;
}

}  // namespace kivo
