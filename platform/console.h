// The text screen and the keyboard. Keys come as the programs have always
// seen them: a character code, or 0 followed by a scan code for an
// extended key (arrows, Home, End, Ins, Del, PgUp, PgDn, F1-F10,
// Alt+letter). From a terminal the keys are read raw, without echo; when
// standard input is not a terminal its bytes are the keys.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

inline constexpr int key_end_of_input = -1;

// True when a key can be read without waiting.
bool console_key_ready();
// True once no key can come any more: standard input has ended, or the
// scripted keys are used up.
bool console_keys_ended();
// Waits for a key; key_end_of_input when standard input has ended (a
// caller that loops for a particular key must stop on it).
int console_read_key();

// Writes straight to the screen, after anything the standard output holds
// buffered, so it is never held back or reordered.
void console_put_char(char c);
void console_write(std::string_view text);
// Remembers the cursor position / goes back to it. On a screen that is not
// a terminal (output redirected) they do nothing.
void console_save_cursor();
void console_restore_cursor();

// For tests: keys are taken from `keys` (and the terminal is left alone);
// key_end_of_input once they are used up.
void console_script_keys(std::string_view keys);
// For tests: `bytes` as a terminal sends them when typed (escape
// sequences, DEL for Backspace), decoded like keys from a terminal.
void console_script_terminal(std::string_view bytes);
// For tests: screen output goes to `sink`, cursor moves as ANSI sequences;
// nullptr goes back to the terminal.
void console_capture_output(std::string* sink);

}  // namespace kivo
