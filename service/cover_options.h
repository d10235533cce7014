// kivoq send's cover page options: --to NAME, --company TEXT, --from NAME,
// --regarding TEXT, --comment TEXT (once a line) and --cover. Any of them
// asks for a cover page.
#pragma once

#include <string>

#include "document/cover_page.h"

namespace kivo {

struct CoverOptions {
    bool wanted = false;
    CoverFields fields;
};

// Reads the option at argv[i]: the words it took (1 or 2), 0 when it is
// no cover option, -1 with a one-line `error` when its value is missing
// or too long. Values are kept as printable UTF-8 (cover_page.h).
int take_cover_option(int argc, char** argv, int i, CoverOptions& cover, std::string& error);

}  // namespace kivo
