// The web page's uploads (the documents a browser sent) and previews (the
// pages made of them), each a folder in the page's own folder of the state
// folder (state_layout.h). The web process names one to kivod by its id,
// and kivod finds the folder itself.
#pragma once

#include <string>

namespace kivo {

// An upload's id: 32 lower-case hex digits; a preview's: "p" and 32.
bool is_upload_id(const std::string& id);
bool is_preview_id(const std::string& id);

// The folder of the preview (`preview`) or upload `id`; empty when `id`
// is not a plain id of its kind.
std::string web_upload_folder(const std::string& state, const std::string& id, bool preview);

}  // namespace kivo
