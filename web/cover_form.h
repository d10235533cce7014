// The send form's cover page fields: the "cover" box and the fields
// cover_to, cover_company, cover_regarding and cover_comments, each
// checked for its size. The sender is the session's user (kivod fills it).
#pragma once

#include <functional>
#include <string>

#include "service/cover_options.h"

namespace kivo {

// `field(name)` gives a form field's value ("" when absent). False with a
// one-line `error` when a field is longer than the page takes.
bool read_cover_form(const std::function<std::string(const char* name)>& field, CoverOptions& cover,
                     std::string& error);

}  // namespace kivo
