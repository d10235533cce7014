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
inline constexpr int key_none = -3;  // console_poll_key: no whole key waiting

// True when a key can be read without waiting.
bool console_key_ready();
// True once no key can come any more: standard input has ended, or the
// scripted keys are used up.
bool console_keys_ended();
// Waits for a key; key_end_of_input when standard input has ended (a
// caller that loops for a particular key must stop on it).
int console_read_key();

// A key when one is waiting, else key_none; never waits for the keyboard
// beyond the few milliseconds that join a terminal's key sequence. An
// unfinished sequence (a lone ESC [) is dropped. For waits that must go on
// whatever is typed: a lone NUL byte comes back as 0 with no scan code
// behind it.
int console_poll_key();

// Writes straight to the screen, after anything the standard output holds
// buffered, so it is never held back or reordered.
void console_put_char(char c);
void console_write(std::string_view text);
// Remembers the cursor position / goes back to it. On a screen that is not
// a terminal (output redirected) they do nothing.
void console_save_cursor();
void console_restore_cursor();

// The 80 x 25 text screen as the video BIOS gave it: text mode (the screen
// cleared, cursor at the top left), the cursor put at a row and column
// (both from 0), characters with a colour attribute, code page 437 glyphs.
// Sequences are written only to a terminal (or the test capture).

// Rows and columns of the terminal on standard output; false when it is
// not a terminal. The capture of the tests counts as 25 x 80.
bool console_screen_size(int& rows, int& cols);
// Clears the screen and puts the cursor at the top left (no alternate
// screen: what the program leaves on it stays after the end).
void console_text_mode();
// Clears the terminal and puts the cursor at the top left, but only when
// standard output is a terminal (kivorec at start-up): output going to a
// file or a pipe is left free of control sequences.
void console_clear_text_screen();
void console_set_cursor(int row, int col);
// Each byte as its code page 437 glyph, control codes included, so that
// no byte of the text can drive the terminal.
void console_write_glyphs(std::string_view text);
// One character with a PC attribute (low nibble foreground colour, high
// nibble background) at the cursor; the cursor does not move.
void console_write_attr(char c, unsigned attr);
// Puts the keyboard into unechoed character mode now (it is otherwise
// done on the first key read), so that keys typed early are not echoed.
void console_keys_raw();

// UTF-8 for one code page 437 code.
std::string_view cp437_glyph(unsigned char code);

// For tests: keys come from standard input again, as at start (the
// terminal mode is looked at afresh on the next read).
void console_use_stdin();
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
