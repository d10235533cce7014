// kivocfg's editor: the menu loop over the table of settings, the line
// editor that reads each answer, the init-string test and saving.
#pragma once

#include <string>

#include "modem/modem.h"
#include "settings/config.h"

namespace kivo::setup {

// The longest answer the line editor takes.
inline constexpr std::size_t answer_max = 27;

// Results of line_edit.
inline constexpr int answer_entered = 0;
inline constexpr int answer_cancelled = 2;  // ESC (or the end of the input)

// A key as the editor reads it: a character code, an extended key as its
// second code + 256, key_end_of_input at the end of the input.
int read_key();

// Reads one answer, echoing what it takes: printable characters up to
// answer_max, Backspace, Enter (answer_entered), ESC (answer_cancelled).
int line_edit(std::string& answer);

// A number as typed: leading blanks, an optional sign and digits; text
// that does not begin with a number counts as 0.
int answer_number(const std::string& answer);

// Sends the typed string to the modem on cfg.comm_port after a reset and
// takes it into cfg.init_string when the modem answers OK; shows the
// outcome in the prompt area. True when it was taken.
bool test_init_string(ModemSession& m, FaxConfig& cfg, const std::string& typed);

enum class EditorEnd { saved, not_saved };

// Where the settings are saved. When the file they were read from cannot be
// written, `path` is the user's own file and `not_writable` names the file
// read, so that the screen can say where the settings went.
struct SavePlace {
    std::string path;
    std::string not_writable;
};

// What the menu works on: the settings, where they are saved, and the
// modem the init-string test talks to.
struct Editor {
    FaxConfig& cfg;
    SavePlace place;
    ModemSession& modem;
};

// Runs the menu until the settings are saved or the user leaves with ESC.
EditorEnd run_menu(Editor& e);

}  // namespace kivo::setup
