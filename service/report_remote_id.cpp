/*
 * Trims the blank padding at both ends, passes the rest through printable_remote_text and cuts the
 * result to max_remote_id_length bytes; an all-blank identifier gives empty text.
 */
#include "service/report_remote_id.h"

#include "modem/modem.h"
#include "service/child_report.h"

namespace kivo {

std::string report_remote_id(const std::string& raw) {
    const std::size_t first = raw.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    const std::string id = raw.substr(first, raw.find_last_not_of(' ') - first + 1);
    std::string text = printable_remote_text(id);
    if (text.size() > max_remote_id_length) text.resize(max_remote_id_length);
    return text;
}

}  // namespace kivo
