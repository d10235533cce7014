// The send screen's drawing, lists, focus and key handling. Every highlight,
// list bar, option mark and cursor is drawn with exclusive or, so drawing it
// again switches it off; the code keeps on/off in step by drawing each one
// exactly where its state changes.
#include "send/send_screen.h"

#include <algorithm>
#include <array>
#include <memory>
#include <cstdio>
#include <string_view>

#include "platform/files.h"
#include "platform/find.h"
#include "platform/palmtop.h"
#include "send/command_line.h"
#include "send/send_console.h"
#include "send/gfx.h"

namespace kivo {

namespace {

// Corners of a box in screen pixels, passed to gfx_rect as x1, y1, x2, y2; fill_rect and
// outline_rect differ only in gfx_rect's last argument, 1 or 0.
struct Rect {
    int x1, y1, x2, y2;
};

// Highlight bar over each focus item's label, indexed by Focus.
constexpr std::array<Rect, 8> focus_bars{{
    {19, 25, 101, 38},     // FileName
    {239, 25, 331, 38},    // FaxNumber
    {19, 177, 81, 190},    // FType
    {179, 177, 241, 190},  // CFont
    {319, 177, 381, 190},  // Pause
    {469, 177, 511, 190},  // Send
    {529, 177, 571, 190},  // Quit
    {439, 41, 501, 54},    // SubDir
}};

// Marks around the two choices of each option (FType, CFont, Pause).
constexpr std::array<std::array<Rect, 2>, 3> option_marks{{
    {{{89, 177, 121, 188}, {129, 177, 161, 188}}},   // TXT, FAX
    {{{244, 177, 276, 188}, {274, 177, 306, 188}}},  // 16, 24
    {{{389, 177, 421, 188}, {424, 177, 456, 188}}},  // Yes, No
}};

// Underlines of the shortcut letters, each ten pixels wide.
constexpr std::array<std::array<int, 2>, 8> shortcut_lines{{
    {20, 37},
    {470, 53},
    {270, 37},
    {30, 189},
    {180, 189},
    {320, 189},
    {470, 189},
    {530, 189},
}};

// Keys: characters below 256, extended keys as 256 + scan code.
constexpr int key_backspace = 8;
constexpr int key_tab = 9;
constexpr int key_enter = 13;
constexpr int key_space = 32;
// Alt combinations arrive as 256 plus the scan code of their letter key, so Alt+Q is 256 + 16.
constexpr int key_alt_q = 256 + 16;
constexpr int key_alt_t = 256 + 20;
constexpr int key_alt_p = 256 + 25;
constexpr int key_alt_s = 256 + 31;
constexpr int key_alt_d = 256 + 32;
constexpr int key_alt_f = 256 + 33;
constexpr int key_alt_c = 256 + 46;
constexpr int key_alt_n = 256 + 49;
constexpr int key_f9 = 256 + 67;
constexpr int key_f10 = 256 + 68;
constexpr int key_home = 256 + 71;
constexpr int key_up = 256 + 72;
constexpr int key_left = 256 + 75;
constexpr int key_right = 256 + 77;
constexpr int key_end = 256 + 79;
constexpr int key_down = 256 + 80;
constexpr int key_del = 256 + 83;

constexpr int list_cell_chars = 12;   // a list cell and the file-name field
constexpr int path_field_cells = 41;  // the current directory line
constexpr int files_shown = 24;       // three columns of eight
constexpr int subdirs_shown = 8;

void fill_rect(const Rect& r) { gfx_rect(r.x1, r.y1, r.x2, r.y2, 1); }
void outline_rect(const Rect& r) { gfx_rect(r.x1, r.y1, r.x2, r.y2, 0); }

// Draws at most `cells` characters of text at (x, y).
void draw_text_cells(int x, int y, std::string_view text, int cells) {
    // The copy through std::string gives gfx_text a terminated string, which a string_view slice
    // does not guarantee; substr keeps the whole text when it is shorter than cells.
    const std::string shown(text.substr(0, static_cast<std::size_t>(cells)));
    gfx_text(x, y, shown.c_str(), 3);
}

void bell() {
    // The BEL character is flushed at once so the warning sounds while the screen waits for the
    // next key.
    std::fputs("\a", stdout);
    std::fflush(stdout);
}

// List slot k, counted from file_top, sits in column k / 8: slots 0 to 7 start at x 22, 8 to 15 at
// 152 and 16 to 23 at 282.
int file_column_x(int k) { return 22 + 130 * (k / 8); }

// The bar is 120 by 12 pixels, one pixel above the slot's text row: with file_top 0 and
// file_cursor 10, k is 10, x 152 and y 87. Its place comes from the cursor and top, so it must be
// toggled off before either changes.
void toggle_file_bar(const SendScreen& s) {
    const int k = s.file_cursor - s.file_top;
    const int x = file_column_x(k);
    const int y = 59 + 14 * (k % 8);
    gfx_rect(x, y, x + 119, y + 11, 1);
}

void toggle_subdir_bar(const SendScreen& s) {
    const int k = s.subdir_cursor - s.subdir_top;
    gfx_rect(442, 59 + 14 * k, 561, 70 + 14 * k, 1);
}

// The list bars are drawn only over a list that has entries, so that an
// empty list never shows (or leaves) a stray bar.
void toggle_file_bar_if_any(const SendScreen& s) {
    if (s.file_cursor < s.file_count()) toggle_file_bar(s);
}

void toggle_subdir_bar_if_any(const SendScreen& s) {
    if (s.subdir_cursor < s.subdir_count()) toggle_subdir_bar(s);
}

// A one-pixel line at y 37 under the cursor's cell; cells are ten pixels wide from x 332, so cell
// p runs from 332 + 10p to 341 + 10p. It must be switched off before number_cursor or number_view
// change.
void toggle_text_cursor(const SendScreen& s) {
    const int p = s.number_cursor - s.number_view;
    gfx_rect(332 + 10 * p, 37, 341 + 10 * p, 37, 1);
}

// Option 0 is FType, 1 CFont, 2 Pause; choice 1 is the second mark of each pair (FAX, 24, No), so
// a nonzero no_delay shows as Pause No.
void draw_option_mark(int option, int choice) { outline_rect(option_marks[option][choice]); }

int option_choice(const SendScreen& s, int option) {
    switch (option) {
    case 0: return s.file_type == FileType::fax ? 1 : 0;
    case 1: return s.font_size == 24 ? 1 : 0;
    default: return s.no_delay != 0 ? 1 : 0;
    }
}

// Keeps the cursor's cell inside the 28 cells of the number field, and the
// field scrolled no further than that needs, so that a number that fits is
// shown whole; returns true when the shown part moved.
bool keep_number_cursor_shown(SendScreen& s) {
    const int old = s.number_view;
    // The cursor after the last character takes a cell of its own.
    const int length = static_cast<int>(s.fax_number.size());
    // The view is first pulled back as far as the length allows, so a shortened number reappears
    // whole: 10 characters with view 5 gives view 0. Then it moves just enough to hold the cursor:
    // 30 characters, view 0, cursor 30 gives view 3, cursor in cell 27.
    s.number_view = std::min(s.number_view, std::max(0, length + 1 - number_field_cells));
    if (s.number_cursor < s.number_view) s.number_view = s.number_cursor;
    if (s.number_cursor > s.number_view + number_field_cells - 1)
        s.number_view = s.number_cursor - (number_field_cells - 1);
    return s.number_view != old;
}

// The number goes into the dial command as typed, so only characters a
// modem takes in a dial string may be typed into it.
bool is_dial_character(int c) { return c >= 32 && c < 127 && is_dial_string(std::string(1, static_cast<char>(c))); }

// Up and Down move one name; Left and Right move a column of eight, stopping at the first or last
// name: with 20 names, Right from 15 lands on 19. The bar goes off before the move and on after
// it, and the file-name field follows the cursor.
void move_in_file_list(SendScreen& s, int key) {
    const int count = s.file_count();
    if (count == 0) return;
    toggle_file_bar(s);
    switch (key) {
    case key_up:
        if (s.file_cursor > 0) --s.file_cursor;
        break;
    case key_down:
        if (s.file_cursor < count - 1) ++s.file_cursor;
        break;
    case key_left: s.file_cursor = s.file_cursor > 7 ? s.file_cursor - 8 : 0; break;
    case key_right: s.file_cursor = count - s.file_cursor > 8 ? s.file_cursor + 8 : count - 1; break;
    default: break;
    }
    // Scroll by one column until the cursor is among the names shown.
    bool redraw = false;
    // From 0, file_top stays a multiple of eight, so each column keeps its names: cursor 24 with
    // top 0 scrolls to top 8, showing names 8 to 31.
    while (s.file_cursor < s.file_top) {
        s.file_top -= 8;
        redraw = true;
    }
    while (s.file_cursor - s.file_top > files_shown - 1) {
        s.file_top += 8;
        redraw = true;
    }
    // Only a scroll needs the names redrawn; the bar is then lit at the cursor's new slot.
    if (redraw) draw_file_list(s);
    toggle_file_bar(s);
    draw_file_name_field(s);
}

// A single column, so it scrolls one row at a time; keys other than Up and Down just switch the
// bar off and on again.
void move_in_subdir_list(SendScreen& s, int key) {
    if (s.subdir_count() == 0) return;
    toggle_subdir_bar(s);
    if (key == key_up && s.subdir_cursor > 0) {
        --s.subdir_cursor;
        if (s.subdir_cursor < s.subdir_top) {
            --s.subdir_top;
            draw_subdir_list(s);
        }
    } else if (key == key_down && s.subdir_cursor < s.subdir_count() - 1) {
        ++s.subdir_cursor;
        if (s.subdir_cursor - s.subdir_top > subdirs_shown - 1) {
            ++s.subdir_top;
            draw_subdir_list(s);
        }
    }
    toggle_subdir_bar(s);
}

// Enter on SubDir: into the sub-directory under the cursor (".." goes up),
// then the new directory's lists with the focus on FileName.
void enter_subdir(SendScreen& s) {
    if (s.subdir_count() == 0) return;
    // The bar goes off while the old cursor still gives its place; scan_directory resets the
    // cursors and lights the bar at the new first entry, and change_focus then switches it off and
    // lights the file bar, so each bar is lit only while its list has the focus.
    toggle_subdir_bar(s);
    change_directory(s.subdir_names[static_cast<std::size_t>(s.subdir_cursor)]);
    scan_directory(s);
    draw_file_name_field(s);
    change_focus(s, focus_file_name);
}

void draw_current_directory() {
    // Cleared first so a shorter path leaves nothing of the last one; when the directory cannot be
    // read the field stays blank. A 50-character path shows its last 41 characters.
    clear_text_field(20, 42, path_field_cells);
    std::string path;
    if (!get_working_directory(path)) return;
    // A longer path shows its end, where the directory's own name is.
    if (path.size() > static_cast<std::size_t>(path_field_cells)) path = path.substr(path.size() - path_field_cells);
    draw_text_cells(20, 42, path, path_field_cells);
}

}  // namespace

void draw_file_list(const SendScreen& s) {
    // All 24 cells are cleared and only those with a name behind them are written, so after a
    // scroll or a smaller directory no old names remain.
    for (int k = 0; k < files_shown; ++k) {
        const int x = file_column_x(k);
        const int y = 60 + 14 * (k % 8);
        clear_text_field(x, y, list_cell_chars);
        const int i = s.file_top + k;
        if (i < s.file_count()) draw_text_cells(x, y, s.file_names[static_cast<std::size_t>(i)], list_cell_chars);
    }
}

void draw_subdir_list(const SendScreen& s) {
    for (int k = 0; k < subdirs_shown; ++k) {
        const int y = 60 + 14 * k;
        clear_text_field(442, y, list_cell_chars);
        const int i = s.subdir_top + k;
        if (i < s.subdir_count()) draw_text_cells(442, y, s.subdir_names[static_cast<std::size_t>(i)], list_cell_chars);
    }
}

void draw_file_name_field(const SendScreen& s) {
    // With an empty file list the field stays blank; the name is clipped to the 12 cells of a list
    // cell.
    clear_text_field(102, 26, list_cell_chars);
    if (s.file_cursor < s.file_count())
        draw_text_cells(102, 26, s.file_names[static_cast<std::size_t>(s.file_cursor)], list_cell_chars);
}

void draw_number_field(const SendScreen& s) {
    // Shows the number from number_view onward, at most number_field_cells characters, so
    // keep_number_cursor_shown must have set number_view first.
    clear_text_field(332, 26, number_field_cells);
    draw_text_cells(332, 26, std::string_view(s.fax_number).substr(static_cast<std::size_t>(s.number_view)),
                    number_field_cells);
}

void scan_directory(SendScreen& s) {
    s.file_names.clear();
    s.subdir_names.clear();
    // All cursor and scroll positions go back to 0 before the new names are read, so no index from
    // the previous directory outlives its list.
    s.file_cursor = s.file_top = s.subdir_cursor = s.subdir_top = 0;
    FindState search;
    std::string name;
    // Two passes, one per attribute filter, reuse one search state; names are kept in the order
    // find_next yields them.
    for (bool found = find_first("", "*", FindAttr::normal_files, search, name); found; found = find_next(search, name))
        s.file_names.push_back(name);
    for (bool found = find_first("", "*", FindAttr::directories, search, name); found; found = find_next(search, name))
        s.subdir_names.push_back(name);
    // An unreadable directory is shown with empty lists rather than with
    // the names of the directory before it.
    draw_file_list(s);
    draw_subdir_list(s);
    draw_current_directory();
    // Lights the subdirectory bar on the first entry; callers that leave the focus elsewhere
    // switch it off again, setup directly and enter_subdir through change_focus.
    toggle_subdir_bar_if_any(s);
    draw_file_name_field(s);
}

void change_focus(SendScreen& s, int item) {
    const int old = s.focus;
    if (item == old) {
        // Choosing the focused item again flips an option; option is 0 to 2 only for FType, CFont
        // and Pause, which follow each other in the Focus order, and any other item does nothing.
        // Drawing both marks turns the lit one off and the other on.
        const int option = item - focus_ftype;
        if (option < 0 || option > 2) return;
        draw_option_mark(option, 0);
        draw_option_mark(option, 1);
        if (item == focus_ftype)
            s.file_type = s.file_type == FileType::text ? FileType::fax : FileType::text;
        else if (item == focus_cfont)
            s.font_size = s.font_size == 24 ? 16 : 24;
        else
            s.no_delay = s.no_delay != 0 ? 0 : 1;
        return;
    }
    // Drawing both bars once swaps the highlight; the list bars and the text cursor are toggled
    // only when their item is left or entered.
    fill_rect(focus_bars[old]);
    fill_rect(focus_bars[item]);
    if (old == focus_file_name || item == focus_file_name) toggle_file_bar_if_any(s);
    if (old == focus_subdir || item == focus_subdir) toggle_subdir_bar_if_any(s);
    if (item == focus_fax_number) {
        // Entering the number field puts the cursor after the last character and scrolls so it is
        // visible before the cursor is lit.
        s.number_cursor = static_cast<int>(s.fax_number.size());
        keep_number_cursor_shown(s);
        draw_number_field(s);
        toggle_text_cursor(s);
    } else if (old == focus_fax_number) {
        toggle_text_cursor(s);
    }
    s.focus = item;
}

void edit_number_field(SendScreen& s, int key) {
    // The cursor goes off first because its place comes from number_cursor and number_view, which
    // the edit may change; it is lit again at the end.
    toggle_text_cursor(s);
    const int length = static_cast<int>(s.fax_number.size());
    // at reads number_cursor anew on each call, so Backspace erases the character before the
    // original cursor after stepping back, and Del the one under it.
    const auto at = [&s] { return s.fax_number.begin() + s.number_cursor; };
    bool changed = false;
    if (key == key_left) {
        if (s.number_cursor > 0) --s.number_cursor;
    } else if (key == key_right) {
        if (s.number_cursor < length) ++s.number_cursor;
    } else if (key == key_home) {
        s.number_cursor = 0;
    } else if (key == key_end) {
        s.number_cursor = length;
    } else if (key == key_del) {
        if (s.number_cursor < length) {
            s.fax_number.erase(at());
            changed = true;
        }
    } else if (key == key_backspace) {
        if (s.number_cursor > 0) {
            --s.number_cursor;
            s.fax_number.erase(at());
            changed = true;
        }
    } else if (key >= 32 && key <= 255) {
        // Characters 32 to 255 are inserted unless the number already holds fax_number_max
        // characters or is_dial_character rejects them; either case rings the bell. Other extended
        // keys are ignored.
        if (length >= fax_number_max || !is_dial_character(key)) {
            bell();
        } else {
            s.fax_number.insert(at(), static_cast<char>(key));
            ++s.number_cursor;
            changed = true;
        }
    }
    // Redrawn only when the text changed or the view scrolled; a move inside the view only moves
    // the cursor line.
    if (keep_number_cursor_shown(s) || changed) draw_number_field(s);
    toggle_text_cursor(s);
}

ScreenResult send_screen_key(SendScreen& s, int key) {
    // The loop lets Enter be handled as another key: on Send it becomes F10, on Quit F9, on SubDir
    // it opens the directory, elsewhere it acts as Tab.
    for (;;) {
        switch (key) {
        // Tab and the arrows cycle through items 0 to 6, adding 6 to step back modulo 7; SubDir
        // (7) is reached only by Alt+D, and Tab from it lands on item 1, FaxNumber.
        case key_tab: change_focus(s, (s.focus + 1) % 7); return ScreenResult::stay;
        case key_enter:
            if (s.focus == focus_subdir) {
                enter_subdir(s);
                return ScreenResult::stay;
            }
            key = s.focus == focus_send ? key_f10 : s.focus == focus_quit ? key_f9 : key_tab;
            continue;
        case key_space:
            if (s.focus >= focus_ftype && s.focus <= focus_pause)
                change_focus(s, s.focus);
            else if (s.focus == focus_fax_number)
                edit_number_field(s, key);
            return ScreenResult::stay;
        case key_alt_f: change_focus(s, focus_file_name); return ScreenResult::stay;
        case key_alt_n: change_focus(s, focus_fax_number); return ScreenResult::stay;
        case key_alt_t: change_focus(s, focus_ftype); return ScreenResult::stay;
        case key_alt_c: change_focus(s, focus_cfont); return ScreenResult::stay;
        case key_alt_p: change_focus(s, focus_pause); return ScreenResult::stay;
        case key_alt_d: change_focus(s, focus_subdir); return ScreenResult::stay;
        case key_alt_s:
        case key_f10:
            // Sending needs a number: with an empty one the bell rings and the focus moves to the
            // number field. An empty file list does not block sending.
            if (!s.fax_number.empty()) return ScreenResult::send;
            bell();
            change_focus(s, focus_fax_number);
            return ScreenResult::stay;
        case key_alt_q:
        case key_f9: return ScreenResult::quit;
        case key_up:
        case key_down:
            if (s.focus == focus_file_name)
                move_in_file_list(s, key);
            else if (s.focus == focus_subdir)
                move_in_subdir_list(s, key);
            else
                change_focus(s, (s.focus + (key == key_up ? 6 : 1)) % 7);
            return ScreenResult::stay;
        case key_left:
        case key_right:
            if (s.focus == focus_file_name)
                move_in_file_list(s, key);
            else if (s.focus == focus_fax_number)
                edit_number_field(s, key);
            else
                change_focus(s, (s.focus + (key == key_left ? 6 : 1)) % 7);
            return ScreenResult::stay;
        default:
            // Every other key is typing, which only the number field takes.
            if (s.focus == focus_fax_number) edit_number_field(s, key);
            return ScreenResult::stay;
        }
    }
}

void send_screen_setup(SendScreen& s) {
    gfx_enter();
    gfx_select_font();
    gfx_set_line_pattern(0xFFFF);
    gfx_set_colour(1);
    gfx_set_rule(3);

    gfx_rect(17, 9, 622, 21, 1);
    gfx_text(100, 10, "Talvicor Ded Uvu for HP Palmtop V1.06", 3);
    for (const Rect& frame : {Rect{16, 8, 623, 192}, Rect{18, 56, 420, 172}, Rect{440, 56, 619, 172},
                              Rect{100, 24, 232, 38}, Rect{330, 24, 619, 38}})
        outline_rect(frame);
    gfx_text(20, 26, "FileName", 3);
    gfx_text(240, 26, "FaxNumber", 3);

    scan_directory(s);
    draw_file_name_field(s);
    draw_number_field(s);
    gfx_text(440, 42, "SubDir", 3);

    // scan_directory lit the subdirectory bar; toggling here switches it off and lights the file
    // bar, matching the focus on FileName set below.
    toggle_subdir_bar_if_any(s);
    toggle_file_bar_if_any(s);

    gfx_text(20, 178, "FType: TXT FAX  CFont: 16 24  Pause: Yes No  Send  Quit", 3);
    // Each shortcut underline is a one-pixel line from x to x + 9 on row y.
    for (const auto& [x, y] : shortcut_lines) gfx_rect(x, y, x + 9, y, 0);
    // One mark per option, on the current choice, so change_focus's exclusive-or swap starts from
    // a consistent state.
    for (int option = 0; option < 3; ++option) draw_option_mark(option, option_choice(s, option));

    s.focus = focus_file_name;
    // The FileName bar is filled once here; later highlight changes go through change_focus.
    fill_rect(focus_bars[focus_file_name]);
}

int read_screen_key() {
    const int c = palmtop_read_key();
    // Extended keys come as a zero followed by their scan code, returned as 256 plus that code:
    // F10 reads 0 then 68 and yields 324.
    return c == 0 ? 256 + palmtop_read_key() : c;
}

ScreenResult send_screen_loop(SendScreen& s) {
    for (;;) {
        const ScreenResult result = send_screen_key(s, read_screen_key());
        if (result != ScreenResult::stay) return result;
    }
}

ScreenChoice run_send_screen(const FaxConfig& config) {
    auto screen = std::make_unique<SendScreen>();
    // Font and pause start from the configuration before setup draws their marks; text mode is
    // restored however the screen ends.
    screen->font_size = config.font_size;
    screen->no_delay = config.no_delay;
    send_screen_setup(*screen);
    const ScreenResult result = send_screen_loop(*screen);
    set_text_mode();
    ScreenChoice choice;
    // On quit the choice goes back default-constructed; on send, an empty file list gives an empty
    // file name.
    if (result == ScreenResult::quit) return choice;
    const bool any = screen->file_cursor < screen->file_count();
    choice.send = true;
    choice.file = any ? screen->file_names[static_cast<std::size_t>(screen->file_cursor)] : "";
    choice.file_type = screen->file_type;
    choice.font_size = screen->font_size;
    choice.no_delay = screen->no_delay;
    choice.fax_number = screen->fax_number;
    return choice;
}

}  // namespace kivo
