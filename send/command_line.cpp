/*
 * Turns kivosend's arguments into a CommandLine. Leading words that start with '-' are flag
 * clusters, each letter setting one field, and "--" ends them. The remaining words are the files
 * and, unless -c is given, a final dial number that is_dial_string checks. The two message
 * functions hold the texts the caller prints for the usage and bad_number results.
 */
#include "send/command_line.h"

#include <cstring>

namespace kivo {

bool is_dial_string(const std::string& number) {
    if (number.empty()) return false;
    for (char c : number)
        if (!((c >= '0' && c <= '9') || std::strchr("*#+,WPTwpt!@ -().", c) != nullptr) || c == '\0') return false;
    return true;
}

ParseResult parse_command_line(int argc, const char* const* argv, CommandLine& out) {
    // Resets every field, so nothing from an earlier parse survives.
    out = CommandLine{};
    if (argc <= 1) {
        out.use_screen = true;
        return ParseResult::ok;
    }
    int i = 1;
    // A lone "-" is not a flag and is taken as a file. Flags stop at the first word without a
    // dash, so later dash words are files.
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        for (const char* p = argv[i] + 1; *p != '\0'; ++p) {
            switch (*p) {
            case 'c': out.convert_only = true; break;
            case 'f': out.fax_file = true; break;
            case 'n': out.no_delay = true; break;
            case 'g': out.dither = true; break;
            case 'm': out.one_dimensional_only = true; break;
            case 'E': out.no_ecm = true; break;
            case '1':
            case '2': {
                const int font = *p == '1' ? 16 : 24;
                // Repeating one font is accepted ("-22"), but mixing them ("-12") is a usage
                // error.
                if (out.font != 0 && out.font != font) return ParseResult::usage;  // -1 and -2 together
                out.font = font;
                break;
            }
            default: return ParseResult::usage;
            }
        }
    }
    // Every word is a file with -c; otherwise the last is the number.
    const int files = out.convert_only ? argc - i : argc - i - 1;
    // Example: "kivosend a.txt b.txt 555" gives argc 4 and i 1, so files = 4 - 1 - 1 = 2. A number
    // with no file gives 0 and a usage error.
    if (files < 1) return ParseResult::usage;
    out.files.assign(argv + i, argv + i + files);
    out.file = out.files.front();
    if (out.convert_only) return ParseResult::ok;
    // The number is always the last word, after every file.
    out.number = argv[argc - 1];
    return is_dial_string(out.number) ? ParseResult::ok : ParseResult::bad_number;
}

const char* command_line_usage() {
    return "usage: kivosend [-c] [-f] [-g] [-1|-2] [-n] [-m] [-E] FILE... [NUMBER]\n"
           "       kivosend            (choose the file and number on the send screen)\n"
           "  FILE a text, PDF, PostScript, TIFF, PNG, JPEG or PNM file; several FILEs make one fax\n"
           "  -c   convert only: write the page files, do not touch the modem (no NUMBER)\n"
           "  -f   FILE is a prepared fax page file (type FAX); default: a document\n"
           "  -g   grey images (photographs) in dots; default: black and white for text\n"
           "  -1   16-dot font, standard resolution    -2   24-dot font, fine resolution\n"
           "  -n   do not pause before dialling\n"
           "  -m   one-dimensional coding only, even where the receiver takes two-dimensional\n"
           "  -E   no error correction (ECM), even where the receiver offers it\n"
           "The manual page tells more: man kivosend\n";
}

const char* bad_number_message() {
    return "The fax number may hold only digits, blanks and * # + , W P T ! @ - ( ) .\n";
}

}  // namespace kivo
