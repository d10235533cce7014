#include "service/child_report.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "service/json_fields.h"

namespace kivo {

using nlohmann::json;

namespace {

constexpr std::array<std::pair<ChildReport::Kind, const char*>, 6> kind_names{{
    {ChildReport::Kind::connected, "connected"},
    {ChildReport::Kind::page, "page"},
    {ChildReport::Kind::end, "end"},
    {ChildReport::Kind::call, "call"},
    {ChildReport::Kind::idle, "idle"},
    {ChildReport::Kind::received, "received"},
}};

}  // namespace

std::string child_report_line(const ChildReport& r) {
    json j;
    for (const auto& [kind, name] : kind_names)
        if (kind == r.kind) j["report"] = name;
    if (r.kind == ChildReport::Kind::page) j["page"] = r.page;
    if (r.kind == ChildReport::Kind::end) j["stage"] = r.stage;
    if (r.kind == ChildReport::Kind::received) j["name"] = r.name;
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<ChildReport> read_child_report(const std::string& line) {
    const json j = json::parse(line, nullptr, false);
    std::string kind, error;
    if (!read_string_field(j, "report", 16, true, kind, error)) return std::nullopt;
    ChildReport r;
    bool known = false;
    for (const auto& [k, name] : kind_names)
        if (kind == name) r.kind = k, known = true;
    if (!known) return std::nullopt;
    std::int64_t n = 0;
    switch (r.kind) {
    case ChildReport::Kind::page:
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
    default: break;
    }
    return r;
}

void send_child_report(int fd, const ChildReport& report) {
    const std::string line = child_report_line(report);
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace kivo
