/*
 * Builds the call log's line for one finished call and appends it to the log. Each field goes
 * through escaping or a "-" for a missing value, so that no field holds a tab or newline and the
 * column count stays fixed. The status column is made the same for both directions by
 * call_log_status before it is written.
 */
#include "settings/call_log.h"

#include <cstdio>

#include "platform/append_file.h"
#include "platform/wall_clock.h"

namespace kivo {
namespace {

// A byte that would split the field or the line, or pass a terminal
// command to whoever reads the log, as \xNN.
std::string escaped(const std::string& text, bool blank_too) {
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // A tab (0x09) and a newline fall under 0x20, so a tab becomes "\x09" and a backslash
        // "\x5C". Escaping the backslash keeps any \x in the output a real escape.
        if (b < 0x20 || b == 0x7F || b == '\\' || (blank_too && b == ' ')) {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", b);
            out += code;
        } else {
            out += c;
        }
    }
    return out;
}

// An empty value is written as "-" so that the column is never empty.
std::string field(const std::string& text) { return text.empty() ? "-" : escaped(text, false); }

// A bit rate of 0 means none was agreed, so it is shown as "-".
std::string number_or_none(long long value) { return value == 0 ? "-" : std::to_string(value); }

std::string resolution_text(CallResolution resolution) {
    switch (resolution) {
    case CallResolution::standard: return "standard";
    case CallResolution::fine: return "fine";
    case CallResolution::unknown: break;
    }
    return "-";
}

std::string files_text(const std::vector<std::string>& files) {
    std::string out;
    for (const std::string& name : files) {
        if (!out.empty()) out += ' ';
        // Blanks are escaped only here, so the single blanks between names stay the list's
        // separators.
        out += escaped(name, true);
    }
    return out.empty() ? "-" : out;
}

}  // namespace

int call_log_status(const CallRecord& call) {
    if (call.direction == CallDirection::send) return call.cancelled ? call_log_cancelled : call.status;
    // A receiving program ends with the number of pages it stored (modulo
    // 256), or 255 when no fax came.
    if (call.status == call_log_no_fax) return call_log_no_fax;
    // The exit status holds the page count modulo 256: 300 pages gives 300 & 0xFF = 44, which
    // counts as complete. Zero pages is never complete.
    if (call.pages > 0 && call.status == (call.pages & 0xFF)) return 0;
    return call_log_received_in_part;
}

std::string call_log_line(const CallRecord& call, const std::string& start_text) {
    const std::string tab = "\t";
    return field(start_text) + tab + (call.direction == CallDirection::send ? "send" : "receive") + tab +
           field(call.port) + tab + field(call.peer) + tab + std::to_string(call.pages) + tab +
           std::to_string(call.seconds) + tab + number_or_none(call.bit_rate) + tab + resolution_text(call.resolution) +
           tab + std::to_string(call_log_status(call)) + tab + field(call.meaning) + tab + files_text(call.files) +
           "\n";
}

std::string call_log_path(const char* kivo_log, const std::string& dir) {
    // An empty KIVO_LOG counts as unset.
    if (kivo_log != nullptr && *kivo_log != '\0') return kivo_log;
    return dir + "kivo.log";
}

bool call_log_append(const CallRecord& call, const std::string& path, std::string& error) {
    return append_whole(path, call_log_line(call, iso8601_local(call.start)), error);
}

}  // namespace kivo
