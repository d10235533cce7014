#include "modem/modem.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "settings/config.h"

namespace kivo {

namespace {

constexpr std::uint64_t send_limit_ticks = 500;  // about 3.4 s to write one command
constexpr std::uint64_t line_limit_ticks = 400;  // about 2.75 s for one reply line
constexpr std::uint64_t echo_limit_ticks = 72;   // about 0.49 s for kivocfg's echo
constexpr int first_info_code = 10;
// While Escape may end a wait (dialling), the keyboard is looked at every
// 8 ticks (55 ms) at least; other keys are only dropped, whenever the wait
// wakes.
constexpr std::uint64_t key_check_ticks = 8;

static_assert(custom_reply_max >= sizeof(FaxConfig::init_string));

// Whether the ring, read backwards from its newest character, ends with
// the first `length` characters of `text`.
bool ring_ends_with(const ModemSession& m, const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t c = m.reply_ring[(m.reply_ring_index + reply_ring_size - 1 - i) % reply_ring_size];
        if (c != static_cast<std::uint8_t>(text[length - 1 - i])) return false;
    }
    return true;
}

int match_info(const ModemSession& m) {
    for (int i = 0; i < 4; ++i) {
        const char* t = m.policy->info[i];
        const std::size_t n = std::strlen(t);
        if (n > 0 && ring_ends_with(m, t, n)) return first_info_code + i;
    }
    return reply_timeout;
}

int match_reply(const ModemSession& m) {
    for (int code = 1; code <= 8; ++code) {
        const char* t = m.policy->fixed[code - 1];
        if (ring_ends_with(m, t, std::strlen(t))) return code;
    }
    if (ring_ends_with(m, m.custom_reply, m.custom_length)) return reply_custom;
    return m.fax_class == 2 ? match_info(m) : reply_timeout;
}

void set_custom_reply(ModemSession& m, int length, const char* text) {
    const std::size_t given = text != nullptr ? std::strlen(text) : 0;
    m.custom_length = std::min({static_cast<std::size_t>(std::max(length, 0)), given, m.policy->custom_size});
    std::memcpy(m.custom_reply, text != nullptr ? text : "", m.custom_length);
    m.custom_reply[m.custom_length] = '\0';
}

// Reads a key when a whole one is waiting: true when it was Escape and
// Escape may end the wait. Every other key is dropped. Nothing here waits
// for the keyboard: the second half of an extended key is taken only when
// it is already there (a lone NUL, Ctrl-@, has none), and an unfinished
// terminal sequence is dropped.
bool escape_pressed(const ModemSession& m) {
    int key = console_poll_key();
    if (key == 0) key = console_key_ready() ? 256 + console_poll_key() : 256;
    return key == 27 && m.abort_enabled;
}

void store_reply_char(ModemSession& m, int c) {
    m.reply_ring[m.reply_ring_index] = static_cast<std::uint8_t>(c);
    m.reply_ring_index = static_cast<std::uint8_t>((m.reply_ring_index + 1) % reply_ring_size);
}

// Offers one byte of a command until the transmitter takes it or the
// command's time runs out. The transmitter's "F" mark is printed once per
// command (`marked`), not once per refused offer: a port without a modem
// would otherwise fill the screen with them.
bool send_command_byte(ModemSession& m, std::uint8_t b, Deadline end, bool& marked) {
    while (!end.passed() && !serial_call_over(m.port)) {
        const int result = serial_send_byte(m.port, b);
        if (result == 0) return true;
        if (result == 2 && m.policy->marks_busy_transmitter && !marked) {
            std::fputs("F", stdout);
            std::fflush(stdout);
            marked = true;
        }
    }
    return false;
}

}  // namespace

constexpr ModemPolicy send_modem_policy{
    .fixed = {"OK", "CONNECT", "ERROR", "NO CARRIER", "DIALTONE", "BUSY", "RING", "ANSWER"},
    .info = {"+FDIS:", "+FCSI:", "+FNSF:", "+FHNG:"},
    .custom_size = 40,
    .reads_keys = true,
    .clears_newest_slot = false,
    .marks_busy_transmitter = false,
    .checks_echo = false,
    .serial = send_serial_policy,
};

