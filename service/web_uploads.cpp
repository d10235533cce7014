/*
 * Checks the ids the web process names and maps only a well-formed one to its folder, so no id can
 * carry a slash or dot out of the uploads or previews folder.
 */
#include "service/web_uploads.h"

#include <algorithm>

#include "service/state_layout.h"

namespace kivo {

namespace {

constexpr std::size_t id_digits = 32;

bool is_hex_digits(const std::string& s, std::size_t from) {
    // The length is checked first, so a short or long id fails before any character is read.
    // Upper-case hex is refused.
    return s.size() == from + id_digits &&
           std::all_of(s.begin() + static_cast<std::ptrdiff_t>(from), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

bool is_upload_id(const std::string& id) { return is_hex_digits(id, 0); }
bool is_preview_id(const std::string& id) { return !id.empty() && id[0] == 'p' && is_hex_digits(id, 1); }

std::string web_upload_folder(const std::string& state, const std::string& id, bool preview) {
    if (preview) return is_preview_id(id) ? previews_folder(state) + "/" + id : std::string();
    return is_upload_id(id) ? uploads_folder(state) + "/" + id : std::string();
}

}  // namespace kivo
