#include "document/layout.h"

namespace kivo {
namespace {

using i16 = std::int16_t;
using u16 = std::uint16_t;

i16 to16(int v) { return static_cast<i16>(static_cast<u16>(v)); }

}  // namespace

// The arithmetic is that of 16-bit signed integers with two unsigned
// compares, so that out-of-range settings give the same page as always.
PageLayout compute_page_layout(const FaxConfig& cfg) {
    PageLayout l;
    l.font = cfg.font_size == 24 ? 24 : 16;
    const i16 full_height = to16(2 * cfg.doc_height);
    l.full_width = to16((2 * cfg.doc_width + 7) & ~7);
    if (static_cast<u16>(l.full_width) > scan_line_dots) l.full_width = scan_line_dots;
    l.left_margin = cfg.margin_left;
    if (static_cast<u16>(to16(l.full_width + l.left_margin)) > scan_line_dots)
        l.left_margin = to16(scan_line_dots - l.full_width);
    // A small negative margin passes the clamp above; it would make the row
    // coder code a negative run, so it counts as no margin.
    if (l.left_margin < 0) l.left_margin = 0;
    if (l.font == 24) {
        l.width = l.full_width;
        l.height = full_height;
        l.line_space = cfg.line_space;
        l.char_space = cfg.ascii_space;
        l.char_pitch = to16(l.char_space + 12);
        l.line_pitch = to16(l.line_space + 24);
    } else {
        l.width = to16(static_cast<u16>(l.full_width) >> 1);
        l.height = to16(static_cast<u16>(full_height) >> 1);
        l.line_space = to16(cfg.line_space >> 1);  // arithmetic: -3 gives -2
        l.char_space = to16(cfg.ascii_space >> 1);
        l.char_pitch = to16(l.char_space + 8);
        l.line_pitch = to16(l.line_space + 16);
    }
    // A line pitch of zero leaves the count at 0: the renderer then ends
    // every page after one text line, as for any count below one.
    l.lines_per_page = l.line_pitch == 0 ? i16{0} : to16(to16(l.height + l.line_space) / l.line_pitch);
    return l;
}

int top_margin_lines(const PageLayout& l, const FaxConfig& cfg) {
    return l.font == 24 ? cfg.margin_top : cfg.margin_top >> 2;
}

}  // namespace kivo
