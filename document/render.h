// Text page rendering: a text file drawn character by character into a
// one-line pixel buffer, every finished row coded at once into the page file
// of its page. Each page: top margin, title band (icon, "From:"/"Time:" line,
// page number), gap, rule, the text lines, four blank lines, end of page.
#pragma once

#include "document/document.h"

#include <cstdint>
#include <cstdio>

namespace kivo {

// One pass over an open text file. With page_no 0 it only counts pages into
// page_total; with page_no 1 it writes the page files. False when a page
// file could not be created or written (the message is printed).
bool render_text_file(Document& doc, std::FILE* text);

// Draws the glyph of `code` at pen_x into a 256-byte-stride buffer (only in
// the rendering pass, and never left of pixel 0) and advances pen_x.
void draw_char(Document& doc, std::uint8_t* buffer, std::uint8_t code);
// Draws title text into the band at title_row; stops at the first code
// below 32 or above 127, drops characters past the right edge.
void draw_title_text(Document& doc, const char* text);

void end_text_line(Document& doc);
// Opens the page file of page_no (the message "Creating page n ... " and,
// on failure, the write error are printed); false when it cannot be made.
bool open_page(Document& doc);
// The top margin, the title band (icon, "From:"/"Time:", "Page n of N"
// counted across the whole fax), the gap and the rule.
void write_title_head(Document& doc);
// Scan lines write_title_head gives a page.
int title_head_lines(const Document& doc);
void start_page(Document& doc);
// Four blank lines, then close_page.
void finish_page(Document& doc);
// The end of page; the page file is completed and put in place (or the
// run fails with the write error printed).
void close_page(Document& doc);

// OR a glyph into rows 0..23 (0..15) of a 256-byte-stride buffer with its
// left column at pixel x (0..2036, 0..2040).
void blit_glyph24(std::uint8_t* row0, int x, const std::uint8_t* glyph);
void blit_glyph16(std::uint8_t* row0, int x, const std::uint8_t* glyph);
void fill_bytes(std::uint8_t* buffer, int count, std::uint8_t value);

// "Mon DD HH:MM:SS YYYY", 20 characters.
void format_date_text(std::time_t t, char (&out)[21]);

// The title icon: a stack of sheets, 32 x 16, rows from the top.
extern const std::uint32_t title_icon[16];

}  // namespace kivo
