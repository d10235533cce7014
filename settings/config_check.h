// kivo.cfg read strictly, as the fax service reads it: what the lenient
// first-letter reader of the other programs would take as other keys is
// named with its line instead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "settings/config.h"

namespace kivo {

// What a program that reads the file strictly (kivod, kivosip) cannot
// read in `text`, each "line N: why": a word where a key is expected that
// is no setting's whole name ("line 4: \"Initial\" is not a setting"), or
// a word the key before it on its line does not take ("line 2: Font does
// not take \"sixteen\""). A '#' where a key is expected begins a comment
// to the end of its line for every reader.
std::vector<std::string> config_errors(const ConfigDialect& dialect, std::string_view text);

}  // namespace kivo
