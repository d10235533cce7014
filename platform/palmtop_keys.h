// Key scripts for the headless palmtop screen (KIVO_KEYS).
//
// A script is a list of words separated by blanks or line ends:
//   - a key name, case ignored: Tab, Enter, Space, Esc, Backspace, Del,
//     Home, End, Up, Down, Left, Right, F1 .. F10, Alt-A .. Alt-Z;
//   - a single character, typed as it is (5, #, x);
//   - text in double quotes, typed character by character ("555 1234").
// '#' at the start of a word begins a comment to the end of the line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// Appends the bytes the DOS keyboard read gives for the script (0 and the
// scan code for extended keys). Returns false with a message in error for
// a word that is neither a key name, a single character nor quoted text.
bool parse_key_script(std::string_view script, std::vector<std::uint8_t>& bytes, std::string& error);

// The scan code of Alt with a letter (Alt-A .. Alt-Z), 0 for anything else.
int alt_letter_scan_code(char letter);

}  // namespace kivo
