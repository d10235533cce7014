#include "receive/command_line.h"

#include "modem/modem.h"

namespace kivo {
namespace {

// An option is judged by its second character only; the rest of the word is
// ignored, and letters are case-sensitive (-C is not -c).
bool apply_option(ReceiveRun& run, char letter) {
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
    case 'P': run.pdf = true; return true;
    case 'm': run.coding = coding_mh; return true;
    case 'k': run.coding = coding_mr; return true;
    case 'E': run.no_ecm = true; return true;
    default: return false;
    }
}

// The number after the option letter ("-w3"): `fallback` when there is
// none, -1 when it is not a number from `low` to `high`.
int option_number(const char* digits, int fallback, int low, int high) {
    if (*digits == '\0') return fallback;
    int n = 0;
    for (const char* d = digits; *d != '\0'; ++d) {
        if (*d < '0' || *d > '9' || n > high) return -1;
        n = n * 10 + (*d - '0');
    }
    return n >= low && n <= high ? n : -1;
}

// The options that carry a number in the same word. False when the
// number is not one they take.
bool apply_numbered_option(ReceiveRun& run, const char* word) {
    const int n = word[1] == 'w' ? option_number(word + 2, default_answer_rings, 1, max_answer_rings)
                                 : option_number(word + 2, -1, 1, 8);
    if (n < 0) return false;
    (word[1] == 'w' ? run.answer_rings : run.comm_port) = n;
    return true;
}

}  // namespace

bool read_command_line(ReceiveRun& run, int argc, const char* const* argv, std::string& bad_option) {
    int names = 0;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (word[0] == '-' && word[1] == 'e') {
            // -e PROGRAM or -ePROGRAM: the program run after each call.
            const char* program = word[2] != '\0' ? word + 2 : i + 1 < argc ? argv[++i] : "";
            if (*program == '\0') {
                bad_option = word;
                return false;
            }
            run.fax_command = program;
        } else if (word[0] == '-') {
            const bool numbered = word[1] == 'w' || word[1] == 'l';
            if (numbered ? !apply_numbered_option(run, word) : !apply_option(run, word[1])) {
                bad_option = word;
                return false;
            }
        } else if (names++ == 0) {
            // Only the first name counts; a second one is accepted and unused.
            run.input_name = word;
        }
    }
    return true;
}

std::string receive_usage(const std::string& bad_option) {
    std::string text = receive_usage_text;
    // The word comes from the user's command line: shown with any control
    // character made inert.
    if (!bad_option.empty() && bad_option != "--help" && bad_option != "-h")
        text += "Unknown option " + printable_remote_text(bad_option) + "\n";
    text += "See \"Receiving a fax\" in README.md for every option of kivorec on Linux\n";
    text += "The manual page tells more: man kivorec\n";
    return text;
}

}  // namespace kivo
