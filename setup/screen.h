// kivocfg's text screen: the framed table of settings on 80 x 25, the
// cells that show each value, and the prompt area below the table. Rows and
// columns count from 0; the tests read the screen at these positions.
#pragma once

#include <cstdint>
#include <string_view>

#include "settings/config.h"

namespace kivo::setup {

inline constexpr int screen_rows = 25;
inline constexpr int screen_cols = 80;

// The table: a frame from column 8 to 69, border lines on rows 4, 6, ...,
// 20, labelled cells on the odd rows between them.
inline constexpr int frame_left = 8;
inline constexpr int frame_right = 69;
inline constexpr int frame_top = 4;
inline constexpr int frame_bottom = 20;

// Messages of the port detection.
inline constexpr int detect_row = 3;
// The prompt area: menu lines and questions on row 21, test results on
// row 22, "Enter a key: " on row 23; all from column 8.
inline constexpr int prompt_col = 8;
inline constexpr int question_row = 21;
inline constexpr int result_row = 22;
inline constexpr int key_row = 23;

// Attribute of the item keys: magenta on black.
inline constexpr unsigned key_attribute = 0x05;

// Where a value is shown: its row, column and the columns blanked first
// (0: none).
struct Cell {
    int row;
    int col;
    int width;
};

inline constexpr Cell port_cell{5, 22, 0};
inline constexpr Cell phone_line_cell{5, 57, 0};
inline constexpr Cell init_cell{7, 22, 27};
inline constexpr Cell delay_cell{7, 64, 0};
inline constexpr Cell local_id_cell{9, 22, 20};
inline constexpr Cell dial_repeat_cell{9, 64, 3};
inline constexpr Cell font_cell{11, 23, 0};
inline constexpr Cell char_space_cell{11, 46, 3};
inline constexpr Cell line_space_cell{11, 64, 3};
inline constexpr Cell width_cell{13, 50, 4};
inline constexpr Cell height_cell{13, 64, 4};
inline constexpr Cell margin_left_cell{15, 50, 4};
inline constexpr Cell margin_top_cell{15, 64, 4};
inline constexpr Cell wait_cell{17, 37, 3};
inline constexpr Cell title_cell{17, 64, 4};
inline constexpr Cell lines_cell{19, 36, 3};
inline constexpr Cell chars_cell{19, 64, 3};

// Lines per page and characters per line that the layout settings give.
struct PageCounts {
    std::int16_t lines_per_page;
    std::int16_t chars_per_line;
};
PageCounts page_counts(const FaxConfig& cfg);

// Blanks `width` columns from (row, col) and leaves the cursor at (row, col).
void clear_columns(int row, int col, int width);
// Puts the cursor at (row, col) and writes `text` there.
void write_at(int row, int col, std::string_view text);
// Shows a value in its cell: blanks the cell's width, then writes the text.
void show_cell(const Cell& cell, std::string_view text);

// The frame with its labels and highlighted item keys.
void draw_table();
// Each setting in its cell.
void show_port(const FaxConfig& cfg);
void show_phone_line(const FaxConfig& cfg);
void show_init_string(const FaxConfig& cfg);
void show_delay(const FaxConfig& cfg);
void show_local_id(const FaxConfig& cfg);
void show_dial_repeat(const FaxConfig& cfg);
void show_font(const FaxConfig& cfg);
void show_char_space(const FaxConfig& cfg);
void show_line_space(const FaxConfig& cfg);
void show_width(const FaxConfig& cfg);
void show_height(const FaxConfig& cfg);
void show_margin_left(const FaxConfig& cfg);
void show_margin_top(const FaxConfig& cfg);
void show_wait_time(const FaxConfig& cfg);
void show_title_line(const FaxConfig& cfg);
void show_page_counts(const FaxConfig& cfg);
// Every cell, then the two computed values.
void show_all(const FaxConfig& cfg);

}  // namespace kivo::setup
