// Drawing routines of the send screen, built on the palmtop graphics
// service. Coordinates are pixels, x 0..639 from the left, y 0..199 from
// the top. Colour 0 paints paper, 1 ink; rule 0 replaces, 3 inverts.
#pragma once

#include <cstdint>

namespace kivo {

void gfx_enter();
// Makes the service's 10 x 11 font the text font.
void gfx_select_font();
void gfx_set_colour(int colour);
void gfx_set_rule(int rule);
void gfx_set_line_pattern(std::uint16_t pattern);
void gfx_move(int x, int y);
// Rectangle (x1, y1)-(x2, y2), both corners included; fill 0 outline, 1 filled.
void gfx_rect(int x1, int y1, int x2, int y2, int fill);
// Text with its first cell's top-left corner at (x, y), drawn with the
// given rule; the rule is 3 again afterwards.
void gfx_text(int x, int y, const char* text, int rule);
// Blanks n text cells from (x, y): paper over (x, y)-(x + 10n, y + 10),
// then colour 1 and rule 3 again.
void clear_text_field(int x, int y, int n);

// The video BIOS text mode 3 (80 x 25) that ends the graphics screen.
void set_text_mode();

}  // namespace kivo
