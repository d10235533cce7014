/*
 * Draws the settings screen through the console calls. draw_table lays the frame down from the
 * label and divider tables, and each show_ function puts one FaxConfig value into its Cell.
 * show_page_counts derives two read-only values from the layout settings in 16-bit arithmetic. A
 * cell with a width is blanked before it is written, so a redraw replaces the old value.
 */
#include "setup/screen.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "modem/serial.h"
#include "platform/console.h"

namespace kivo::setup {

namespace {

// Code page 437 single-line box drawing.
constexpr char horizontal = '\xC4';
constexpr char vertical = '\xB3';
constexpr char top_left = '\xDA';
constexpr char top_right = '\xBF';
constexpr char bottom_left = '\xC0';
constexpr char bottom_right = '\xD9';
constexpr char left_tee = '\xC3';
constexpr char right_tee = '\xB4';
constexpr char down_tee = '\xC2';
constexpr char up_tee = '\xC1';
constexpr char cross = '\xC5';

// One fixed text of the table; when item is set, draw_table rewrites its first two characters, the
// key and the dot, in key_attribute.
struct Label {
    int row;
    int col;
    const char* text;
    bool item;  // starts with an item key and its dot
};

// All sit on the odd rows 5 to 19, left of their cells: "0.Comm Port" fills columns 9 to 19 and
// port_cell starts at 22.
constexpr Label labels[] = {
    {5, 9, "0.Comm Port", true},
    {5, 43, "1.Phone Line", true},
    {7, 9, "2.InitString", true},
    {7, 50, "3.Delay Fax?", true},
    {9, 9, "4.Local ID", true},
    {9, 43, "5.Dial Repeat Times", true},
    {11, 9, "6.Font Size", true},
    {11, 27, "7.Character Space", true},
    {11, 50, "8.Line Space", true},
    {13, 9, "9.Document Area in 1/100 Inches", true},
    {13, 42, "Width", false},
    {13, 56, "Height", false},
    {15, 9, "a.Document Margins (1/100 Inch)", true},
    {15, 42, "Left", false},
    {15, 57, "Top", false},
    {17, 9, "b.Wait for Connection Time", true},
    {17, 41, "c.Title Line Setting", true},
    {19, 9, "Number of Lines Per Page", false},
    {19, 42, "Characters Per Line", false},
};

// The columns of the lines that part the cells of each labelled row, so
// that every cell is boxed in.
struct Dividers {
    int row;
    int cols[2];  // 0: none
};
// Row 11 is parted twice, at 26 and 49; rows 13 and 15 have no entry and so no inner line.
constexpr Dividers dividers[] = {
    {5, {42, 0}}, {7, {49, 0}}, {9, {42, 0}}, {11, {26, 49}}, {17, {40, 0}}, {19, {40, 0}},
};

bool divides(int row, int col) {
    for (const Dividers& d : dividers)
        if (d.row == row && (d.cols[0] == col || d.cols[1] == col)) return true;
    return false;
}

// One row of the frame as code page 437 text from frame_left to frame_right.
std::string frame_row(int row) {
    std::string line;
    // Rows 4, 6, ..., 20, an even distance from frame_top, are border rows; the odd rows between
    // them carry only vertical lines.
    const bool border = (row - frame_top) % 2 == 0;
    for (int col = frame_left; col <= frame_right; ++col) {
        // On a border row, up and down tell whether a vertical line reaches this column from the
        // cell row above or below: the frame edges always do, an inner divider only where that row
        // has one.
        const bool up = row > frame_top && (col == frame_left || col == frame_right || divides(row - 1, col));
        const bool down = row < frame_bottom && (col == frame_left || col == frame_right || divides(row + 1, col));
        if (!border) {
            line += (col == frame_left || col == frame_right || divides(row, col)) ? vertical : ' ';
        } else if (col == frame_left) {
            line += !up ? top_left : !down ? bottom_left : left_tee;
        } else if (col == frame_right) {
            line += !up ? top_right : !down ? bottom_right : right_tee;
        } else {
            // At row 10, column 42 has a divider above only and gets up_tee, and column 26 has one
            // below only and gets down_tee; at row 18, column 40 is parted on rows 17 and 19 and
            // gets cross.
            line += up && down ? cross : up ? up_tee : down ? down_tee : horizontal;
        }
    }
    return line;
}

std::string number(int value) { return std::to_string(value); }

std::int16_t to16(int value) { return static_cast<std::int16_t>(value); }

// A division of the 16-bit arithmetic; a divisor of 0 (from odd settings
// in the file) gives 0 instead of ending the program.
std::int16_t divide(std::int16_t a, std::int16_t b) { return b == 0 ? 0 : to16(a / b); }

// The field need not end in a terminator: strnlen stops at size, so a full field gives all size
// characters and nothing past it.
std::string fixed_text(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

// With font 24 the height and width are doubled against spacing plus 24 and 12; with any other
// font half the spacing is added against 16 and 8. Height 1000, line space 4, font 24: (2000 + 4)
// / (4 + 24) = 71 lines; any other font: (1000 + 2) / (2 + 16) = 55.
PageCounts page_counts(const FaxConfig& cfg) {
    const std::int16_t h = cfg.doc_height, w = cfg.doc_width;
    const std::int16_t ls = cfg.line_space, as = cfg.ascii_space;
    if (cfg.font_size == 24) return {divide(to16(2 * h + ls), to16(ls + 24)), divide(to16(2 * w + as), to16(as + 12))};
    const std::int16_t half_ls = to16(ls >> 1), half_as = to16(as >> 1);
    return {divide(to16(h + half_ls), to16(half_ls + 16)), divide(to16(w + half_as), to16(half_as + 8))};
}

void clear_columns(int row, int col, int width) {
    console_set_cursor(row, col);
    console_write(std::string(static_cast<std::size_t>(width), ' '));
    console_set_cursor(row, col);
}

void write_at(int row, int col, std::string_view text) {
    console_set_cursor(row, col);
    console_write_glyphs(text);
}

void show_cell(const Cell& cell, std::string_view text) {
    // Cells of width 0 are not blanked, so their texts keep one length: "Pulse Dial" and "Touch
    // Tone" both have ten characters, and "No " carries a space that covers the last letter of
    // "Yes".
    if (cell.width > 0) clear_columns(cell.row, cell.col, cell.width);
    write_at(cell.row, cell.col, text);
}

void draw_table() {
    for (int row = frame_top; row <= frame_bottom; ++row) write_at(row, frame_left, frame_row(row));
    for (const Label& l : labels) write_at(l.row, l.col, l.text);
    for (const Label& l : labels) {
        if (!l.item) continue;
        for (int i = 0; i < 2; ++i) {
            console_set_cursor(l.row, l.col + i);
            console_write_attr(l.text[i], key_attribute);
        }
    }
}

void show_port(const FaxConfig& cfg) {
    // The & 7 keeps the index in 0..7, so port 8 reads entry 0; the text still shows comm_port as
    // stored.
    const PortEntry& p = PortTable[cfg.comm_port & 7];
    char text[40];
    std::snprintf(text, sizeof text, "Com%d IRQ%d Base %04x", cfg.comm_port, p.irq, p.base);
    show_cell(port_cell, text);
}

void show_phone_line(const FaxConfig& cfg) { show_cell(phone_line_cell, cfg.pulse_dial ? "Pulse Dial" : "Touch Tone"); }
void show_init_string(const FaxConfig& cfg) {
    // A string from the file may be longer than the cell: the rest of it
    // is kept, but only the cell's columns show it.
    show_cell(init_cell, fixed_text(cfg.init_string, sizeof cfg.init_string).substr(0, init_cell.width));
}
// Any value other than 1, 0 included, shows "Yes".
void show_delay(const FaxConfig& cfg) { show_cell(delay_cell, cfg.no_delay == 1 ? "No " : "Yes"); }
void show_local_id(const FaxConfig& cfg) {
    show_cell(local_id_cell, fixed_text(cfg.phone_number, sizeof cfg.phone_number));
}
void show_dial_repeat(const FaxConfig& cfg) { show_cell(dial_repeat_cell, number(cfg.dial_repeat_times)); }
void show_font(const FaxConfig& cfg) { show_cell(font_cell, number(cfg.font_size)); }
void show_char_space(const FaxConfig& cfg) { show_cell(char_space_cell, number(cfg.ascii_space)); }
void show_line_space(const FaxConfig& cfg) { show_cell(line_space_cell, number(cfg.line_space)); }
void show_width(const FaxConfig& cfg) { show_cell(width_cell, number(cfg.doc_width)); }
void show_height(const FaxConfig& cfg) { show_cell(height_cell, number(cfg.doc_height)); }
void show_margin_left(const FaxConfig& cfg) { show_cell(margin_left_cell, number(cfg.margin_left)); }
void show_margin_top(const FaxConfig& cfg) { show_cell(margin_top_cell, number(cfg.margin_top)); }
void show_wait_time(const FaxConfig& cfg) { show_cell(wait_cell, number(cfg.wait_time)); }
void show_title_line(const FaxConfig& cfg) { show_cell(title_cell, number(cfg.top_line)); }

void show_page_counts(const FaxConfig& cfg) {
    const PageCounts counts = page_counts(cfg);
    show_cell(lines_cell, number(counts.lines_per_page));
    show_cell(chars_cell, number(counts.chars_per_line));
}

void show_all(const FaxConfig& cfg) {
    show_port(cfg);
    show_phone_line(cfg);
    show_init_string(cfg);
    show_delay(cfg);
    show_local_id(cfg);
    show_dial_repeat(cfg);
    show_font(cfg);
    show_char_space(cfg);
    show_line_space(cfg);
    show_width(cfg);
    show_height(cfg);
    show_margin_left(cfg);
    show_margin_top(cfg);
    show_wait_time(cfg);
    show_title_line(cfg);
    show_page_counts(cfg);
}

}  // namespace kivo::setup
