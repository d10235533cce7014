/*
 * Writes and reads the child's report lines. child_report_line puts a kind's name under "report"
 * along with only the fields that kind carries. read_child_report maps the name back through the
 * same table and checks just that kind's fields, with their ranges. send_child_report writes one
 * line to the pipe, and ProgressReports limits how often progress reports go out through it.
 */
#include "service/child_report.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "service/json_fields.h"

namespace kivo {

using nlohmann::json;

namespace {

// One table serves both directions, so the names written and read always agree; lookups scan it in
// full, so order does not matter.
constexpr std::array<std::pair<ChildReport::Kind, const char*>, 12> kind_names{{
    {ChildReport::Kind::connected, "connected"},
    {ChildReport::Kind::page, "page"},
    {ChildReport::Kind::end, "end"},
    {ChildReport::Kind::call, "call"},
    {ChildReport::Kind::idle, "idle"},
    {ChildReport::Kind::received, "received"},
    {ChildReport::Kind::dialling, "dialling"},
    {ChildReport::Kind::training, "training"},
    {ChildReport::Kind::sending, "sending"},
    {ChildReport::Kind::receiving, "receiving"},
    {ChildReport::Kind::trouble, "trouble"},
    {ChildReport::Kind::progress, "progress"},
}};

// The highest bit rate a fax modem uses, with room to spare.
constexpr std::int64_t max_rate = 1000000;

// rate and ecm are both required; rate is limited to 0..max_rate, so the cast to int below can not
// overflow.
bool read_rate(const json& j, ChildReport& r) {
    std::int64_t n = 0;
    std::string error;
    if (!read_int_field(j, "rate", 0, max_rate, true, n, error) || !read_bool_field(j, "ecm", true, r.ecm, error))
        return false;
    r.rate = static_cast<int>(n);
    return true;
}

// The page codings a report may name; anything else is no report.
bool read_coding(const json& j, ChildReport& r) {
    std::string error;
    // coding is not required, and empty passes; any other value must be exactly MH, MR or T.6, so
    // "mh" is refused.
    if (!read_string_field(j, "coding", 8, false, r.coding, error)) return false;
    return r.coding.empty() || r.coding == "MH" || r.coding == "MR" || r.coding == "T.6";
}

}  // namespace

std::string child_report_line(const ChildReport& r) {
    json j;
    for (const auto& [kind, name] : kind_names)
        if (kind == r.kind) j["report"] = name;
    using K = ChildReport::Kind;
    if (r.kind == K::page || r.kind == K::sending || r.kind == K::receiving) j["page"] = r.page;
    if (r.kind == K::sending) j["pages"] = r.pages;
    // training and sending both carry rate and ecm, matching read_rate on the reading side for
    // those two kinds.
    if (r.kind == K::training || r.kind == K::sending) j["rate"] = r.rate, j["ecm"] = r.ecm;
    if (r.kind == K::training || r.kind == K::receiving) j["remote"] = r.remote;
    // coding is written only when known, which the reader allows because the field is optional.
    if (r.kind == K::training && !r.coding.empty()) j["coding"] = r.coding;
    if (r.kind == K::end) j["stage"] = r.stage;
    if (r.kind == K::received) j["name"] = r.name;
    if (r.kind == K::trouble) j["reason"] = r.reason;
    if (r.kind == K::progress) j["octets"] = r.octets;
    // The replace handler turns invalid UTF-8 in remote, name or reason into replacement
    // characters instead of throwing; the trailing newline makes one report per line.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<ChildReport> read_child_report(const std::string& line) {
    // With exceptions off, broken JSON parses to a discarded value instead of throwing.
    const json j = json::parse(line, nullptr, false);
    std::string kind, error;
    if (!read_string_field(j, "report", 16, true, kind, error)) return std::nullopt;
    ChildReport r;
    bool known = false;
    for (const auto& [k, name] : kind_names)
        if (kind == name) r.kind = k, known = true;
    if (!known) return std::nullopt;
    // n is shared by every integer field below and copied out after each read.
    std::int64_t n = 0;
    switch (r.kind) {
    case ChildReport::Kind::page:
        // A confirmed page is numbered from 1.
        if (!read_int_field(j, "page", 1, INT_MAX, true, n, error)) return std::nullopt;
        r.page = static_cast<int>(n);
        break;
    case ChildReport::Kind::end:
        if (!read_int_field(j, "stage", 0, INT_MAX, true, n, error)) return std::nullopt;
        r.stage = static_cast<int>(n);
        break;
    case ChildReport::Kind::received:
        if (!read_string_field(j, "name", 255, true, r.name, error)) return std::nullopt;
        break;
    case ChildReport::Kind::training:
        if (!read_rate(j, r) || !read_string_field(j, "remote", max_remote_id_length, true, r.remote, error) ||
            !read_coding(j, r))
            return std::nullopt;
        break;
    case ChildReport::Kind::sending:
        if (!read_rate(j, r) || !read_int_field(j, "page", 1, INT_MAX, true, n, error)) return std::nullopt;
        r.page = static_cast<int>(n);
        // pages may not be below the page just read: page 3 with pages 2 is refused.
        if (!read_int_field(j, "pages", r.page, INT_MAX, true, n, error)) return std::nullopt;
        r.pages = static_cast<int>(n);
        break;
    case ChildReport::Kind::receiving:
        // Unlike page and sending, a receiving report may carry page 0.
        if (!read_int_field(j, "page", 0, INT_MAX, true, n, error) ||
            !read_string_field(j, "remote", max_remote_id_length, true, r.remote, error))
            return std::nullopt;
        r.page = static_cast<int>(n);
        break;
    case ChildReport::Kind::trouble:
        if (!read_string_field(j, "reason", max_trouble_length, true, r.reason, error)) return std::nullopt;
        break;
    case ChildReport::Kind::progress:
        if (!read_int_field(j, "octets", 0, INT64_MAX, true, r.octets, error)) return std::nullopt;
        break;
    // connected, call, idle and dialling carry nothing beyond their name; fields not read keep
    // their defaults.
    default: break;
    }
    return r;
}

void send_child_report(int fd, const ChildReport& report) {
    const std::string line = child_report_line(report);
    std::size_t done = 0;
    while (done < line.size()) {
        // A short write continues from where it stopped and EINTR retries. Any other error or a
        // zero write drops the rest of the line without telling the caller.
        const ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace kivo

namespace kivo {

std::int64_t steady_ms() {
    using namespace std::chrono;
    // The steady clock does not jump when the wall clock is set, so intervals stay true.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void ProgressReports::moved(std::uint64_t octets, std::int64_t now_ms) {
    // The first call always sends; later ones send only when progress_interval_ms has passed since
    // the last report sent. With the last at 10000 ms, a call at 14999 is skipped and one at 15000
    // sends.
    if (told_ && !due(last_ms_, now_ms)) return;
    told_ = true;
    last_ms_ = now_ms;
    ChildReport r{.kind = ChildReport::Kind::progress};
    // The unsigned count is clamped to INT64_MAX so it fits the signed field that the reader
    // accepts.
    r.octets = static_cast<std::int64_t>(std::min<std::uint64_t>(octets, INT64_MAX));
    send_child_report(fd_, r);
}

}  // namespace kivo
