// The modem command layer: writing AT commands, recognising the modem's
// replies by the end of its output, reading the rest of a reply line.
// kivosend, kivorec and kivocfg each use their own variant (reply texts,
// key handling, transmit marker, echo check), chosen by modem_set_program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "settings/config.h"

namespace kivo {

// Results of modem_wait_reply.
enum ReplyCode : std::int16_t {
    reply_timeout = 0,
    reply_ok = 1,
    reply_connect = 2,
    reply_error = 3,
    reply_no_carrier = 4,
    reply_dialtone = 5,   // kivosend "DIALTONE", the others "NO DIALTONE"
    reply_busy = 6,
    reply_ringing = 7,       // kivorec "RNIG": a RING never ends its waits
    reply_answer = 8,     // kivosend "ANSWER", the others "NO ANSWER"
    reply_custom = 9,     // the caller's own text
    reply_info_1 = 10,    // Class 2 information texts, only while fax_class is 2
    reply_info_2 = 11,
    reply_info_3 = 12,
    reply_info_4 = 13,
    reply_escape = 27,    // Escape pressed while abort_enabled
};

// 1 or 2: the fax class in use; the Class 2 texts are looked for only at 2.
extern std::int16_t fax_class;
// While set (kivosend, only while dialling) Escape ends a wait with 27.
extern std::int16_t abort_enabled;

// The most recent printable characters from the modem (codes 20h and up),
// never cleared between calls: a reply split across two waits still
// matches.
inline constexpr std::size_t reply_ring_size = 64;
extern std::uint8_t reply_ring[reply_ring_size];
extern std::uint8_t reply_ring_index;  // next write position, 0..63

// Selects the program's variant and its serial driver; clears the reply
// ring. Without a call the layer is kivosend's.
void modem_set_program(Program program);

// The fixed reply texts of the variant in use, codes 1 to 8 then 10 to 13
// (empty where a variant has none).
std::string_view reply_text(int code);

// Writes the command (which carries its own final "\r"). 1 when all of it
// went out within 500 ticks, else 0. kivorec and kivocfg print "F" for each
// offer the transmitter refused; kivocfg then also waits up to 72 ticks for
// the modem's echo of the command and returns 1 only when it came.
int modem_send_command(const char* text);

// Waits until the modem's output ends with one of the reply texts or with
// the caller's own `text` compared over `length` characters, for at most
// `limit` ticks. Returns the ReplyCode.
int modem_wait_reply(int length, const char* text, std::uint16_t limit);

// Reads one reply line into buf (size includes the terminating zero):
// skips leading control characters, stops at CR or LF, cuts what does not
// fit, gives up 400 ticks after the call. 1 when anything was stored.
int modem_read_line(char* buf, std::size_t size);

// Text from the remote fax or its modem (station identifiers, reply lines)
// made safe to print: every byte outside printable ASCII becomes '?', so
// that nothing from the line can move the cursor or drive the terminal.
std::string printable_remote_text(std::string_view text);

}  // namespace kivo
