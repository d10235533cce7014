// The caller information a modem gives between the rings when it is asked
// for it (+VCID=1, usually in the modem's init string):
//
//   RING
//   DATE = 1214
//   TIME = 0749
//   NMBR = 5551234      the caller's number ("P" private, "O" unknown)
//   DDI = 100           the number dialled, on lines that pass it
//   RING
//
// Other spellings seen: "NMBR=5551234", "NDID" or "DID" for the number
// dialled. Values are the line's bytes: printable ASCII only, bounded.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

struct CallerId {
    std::string caller;  // empty when not given
    std::string called;  // empty when not given
};

// The longest value kept: numbers are far shorter.
inline constexpr std::size_t caller_id_max = 32;

// Reads one line of the modem's output (without its line end); true when
// it was a caller information line, its value then in `id`.
bool take_caller_id_line(std::string_view line, CallerId& id);

}  // namespace kivo
