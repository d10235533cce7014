// The modem command layer: writing AT commands, recognising the modem's
// replies by the end of its output, reading the rest of a reply line. All
// of it works on a ModemSession, which the program owns and passes in: the
// serial port, the most recent characters from the modem, the fax class in
// use, whether Escape may end a wait, and the program's reply dialect (the
// texts it listens for and how it treats keys and the transmitter) as data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "modem/serial.h"
#include "modem/timer.h"

namespace kivo {

// Results of modem_wait_reply.
enum ReplyCode : std::int16_t {
    reply_timeout = 0,
    reply_ok = 1,
    reply_connect = 2,
    reply_error = 3,
    reply_no_carrier = 4,
    reply_dialtone = 5,  // kivosend "DIALTONE", the others "NO DIALTONE"
    reply_busy = 6,
    reply_ringing = 7,  // kivorec "RNIG": a RING never ends its waits
    reply_answer = 8,   // kivosend "ANSWER", the others "NO ANSWER"
    reply_custom = 9,   // the caller's own text
    reply_info_1 = 10,  // Class 2 information texts, only while fax_class is 2
    reply_info_2 = 11,
    reply_info_3 = 12,
    reply_info_4 = 13,
    reply_escape = 27,  // Escape pressed while abort_enabled
};

// One program's way of talking to the modem.
struct ModemPolicy {
    // Codes 1 to 8, then 10 to 13; code 9 is the caller's own text.
    const char* fixed[8];
    const char* info[4];
    std::size_t custom_size;      // characters the own-text slot holds
    bool reads_keys;              // Escape can end a wait (kivosend)
    bool clears_newest_slot;      // kivorec: forget the last character before waiting
    bool marks_busy_transmitter;  // print "F" when the transmitter refuses a command
    bool checks_echo;             // kivocfg: a command counts when the modem echoed it
    SerialPolicy serial;
};

extern const ModemPolicy send_modem_policy;
extern const ModemPolicy receive_modem_policy;
extern const ModemPolicy setup_modem_policy;

// The most recent printable characters from the modem (codes 20h and up),
// never cleared between waits: a reply split across two waits still matches.
inline constexpr std::size_t reply_ring_size = 64;
// The longest own text a wait can look for (a whole init string).
inline constexpr std::size_t custom_reply_max = 48;

struct ModemSession {
    explicit ModemSession(const ModemPolicy& p = send_modem_policy) : policy(&p), port(p.serial) {}

    const ModemPolicy* policy;
    SerialPort port;
    std::array<std::uint8_t, reply_ring_size> reply_ring{};
    std::uint8_t reply_ring_index = 0;  // next write position, 0..63
    char custom_reply[custom_reply_max + 1] = {};
    std::size_t custom_length = 0;
    // 1 or 2: the fax class in use; the Class 2 texts are looked for only at 2.
    std::int16_t fax_class = 1;
    // While set (kivosend, only while dialling) Escape ends a wait with 27.
    bool abort_enabled = false;
};

// The fixed reply texts of the session's policy, codes 1 to 8 then 10 to 13
// (empty where a policy has none).
std::string_view reply_text(const ModemSession& m, int code);

// Writes the command (which carries its own final "\r"). 1 when all of it
// went out within 500 ticks, else 0. kivorec and kivocfg print "F" for each
// offer the transmitter refused; kivocfg then also waits up to 72 ticks for
// the modem's echo of the command and returns 1 only when it came.
int modem_send_command(ModemSession& m, const char* text);

// Waits until the modem's output ends with one of the reply texts or with
// the caller's own `text` compared over `length` characters, for at most
// `limit` ticks. Returns the ReplyCode.
int modem_wait_reply(ModemSession& m, int length, const char* text, std::uint64_t limit);
// The same, until an absolute deadline.
int modem_wait_reply_until(ModemSession& m, int length, const char* text, Deadline end);

// "OK" within `limit` ticks: the ReplyCode of the wait.
inline int modem_wait_ok(ModemSession& m, std::uint64_t limit) { return modem_wait_reply(m, 2, "OK", limit); }

// Reads one reply line into buf (size includes the terminating zero):
// skips leading control characters, stops at CR or LF, cuts what does not
// fit, gives up 400 ticks after the call. 1 when anything was stored.
int modem_read_line(ModemSession& m, char* buf, std::size_t size);

// The session's port waits n units of 10 ms (see delay_10ms), or a Pause.
inline void delay_10ms(ModemSession& m, std::int16_t n) { delay_10ms(m.port, n); }
inline void delay(ModemSession& m, Pause pause) { delay_10ms(m.port, pause.units_10ms); }

// Text from the remote fax or its modem (station identifiers, reply lines)
// made safe to print: every byte outside printable ASCII becomes '?', so
// that nothing from the line can move the cursor or drive the terminal.
std::string printable_remote_text(std::string_view text);

}  // namespace kivo
