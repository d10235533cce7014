// The call log, kivo.log beside kivo.cfg (or the file named by KIVO_LOG):
// one line per call, sending or receiving, failed calls too. Fields are
// separated by tabs, so that `tail -f`, `cut` and a spreadsheet read it:
//
//   start  direction  port  peer  pages  seconds  bit/s  resolution  status  meaning  files
//
// start is local ISO 8601 time; peer is the number dialled or the remote
// station's identifier; a value not known is "-". status means the same
// for both directions (see call_log_status); meaning says it in words. A byte that would break
// the line (control characters, the tab, a backslash) is written as \xNN,
// and in the list of files a blank inside a name as well.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo {

enum class CallDirection { send, receive };

// The vertical resolution of a call's pages: standard 3.85 lines/mm, fine
// 7.7 lines/mm.
enum class CallResolution { unknown, standard, fine };

// One finished call, as the log (and kivorec's per-fax command) sees it.
struct CallRecord {
    std::int64_t start = 0;  // seconds since the epoch
    CallDirection direction = CallDirection::receive;
    std::string port;          // the device of the modem
    std::string peer;          // number dialled, or remote identifier in printable form
    int pages = 0;             // pages confirmed (sending) or received
    int refused_pages = 0;     // receiving: pages answered with RTN (also said in `meaning`)
    std::int64_t seconds = 0;  // duration of the call
    int bit_rate = 0;          // bit/s of the page data, 0 when none was agreed
    CallResolution resolution = CallResolution::unknown;
    int status = 0;                  // the program's exit status for this call
    bool cancelled = false;          // sending: its job was cancelled during the call
    std::string meaning;             // what the status says, in words, from the program
    std::vector<std::string> files;  // files the call left (page images, PDF)
};

// The log's status column, one meaning for both directions:
//   0        the call did all it was for: every page sent and confirmed, or
//            a fax received with every page stored
//   1-12     a sending call that did not, as the sending program's exit
//            status says (1 some pages confirmed, 2 none, ..., 11 busy)
//   13       a fax received in part: a page could not be stored or read
//   14       a sending call ended because its job was cancelled
//   128 + N  stopped by signal N before it was done
//   255      no fax received (no call answered, or not a fax)
inline constexpr int call_log_received_in_part = 13;
inline constexpr int call_log_cancelled = 14;
inline constexpr int call_log_no_fax = 255;
int call_log_status(const CallRecord& call);

// The log line of one call, ending in a newline.
std::string call_log_line(const CallRecord& call, const std::string& start_text);

// KIVO_LOG when set and not empty, else kivo.log in `dir` (the folder of
// the settings file that was read).
std::string call_log_path(const char* kivo_log, const std::string& dir);

// Appends the call's line to the log at `path` in one write. False with a
// one-line reason in `error`.
bool call_log_append(const CallRecord& call, const std::string& path, std::string& error);

}  // namespace kivo
