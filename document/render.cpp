#include "document/render.h"

#include "platform/cp437_text.h"
#include "document/fonts.h"
#include "document/page_file_name.h"
#include "document/page_coder.h"

#include <array>
#include <cerrno>
#include <cstring>

namespace kivo {
namespace {

constexpr int band_rows_max = 32;
constexpr int glyph_rows_max = 24;
constexpr int top_fill_lines = 4;  // top-margin lines with fill ahead
constexpr int top_fill_bytes = 128;
constexpr int page_tail_lines = 4;  // blank lines at the page end
constexpr int tail_fill_bytes = 96;

using Glyph24Rows = std::array<std::uint16_t, 24>;

// A column-major 24-dot glyph as rows: bit 15 is its left column.
Glyph24Rows rows_of_glyph24(const std::uint8_t* glyph) {
    Glyph24Rows rows{};
    for (int c = 0; c < 12; ++c) {
        const std::uint32_t column =
            (std::uint32_t{glyph[3 * c]} << 16) | (std::uint32_t{glyph[3 * c + 1]} << 8) | glyph[3 * c + 2];
        for (int r = 0; r < 24; ++r)
            if ((column >> (23 - r)) & 1u) rows[r] = static_cast<std::uint16_t>(rows[r] | (0x8000u >> c));
    }
    return rows;
}

// glyphs24 as rows, built once: drawing then takes one shift per row
// instead of one test per pixel.
const std::array<Glyph24Rows, 256>& glyph24_rows() {
    static const auto table = [] {
        std::array<Glyph24Rows, 256> t{};
        for (int g = 0; g < 256; ++g) t[g] = rows_of_glyph24(glyphs24[g]);
        return t;
    }();
    return table;
}

bool rendering(const Document& doc) { return doc.render.page_no != 0; }

std::int16_t add16(std::int16_t a, int b) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(a + b)); }

void clear_line_buffer(Document& doc) {
    doc.render.line_buffer.assign(static_cast<std::size_t>(glyph_rows_max) * row_stride, 0);
}

// While counting, the pages of the files before this one (page_offset)
// and of this one are held against the fax's limit: a text of a few
// hundred kilobytes can make thousands of pages, and counting stops at the
// first page past the limit instead of reading on.
void page_counted(Document& doc) {
    RenderState& r = doc.render;
    if (rendering(doc)) {
        finish_page(doc);
    } else {
        ++r.page_total;
        if (doc.max_pages > 0 && r.page_offset + r.page_total > doc.max_pages) {
            doc.past_max_pages = true;
            r.failed = true;
        }
    }
    r.line_in_page = 0;
}

// An output file's message without the file's name in front ("NAME: No
// space left on device" gives "No space left on device"), for messages that
// name the file themselves.
std::string reason_only(const std::string& error, const std::string& path) {
    if (error.compare(0, path.size(), path) != 0) return error;
    const std::string rest = error.substr(path.size());
    return rest.compare(0, 2, ": ") == 0 ? rest.substr(2) : error;
}

// `reason`: the system's reason, or empty when none is known.
void fail_page_file(Document& doc, const std::string& reason) {
    if (reason.empty())
        std::printf("Can not write file %s to disk\n", doc.render.page_name.c_str());
    else
        std::printf("Can not write file %s to disk: %s\n", doc.render.page_name.c_str(), reason.c_str());
    std::fflush(stdout);
    doc.render.failed = true;
}

// The drawn scan lines, as dots, to the document's watch when it has one.
void keep_blank_lines(Document& doc, int n) {
    if (!doc.drawn_watch) return;
    const std::uint8_t dots[scan_line_dots] = {};
    for (int i = 0; i < n; ++i) doc.drawn_watch->scan_line(dots);
}

void keep_row(Document& doc, const std::uint8_t* row) {
    if (!doc.drawn_watch) return;
    const PageLayout& l = doc.layout;
    const int scale = l.font == 24 ? 1 : 2;
    std::uint8_t dots[scan_line_dots] = {};
    const int pixels = l.width & ~7;
    for (int x = 0; x < pixels; ++x)
        if ((row[x >> 3] >> (7 - (x & 7))) & 1)
            for (int k = 0; k < scale; ++k) dots[static_cast<std::size_t>(margin_pixels(l) + x) * scale + k] = 1;
    doc.drawn_watch->scan_line(dots);
}

