// kivosend's command line: with no argument the send screen chooses the
// job; with arguments it is taken from the line:
//   kivosend [-c] [-f] [-g] [-1|-2] [-n] [-m] [-E] FILE... [NUMBER]
// Several FILEs make one fax (with -c every word is a FILE); each is a
// text, a PDF or an image, told apart by its content.
#pragma once

#include <string>
#include <vector>

namespace kivo {

struct CommandLine {
    bool use_screen = false;            // no arguments: the send screen chooses
    bool convert_only = false;          // -c: write the page files, leave the modem alone
    bool fax_file = false;              // -f: FILE is a prepared page file
    int font = 0;                       // -1: 16, -2: 24, 0: as configured
    bool no_delay = false;              // -n: no pause before dialling
    bool dither = false;                // -g: images in grey dots (photographs), not a threshold
    bool one_dimensional_only = false;  // -m: MH only, even where the receiver takes MR
    bool no_ecm = false;                // -E: no error correction, even where the receiver offers it
    std::string file;                   // the first of files
    std::vector<std::string> files;
    std::string number;
};

enum class ParseResult { ok, usage, bad_number };

// Reads the arguments (argv[1..]). On `usage` the caller prints
// command_line_usage(); on `bad_number` bad_number_message(). Both end
// the run with status 255.
ParseResult parse_command_line(int argc, const char* const* argv, CommandLine& out);

// True when every character may go into the dial command: digits,
// * # + , W P T ! @ blank - ( ) . (letters in either case).
bool is_dial_string(const std::string& number);

const char* command_line_usage();
const char* bad_number_message();

}  // namespace kivo
