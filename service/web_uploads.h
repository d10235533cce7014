// The web page's own folder in the state folder: the documents a browser
// sent (uploads/ID) and the previews made of them (previews/ID). The web
// process may write there and nowhere else; it names an upload or a
// preview to kivod by its id, and kivod finds the folder itself.
#pragma once

#include <string>

namespace kivo {

std::string web_folder(const std::string& state);
std::string web_uploads_folder(const std::string& state);
std::string web_previews_folder(const std::string& state);

// An upload's id: 32 lower-case hex digits; a preview's: "p" and 32.
bool is_upload_id(const std::string& id);
bool is_preview_id(const std::string& id);

// The folder of the preview (`preview`) or upload `id`; empty when `id`
// is not a plain id of its kind.
std::string web_upload_folder(const std::string& state, const std::string& id, bool preview);

}  // namespace kivo
