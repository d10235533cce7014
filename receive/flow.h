// kivorec's main routine: start-up, then receive mode (one call, or call
// after call) or the conversion of raw page files on disk.
#pragma once

#include "receive/receive_run.h"

namespace kivo {

// The whole run; returns the exit status: 255 for a failure before any page
// or a usage error, 0 when a raw page file of the series is missing,
// otherwise `last_page` (its low 8 bits); in receive mode 128 + the signal
// after a stop request (once the pages received whole are decoded).
int receiver_main(int argc, const char* const* argv);

}  // namespace kivo
