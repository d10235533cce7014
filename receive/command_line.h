// kivorec's command line: options judged by their second character, the file
// name, and the usage text.
#pragma once

#include <string>

#include "receive/receive_run.h"

namespace kivo {

inline constexpr const char* receive_usage_text =
    "The correct usages are:\n\n"
    "  kivorec [-t] [-P] [-m] [-e program] filename\n"
    "  kivorec -c [-f] [-r] [-t] [-P] [-m|-k] filename\n\n"
    "  -m  one-dimensional coding only (MH); -k  the files are two-dimensional (MR)\n\n"
    "You MUST edit the KIVO.CFG file first!\n"
    "Read the README.1ST file for a quick guide\n"
    "Read the USAGE.TXT file for more information\n";

// -w alone answers after this many rings; -wN after N, 1 to the maximum.
inline constexpr int default_answer_rings = 2;
inline constexpr int max_answer_rings = 20;

// Applies the words of the command line (argv[1] .. argv[argc - 1]) to `run`.
// -w[N] and -lN (port N, 1 to 8) carry their number in the same word.
// Returns false when an option is not recognised or its number is wrong, which is then named in
// `bad_option`: the caller prints the usage and ends the run.
bool read_command_line(ReceiveRun& run, int argc, const char* const* argv, std::string& bad_option);

// The usage text, then a line naming `bad_option` (when not empty, and not a
// request for help), then a line pointing to the README, which lists the
// options of this build that the text leaves out.
std::string receive_usage(const std::string& bad_option);

}  // namespace kivo
