// Each routine is one or two calls of the palmtop graphics service.
#include "send/gfx.h"

#include "platform/palmtop.h"

namespace kivo {

namespace {

// Puts the function in the high byte of AX and al in the low byte: call(0x09, 1) gives AX 0x0901.
void call(int function, int al, int cx = 0, int dx = 0) {
    PalmtopRegs regs;
    regs.ax = static_cast<std::uint16_t>(function << 8 | (al & 0xFF));
    regs.cx = static_cast<std::uint16_t>(cx);
    regs.dx = static_cast<std::uint16_t>(dx);
    palmtop_service(regs);
}

}  // namespace

void gfx_enter() { call(0x00, 0x06); }

// Asks for the font with the same request check_palmtop uses, then hands the returned font to
// request 0x1100.
void gfx_select_font() {
    PalmtopRegs regs;
    regs.ax = 0x1000;
    regs.cx = 0x0A0B;
    palmtop_service(regs);
    PalmtopRegs select;
    select.ax = 0x1100;
    select.font = regs.font;
    palmtop_service(select);
}

// Only the low bit counts: 0 paper, 1 ink.
void gfx_set_colour(int colour) { call(0x09, colour & 1); }

void gfx_set_rule(int rule) { call(0x0A, rule); }

void gfx_set_line_pattern(std::uint16_t pattern) { call(0x0B, 0, pattern); }

void gfx_move(int x, int y) { call(0x08, 0, x, y); }

void gfx_rect(int x1, int y1, int x2, int y2, int fill) {
    gfx_move(x1, y1);
    call(0x05, fill, x2, y2);
}

void gfx_text(int x, int y, const char* text, int rule) {
    gfx_set_rule(rule);
    PalmtopRegs regs;
    regs.ax = 0x0F00;
    regs.cx = static_cast<std::uint16_t>(x);
    regs.dx = static_cast<std::uint16_t>(y);
    regs.text = text;
    palmtop_service(regs);
    // Rule 3 is restored so that later drawing inverts.
    gfx_set_rule(3);
}

void clear_text_field(int x, int y, int n) {
    gfx_set_colour(0);
    gfx_set_rule(0);
    // Each cell is 10 pixels wide, so n = 5 blanks x to x + 50.
    gfx_rect(x, y, x + 10 * n, y + 10, 1);
    gfx_set_colour(1);
    gfx_set_rule(3);
}

void set_text_mode() { palmtop_text_mode(); }

}  // namespace kivo
