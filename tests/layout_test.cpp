// Page geometry from the layout settings.
#include "document/layout.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

// One row of the table: the seven settings given to compute_page_layout, every layout value
// expected back, and two values the test works out itself.
struct LayoutCase {
    const char* name;
    std::int16_t font, doc_width, doc_height, margin_left, margin_top, line_space, ascii_space;
    // These are the expected PageLayout fields; out_line_space is the layout's line_space, named
    // apart from the input of the same name.
    std::int16_t full_width, left_margin, width, height, out_line_space, char_space, char_pitch, line_pitch,
        lines_per_page;
    // chars_per_line is not a layout field: the check computes it from width and char_pitch.
    // top_margin comes from top_margin_lines.
    int chars_per_line, top_margin;
};

TEST(PageLayout, SettingsGiveTheGeometry) {
    // In the rows, font 24 doubles the width and height (748 → 1496, 1002 → 2004). Font 16 keeps
    // them at 748 and 1002, while full_width stays 1496 and line space 12 becomes 6.
    const LayoutCase cases[] = {
        {"defaults, font 24", 24, 748, 1002, 116, 56, 12, 2, 1496, 116, 1496, 2004, 12, 2, 14, 36, 56, 107, 56},
        {"defaults, font 16", 16, 748, 1002, 116, 56, 12, 2, 1496, 116, 748, 1002, 6, 1, 9, 22, 45, 82, 14},
        {"width rounds up to 8 dots", 24, 749, 1002, 116, 56, 12, 2, 1504, 116, 1504, 2004, 12, 2, 14, 36, 56, 107, 56},
        {"full width cuts the margin to 0", 24, 900, 1002, 116, 56, 12, 2, 1728, 0, 1728, 2004, 12, 2, 14, 36, 56, 123,
         56},
        {"margin cut to the rest", 24, 850, 1002, 300, 56, 12, 2, 1704, 24, 1704, 2004, 12, 2, 14, 36, 56, 121, 56},
        {"negative width is full width", 24, -5, 1002, 116, 56, 12, 2, 1728, 0, 1728, 2004, 12, 2, 14, 36, 56, 123, 56},
        {"font 16 line space 13 halves to 6", 16, 748, 1002, 116, 56, 13, 2, 1496, 116, 748, 1002, 6, 1, 9, 22, 45, 82,
         14},
        {"font 16 line space -3 shifts to -2", 16, 748, 1002, 116, 56, -3, -3, 1496, 116, 748, 1002, -2, -2, 6, 14, 71,
         123, 14},
        {"zero line pitch: no division, one line a page", 24, 748, 1002, 116, 56, -24, 2, 1496, 116, 1496, 2004, -24, 2,
         14, 0, 0, 107, 56},
        {"negative pitch gives a negative count", 24, 748, 1002, 116, 56, -30, 2, 1496, 116, 1496, 2004, -30, 2, 14, -6,
         -329, 107, 56},
        {"small negative margin counts as none", 24, 748, 1002, -10, 56, 12, 2, 1496, 0, 1496, 2004, 12, 2, 14, 36, 56,
         107, 56},
    };
    for (const LayoutCase& c : cases) {
        // Each row starts from a fresh default config, so one row's settings never reach the next;
        // only the seven fields below are changed.
        FaxConfig cfg;
        cfg.font_size = c.font;
        cfg.doc_width = c.doc_width;
        cfg.doc_height = c.doc_height;
        cfg.margin_left = c.margin_left;
        cfg.margin_top = c.margin_top;
        cfg.line_space = c.line_space;
        cfg.ascii_space = c.ascii_space;
        const PageLayout l = compute_page_layout(cfg);
        // Any failure in this pass is tagged with the row's name.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(l.font, c.font);
        EXPECT_EQ(l.full_width, c.full_width);
        EXPECT_EQ(l.left_margin, c.left_margin);
        EXPECT_EQ(l.width, c.width);
        EXPECT_EQ(l.height, c.height);
        EXPECT_EQ(l.line_space, c.out_line_space);
        EXPECT_EQ(l.char_space, c.char_space);
        EXPECT_EQ(l.char_pitch, c.char_pitch);
        EXPECT_EQ(l.line_pitch, c.line_pitch);
        EXPECT_EQ(l.lines_per_page, c.lines_per_page);
        // First row: (1496 - 12) / 14 + 1 = 106 + 1 = 107. Font 16: (748 - 12) / 9 + 1 = 81 + 1 =
        // 82, by integer division.
        EXPECT_EQ((l.width - 12) / l.char_pitch + 1, c.chars_per_line);
        // The top margin needs both the computed layout and the settings it came from.
        EXPECT_EQ(top_margin_lines(l, cfg), c.top_margin);
    }
}

}  // namespace
}  // namespace kivo
