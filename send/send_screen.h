// The send screen: a full-screen dialog on the palmtop's graphics screen in
// which the user walks the directories, picks the file, types the number and
// sets the file type, the font size and the pause before dialling.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "document/document.h"

namespace kivo {

// Items that take the keyboard focus, in Tab order (SubDir is reached only
// by its shortcut).
enum Focus : int {
    focus_file_name = 0,
    focus_fax_number = 1,
    focus_ftype = 2,
    focus_cfont = 3,
    focus_pause = 4,
    focus_send = 5,
    focus_quit = 6,
    focus_subdir = 7,
};

// The number field shows 28 cells; the dial command has room for 31.
inline constexpr int number_field_cells = 28;
inline constexpr int fax_number_max = 31;

struct SendScreen {
    int focus = focus_file_name;
    // Whole names; a list cell shows the first 12 characters of each.
    std::vector<std::string> file_names;
    int file_cursor = 0;
    int file_top = 0;  // a multiple of 8
    // Sub-directories, ".." included.
    std::vector<std::string> subdir_names;
    int subdir_cursor = 0;
    int subdir_top = 0;
    std::string fax_number;
    int number_cursor = 0;
    int number_view = 0;  // first character shown in the number field
    FileType file_type = FileType::text;
    std::int16_t font_size = 16;
    std::int16_t no_delay = 0;

    int file_count() const { return static_cast<int>(file_names.size()); }
    int subdir_count() const { return static_cast<int>(subdir_names.size()); }
};

// What a key did to the dialog.
enum class ScreenResult { stay, send, quit };

// Draws the whole screen for s (whose option fields are set) and reads the
// current directory into it; the focus is on FileName.
void send_screen_setup(SendScreen& s);
// Handles one key (below 256 a character, from 256 an extended key as
// 256 + scan code).
ScreenResult send_screen_key(SendScreen& s, int key);
// Reads one key as above from the palmtop keyboard.
int read_screen_key();
// Reads and handles keys until the user sends or quits.
ScreenResult send_screen_loop(SendScreen& s);

// The screen's routines.
void scan_directory(SendScreen& s);
void draw_file_list(const SendScreen& s);
void draw_subdir_list(const SendScreen& s);
void draw_file_name_field(const SendScreen& s);
void draw_number_field(const SendScreen& s);
void change_focus(SendScreen& s, int item);
void edit_number_field(SendScreen& s, int key);

// What the user chose on the screen: nothing (quit), or the file, its type,
// the number, and the font size and pause choice.
struct ScreenChoice {
    bool send = false;
    std::string file;
    FileType file_type = FileType::text;
    std::int16_t font_size = 16;
    std::int16_t no_delay = 0;
    std::string fax_number;
};

// Runs the send screen on the palmtop's graphics screen, starting from the
// configuration's font size and pause choice. The display is back in text
// mode afterwards, and the current directory is the one the screen showed
// last.
ScreenChoice run_send_screen(const FaxConfig& config);

}  // namespace kivo