// "RNIG" on purpose: the RING lines of an incoming call must not end the
// wait for the answer result.
constexpr ModemPolicy receive_modem_policy{
    .fixed = {"OK", "CONNECT", "ERROR", "NO CARRIER", "NO DIALTONE", "BUSY", "RNIG", "NO ANSWER"},
    .info = {"+FDCS:", "+FTSI:", "+FNSS:", "+FHNG:"},
    .custom_size = 15,
    .reads_keys = false,
    .clears_newest_slot = true,
    .marks_busy_transmitter = true,
    .checks_echo = false,
    .serial = receive_serial_policy,
};

// The own-text slot holds a whole init string for the echo check.
constexpr ModemPolicy setup_modem_policy{
    .fixed = {"OK", "CONNECT", "ERROR", "NO CARRIER", "NO DIALTONE", "BUSY", "RING", "NO ANSWER"},
    .info = {"", "", "", ""},
    .custom_size = sizeof(FaxConfig::init_string),
    .reads_keys = false,
    .clears_newest_slot = false,
    .marks_busy_transmitter = true,
    .checks_echo = true,
    .serial = setup_serial_policy,
};

std::string_view reply_text(const ModemSession& m, int code) {
    if (code >= 1 && code <= 8) return m.policy->fixed[code - 1];
    if (code >= first_info_code && code < first_info_code + 4) return m.policy->info[code - first_info_code];
    return {};
}

int modem_send_command(ModemSession& m, const char* text) {
    const Deadline end = Deadline::in(send_limit_ticks);
    bool marked = false;
    for (const char* p = text; *p != '\0'; ++p)
        if (!send_command_byte(m, static_cast<std::uint8_t>(*p), end, marked)) return 0;
    if (end.passed()) return 0;
    if (!m.policy->checks_echo) return 1;
    const int length = static_cast<int>(std::strlen(text)) - 1;
    return modem_wait_reply(m, length, text, echo_limit_ticks) == reply_custom ? 1 : 0;
}

int modem_wait_reply(ModemSession& m, int length, const char* text, std::uint64_t limit) {
    return modem_wait_reply_until(m, length, text, Deadline::in(limit));
}

int modem_wait_reply_until(ModemSession& m, int length, const char* text, Deadline end) {
    set_custom_reply(m, length, text);
    if (m.policy->clears_newest_slot) m.reply_ring[(m.reply_ring_index + reply_ring_size - 1) % reply_ring_size] = 0;
    while (!end.passed() && !serial_call_over(m.port)) {
        const int c = serial_get_byte(m.port);
        if (c >= 256) {
            if (m.policy->reads_keys && escape_pressed(m)) return reply_escape;
            // Once the keyboard can give no more keys, only the modem can end the wait.
            const bool watch_keys = m.policy->reads_keys && m.abort_enabled && !console_keys_ended();
            serial_wait_input(m.port, end.tick, watch_keys ? key_check_ticks : UINT64_MAX);
            continue;
        }
        if (c < 0x20) continue;
        store_reply_char(m, c);
        const int code = match_reply(m);
        if (code != reply_timeout) return code;
    }
    return reply_timeout;
}

int modem_read_line(ModemSession& m, char* buf, std::size_t size) {
    if (buf == nullptr || size == 0) return 0;
    buf[0] = '\0';
    // The budget ends once more than the limit has passed.
    const Deadline end = Deadline::in(line_limit_ticks + 1);
    std::size_t n = 0;
    int c = 256;
    // Skip the line ends and other low control codes before the text.
    while (true) {
        if (end.passed() || serial_call_over(m.port)) return 0;
        c = serial_get_byte(m.port);
        if (c < 256 && c > 15) break;
        if (c >= 256) serial_wait_input(m.port, end.tick);
    }
    while (true) {
        if (c < 256) {
            if (c == '\r' || c == '\n') break;
            if (n + 1 < size) buf[n++] = static_cast<char>(c);
        }
        if (end.passed() || serial_call_over(m.port)) break;
        c = serial_get_byte(m.port);
        if (c >= 256) serial_wait_input(m.port, end.tick);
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