void keep_rule_line(Document& doc) {
    if (!doc.drawn_watch) return;
    const PageLayout& l = doc.layout;
    std::uint8_t dots[scan_line_dots] = {};
    for (int x = 0; x < (l.full_width & ~15); ++x) dots[static_cast<std::size_t>(l.left_margin + x)] = 1;
    doc.drawn_watch->scan_line(dots);
}

void draw_icon(Document& doc) {
    for (int j = 0; j < 16; ++j) {
        const std::uint32_t bits = title_icon[j];
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
                                       static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
        const int first = doc.layout.font == 24 ? 2 * j : j;
        const int copies = doc.layout.font == 24 ? 2 : 1;
        for (int k = 0; k < copies; ++k)
            std::memcpy(&doc.render.title_band[static_cast<std::size_t>(first + k) * row_stride], bytes, 4);
    }
}

}  // namespace

const std::uint32_t title_icon[16] = {
    0x001FFFFC, 0x00200008, 0x005FFF9F, 0x00800026, 0x017FFE4C, 0x02000098, 0x04FFFD30, 0x08000260,
    0x17FFE4C0, 0x20000980, 0x7FFFF300, 0x10000600, 0x2FFFEC00, 0x40001800, 0x7FFFF000, 0x00000000,
};

void fill_bytes(std::uint8_t* buffer, int count, std::uint8_t value) {
    std::memset(buffer, value, static_cast<std::size_t>(count));
}

void blit_glyph24(std::uint8_t* row0, int x, const std::uint8_t* glyph) {
    // Glyphs of glyphs24 come from the row table; any other is turned into
    // rows here.
    const auto at = reinterpret_cast<std::uintptr_t>(glyph);
    const auto base = reinterpret_cast<std::uintptr_t>(&glyphs24[0][0]);
    const std::uintptr_t index = at - base;
    const bool in_table = at >= base && index < sizeof glyphs24 && index % 36 == 0;
    const Glyph24Rows rows = in_table ? glyph24_rows()[index / 36] : rows_of_glyph24(glyph);
    const int shift = x & 7;
    std::uint8_t* p = row0 + (x >> 3);
    for (int r = 0; r < 24; ++r, p += row_stride) {
        const std::uint32_t v = std::uint32_t{rows[r]} << (8 - shift);  // 24 bits, left column at bit 23 - shift
        p[0] |= static_cast<std::uint8_t>(v >> 16);
        p[1] |= static_cast<std::uint8_t>(v >> 8);
        p[2] |= static_cast<std::uint8_t>(v);
    }
}

void blit_glyph16(std::uint8_t* row0, int x, const std::uint8_t* glyph) {
    const int shift = x & 7;
    std::uint8_t* p = row0 + (x >> 3);
    for (int r = 0; r < 16; ++r, p += row_stride) {
        p[0] |= static_cast<std::uint8_t>(glyph[r] >> shift);
        if (shift != 0) p[1] |= static_cast<std::uint8_t>(glyph[r] << (8 - shift));
    }
}

