#include "receive/command_line.h"

namespace kivo {
namespace {

// An option is judged by its second character only; the rest of the word is
// ignored, and letters are case-sensitive (-C is not -c).
bool apply_option(ReceiveRun& run, char letter)
{
    switch (letter) {
    case 'c': run.convert_only = 1; return true;
    case 'f': run.output_format = output_mh; return true;
    case 'p': run.output_format = output_pcx; return true;
    case 'r': run.reverse_bits = 1; return true;
    case 'n': run.no_delay = 1; return true;
    case '1': run.font_size = 16; return true;
    case '2': run.font_size = 24; return true;
    case 'd': return true;  // accepted for compatibility, no effect
    case 't': run.tiff = true; return true;
    case 'm': run.coding = coding_mh; return true;
    case 'k': run.coding = coding_mr; return true;
    default: return false;
    }
}

}  // namespace

bool read_command_line(ReceiveRun& run, int argc, const char* const* argv)
{
    int names = 0;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (word[0] == '-') {
            if (!apply_option(run, word[1])) return false;
        } else if (names++ == 0) {
            // Only the first name counts; a second one is accepted and unused.
            run.input_name = word;
        }
    }
    return true;
}

}  // namespace kivo
