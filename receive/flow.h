// kivorec's main routine: start-up, the modem phase of receive mode, then
// the decoding of the raw page files into PCX images or MH page files.
#pragma once

#include <string>
#include <vector>

#include "receive/receive_run.h"

namespace kivo {

// The whole run; returns the exit status: 255 for a failure before any page
// or a usage error, 0 when a raw page file of the series is missing,
// otherwise `last_page` (its low 8 bits).
int receiver_main(int argc, const char* const* argv);

// Decodes pages `page_no` + 1 .. `last_page` and returns the exit status.
int decode_pages(ReceiveRun& run);
// The same, adding the name of every file written (page images, PDF) to
// `written`.
int decode_pages(ReceiveRun& run, std::vector<std::string>& written);

}  // namespace kivo