void format_date_text(std::time_t t, char (&out)[21]) {
    static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    if (const std::tm* local = std::localtime(&t)) tm = *local;
    char text[64];
    std::snprintf(text, sizeof text, "%s %02d %02d:%02d:%02d %04d", months[(tm.tm_mon % 12 + 12) % 12], tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    std::snprintf(out, sizeof out, "%.20s", text);
}

void draw_char(Document& doc, std::uint8_t* buffer, std::uint8_t code) {
    RenderState& r = doc.render;
    // Only cells inside the 2048-pixel row are drawn; a cell left of pixel 0
    // (possible with a negative character pitch) is skipped.
    if (rendering(doc) && r.pen_x >= 0 && r.pen_x <= row_stride * 8 - 24) {
        if (doc.layout.font == 24)
            blit_glyph24(buffer, r.pen_x, glyphs24[code]);
        else
            blit_glyph16(buffer, r.pen_x, glyphs16[code]);
    }
    r.pen_x = add16(r.pen_x, doc.layout.char_pitch);
}

void draw_title_text(Document& doc, const char* text) {
    RenderState& r = doc.render;
    std::uint8_t* band = &r.title_band[static_cast<std::size_t>(r.title_row) * row_stride];
    for (const char* p = text; *p != '\0'; ++p) {
        const auto code = static_cast<unsigned char>(*p);
        if (code < 32 || code > 127) break;
        if (r.pen_x > doc.layout.width - 12) continue;  // past the right edge: dropped
        // Left of pixel 0 the character is not drawn but keeps its cell, so
        // the rest of a right-aligned title stays where it belongs.
        draw_char(doc, band, code);
    }
}

bool open_page(Document& doc) {
    RenderState& r = doc.render;
    r.page_name = page_file_name(doc.input, r.page_no);
    std::printf("Creating page %d ... ", r.page_no);
    std::fflush(stdout);
    r.page_out = std::make_unique<OutputFile>();
    std::string error;
    const std::string path = doc.input.directory + r.page_name;
    if (!r.page_out->open(path, error)) {
        fail_page_file(doc, reason_only(error, path));
        return false;
    }
    r.page_file = r.page_out->file();
    r.page_started = true;
    mh_begin(r.writer, r.page_file);
    if (doc.drawn_watch) doc.drawn_watch->page_begun();
    return true;
}

int title_head_lines(const Document& doc) {
    const PageLayout& l = doc.layout;
    return top_margin_lines(l, doc.config) + title_band_rows(l) + band_gap_lines(l) + rule_lines(l);
}

void write_title_head(Document& doc) {
    RenderState& r = doc.render;
    const PageLayout& l = doc.layout;
    r.title_band.assign(static_cast<std::size_t>(band_rows_max) * row_stride, 0);
    r.pen_x = 0;
    if (doc.config.top_line & 1) {
        draw_icon(doc);
        r.pen_x = 40;
    }
    r.title_row = title_text_row(l);
    if (doc.config.top_line & 2) {
        char id[21];
        std::snprintf(id, sizeof id, "%-20.20s", doc.config.phone_number);
        draw_title_text(doc, "From:");
        draw_title_text(doc, id);
        r.pen_x = add16(r.pen_x, 2 * l.char_pitch);
        draw_title_text(doc, "Time:");
        draw_title_text(doc, r.date_text);
    }
    if (doc.config.top_line & 4) {
        // Numbered across the whole fax when it is made of several files.
        const int total = r.fax_total > 0 ? r.fax_total : r.page_total;
        char text[40];
        const int length = std::snprintf(text, sizeof text, "Page %d of %d", r.page_offset + r.page_no, total);
        r.pen_x = static_cast<std::int16_t>((l.width & ~7) - (length * l.char_pitch + 4));
        draw_title_text(doc, text);
    }

    BitWriter& w = r.writer;
    const int top = top_margin_lines(l, doc.config);
    for (int i = 0; i < top; ++i) {
        if (i < top_fill_lines) mh_put_fill(w, top_fill_bytes);
        mh_blank_line(w);
    }
    keep_blank_lines(doc, top);
    for (int row = 0; row < title_band_rows(l); ++row) {
        encode_row(w, l, &r.title_band[static_cast<std::size_t>(row) * row_stride]);
        keep_row(doc, &r.title_band[static_cast<std::size_t>(row) * row_stride]);
    }
    code_blank_lines(w, band_gap_lines(l));
    keep_blank_lines(doc, band_gap_lines(l));
    for (int i = 0; i < rule_lines(l); ++i) {
        code_rule_line(w, l);
        keep_rule_line(doc);
    }
}

void start_page(Document& doc) {
    if (open_page(doc)) write_title_head(doc);
}

void finish_page(Document& doc) {
    BitWriter& w = doc.render.writer;
    for (int i = 0; i < page_tail_lines; ++i) {
        mh_blank_line(w);
        mh_put_fill(w, tail_fill_bytes);
    }
    keep_blank_lines(doc, page_tail_lines);
    close_page(doc);
}

void close_page(Document& doc) {
    RenderState& r = doc.render;
    BitWriter& w = r.writer;
    mh_end_page(w);
    std::string error;
    // The reason of a failed write is errno right after it; later calls
    // may change it.
    bool ok = mh_flush(w);
    if (ok && std::fflush(r.page_file) != 0) ok = false;
    if (!ok) error = std::strerror(errno);
    const long size = std::ftell(r.page_file);
    if (ok && size < 0) {
        error = std::strerror(errno);
        ok = false;
    }
    if (ok && !r.page_out->commit(error)) {
        error = reason_only(error, r.page_out->path());
        ok = false;
    }
    r.page_out.reset();  // removes the file of a failed page
    r.page_file = nullptr;
    r.page_started = false;
    // A page file that did not reach the disk whole would be sent cut or
    // garbled: the run ends as when the file cannot be created.
    if (!ok) {
        std::printf("\n");
        fail_page_file(doc, error);
        return;
    }
    note_page_size(doc.store, size);
    ++r.page_no;
    std::printf("Written to file: %s\n", r.page_name.c_str());
    std::fflush(stdout);
}

void end_text_line(Document& doc) {
    RenderState& r = doc.render;
    const PageLayout& l = doc.layout;
    if (rendering(doc)) {
        if (!r.page_started) start_page(doc);
        if (r.failed) return;
        code_blank_lines(r.writer, l.line_space);
        keep_blank_lines(doc, l.line_space);
        for (int row = 0; row < l.font; ++row) {
            encode_row(r.writer, l, &r.line_buffer[static_cast<std::size_t>(row) * row_stride]);
            keep_row(doc, &r.line_buffer[static_cast<std::size_t>(row) * row_stride]);
        }
        clear_line_buffer(doc);
    }
    r.pen_x = 0;
    ++r.line_in_page;
    if (r.line_in_page >= l.lines_per_page) page_counted(doc);
}

namespace {

// One character of the text: a control that moves the pen or ends a line
// or page, or a glyph.
void render_char(Document& doc, unsigned char c) {
    RenderState& r = doc.render;
    const PageLayout& l = doc.layout;
    switch (c) {
    case '\r': break;
    case '\n': end_text_line(doc); break;
    case '\t':
        // Stops every eight character pitches; a zero pitch has no stops,
        // and the tab is then ignored.
        if (l.char_pitch != 0)
            r.pen_x = static_cast<std::int16_t>(((r.pen_x / 8) / l.char_pitch + 1) * l.char_pitch * 8);
        if (r.pen_x > l.width - 12) end_text_line(doc);
        break;
    case '\f':
        r.line_in_page = l.lines_per_page - 1;
        end_text_line(doc);
        break;
    default:
        if (r.pen_x > l.width - 12) end_text_line(doc);
        if (!r.failed) draw_char(doc, r.line_buffer.data(), c);
        break;
    }
}

void render_chars(Document& doc, const unsigned char* chars, std::size_t count) {
    for (std::size_t i = 0; i < count && !doc.render.failed; ++i) render_char(doc, chars[i]);
}

void render_chars(Document& doc, const std::string& chars) {
    render_chars(doc, reinterpret_cast<const unsigned char*>(chars.data()), chars.size());
}

}  // namespace

bool render_text_file(Document& doc, std::FILE* text) {
    RenderState& r = doc.render;
    format_date_text(doc.now(), r.date_text);
    std::rewind(text);
    r.pen_x = 0;
    r.line_in_page = 0;
    r.page_started = false;
    r.failed = false;
    if (rendering(doc)) clear_line_buffer(doc);

    // UTF-8 text is drawn character by character in its code page 437 form,
    // so that columns, tabs and the right-edge cut count characters.
    std::unique_ptr<Utf8ToCp437> converter;
    if (r.text_is_utf8) converter = std::make_unique<Utf8ToCp437>();
    std::string converted;
    std::vector<unsigned char> chunk(1 << 16);
    std::size_t got = 0;
    while (!r.failed && (got = std::fread(chunk.data(), 1, chunk.size(), text)) > 0) {
        if (!converter) {
            render_chars(doc, chunk.data(), got);
            continue;
        }
        converted.clear();
        converter->convert(chunk.data(), got, converted);
        render_chars(doc, converted);
    }
    if (converter && !r.failed) {
        converted.clear();
        converter->finish(converted);
        render_chars(doc, converted);
    }
    if (!r.failed && r.pen_x != 0) end_text_line(doc);
    if (!r.failed && r.line_in_page != 0) page_counted(doc);
    if (r.failed) {
        r.page_out.reset();  // a page left unfinished is not kept
        r.page_file = nullptr;
    }
    return !r.failed;
}

}  // namespace kivo
