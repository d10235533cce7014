// What a call's child tells kivod on its report pipe, one JSON line per
// report, written and read here only: the sender's progress and phases and
// the stage its call ended in, the receiver's calls, pages and the faxes it
// stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kivo {

struct ChildReport {
    enum class Kind {
        connected,  // sender: the far end answered as a fax
        page,       // sender: `page` confirmed by the far end (the job's own number)
        end,        // sender: the call ended in `stage`
        call,       // receiver: answering a call
        idle,       // receiver: the call is over, the port waits again
        received,   // receiver: a fax stored in received/`name`
        dialling,   // sender: dialling the job's number
        training,   // sender: training at `rate`, `ecm` agreed, pages in `coding`, the far end is `remote`
        sending,    // sender: page `page` of `pages` (the job's numbers) begins at `rate`, `ecm`
        receiving,  // receiver: page `page` begins, the caller is `remote`
        trouble,    // receiver: the port cannot serve calls, for `reason` (idle follows once it can)
        progress,   // either: `octets` have moved between the call and its modem so far
    };
    Kind kind = Kind::idle;
    int page = 0;
    int stage = 0;
    std::string name{};
    int pages = 0;
    int rate = 0;
    bool ecm = false;
    std::string remote{};  // printable text only
    std::string coding{};  // "MH", "MR" or "T.6"; empty when not told
    std::string reason{};  // printable text only, at most max_trouble_length
    std::int64_t octets = 0;
};

// The longest reason a trouble report carries.
inline constexpr std::size_t max_trouble_length = 300;

// The longest remote identifier a report carries.
inline constexpr std::size_t max_remote_id_length = 40;

std::string child_report_line(const ChildReport& report);
// nullopt for a line that is no report, or whose fields have the wrong type.
std::optional<ChildReport> read_child_report(const std::string& line);

// Writes one report as a line on `fd` (the child's end of the pipe).
void send_child_report(int fd, const ChildReport& report);

// How often a call tells its progress while octets move: kivod's watch
// ends a call that told none for a while, so a page on a slow line, which
// keeps octets moving, is never cut, while a stopped process is ended
// within a minute.
inline constexpr std::int64_t progress_interval_ms = 5 * 1000;

// Milliseconds of the steady clock, for ProgressReports.
std::int64_t steady_ms();

// Turns the modem port's count of moved octets into progress reports, at
// most one per progress_interval_ms (the first at once).
class ProgressReports {
public:
    explicit ProgressReports(int fd) : fd_(fd) {}
    // `now_ms` from a steady clock.
    void moved(std::uint64_t octets, std::int64_t now_ms);
    // The report due at `now_ms`, if any (what moved() sends).
    static bool due(std::int64_t last_ms, std::int64_t now_ms) { return now_ms - last_ms >= progress_interval_ms; }

private:
    int fd_;
    bool told_ = false;
    std::int64_t last_ms_ = 0;
};

}  // namespace kivo
