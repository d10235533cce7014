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

std::string field(const std::string& text) { return text.empty() ? "-" : escaped(text, false); }

std::string number_or_none(long long value) { return value == 0 ? "-" : std::to_string(value); }

std::string resolution_text(int font_size) {
    if (font_size == 16) return "standard";
    if (font_size == 0) return "-";
    return "fine";
}

std::string files_text(const std::vector<std::string>& files) {
    std::string out;
    for (const std::string& name : files) {
        if (!out.empty()) out += ' ';
        out += escaped(name, true);
    }
    return out.empty() ? "-" : out;
}

}  // namespace

std::string send_status_meaning(int status) {
    switch (status) {
    case 0: return "transmission complete";
    case 1: return "some pages sent, not all";
    case 2: return "no page confirmed";
    case 3: return "connected, negotiation did not complete";
    case 4: return "dialling ended without a connection";
    case 5: return "modem class or capability not usable";
    case 6: return "modem did not initialise";
    case 10: return "no dial tone";
    case 11: return "line busy";
    case 12: return "no answer";
    default: return "nothing sent";
    }
}

std::string receive_status_meaning(int status, int pages) {
    if (status == 255) return "no fax received";
    if (pages > 0 && status == (pages & 0xFF)) return "fax received";
    return "a page could not be stored or read";
}

std::string call_log_line(const CallRecord& call, const std::string& start_text) {
    const std::string tab = "\t";
    return field(start_text) + tab + (call.direction == CallDirection::send ? "send" : "receive") + tab +
           field(call.port) + tab + field(call.peer) + tab + std::to_string(call.pages) + tab +
           std::to_string(call.seconds) + tab + number_or_none(call.bit_rate) + tab + resolution_text(call.font_size) +
           tab + std::to_string(call.status) + tab + field(call.meaning) + tab + files_text(call.files) + "\n";
}

std::string call_log_path(const char* kivo_log, const std::string& dir) {
    if (kivo_log != nullptr && *kivo_log != '\0') return kivo_log;
    return dir + "kivo.log";
}

bool call_log_append(const CallRecord& call, const std::string& path, std::string& error) {
    return append_whole(path, call_log_line(call, iso8601_local(call.start)), error);
}

}  // namespace kivo
