#include "document/fallback_font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace kivo {
namespace {

class Font {
public:
    Font() {
        const std::string path = fallback_font_path();
        if (path.empty() || FT_Init_FreeType(&library_) != 0) return;
        if (FT_New_Face(library_, path.c_str(), 0, &face_) != 0 || !FT_IS_SCALABLE(face_)) {
            if (face_ != nullptr) FT_Done_Face(face_);
            face_ = nullptr;
        }
    }
    ~Font() {
        if (face_ != nullptr) FT_Done_Face(face_);
        if (library_ != nullptr) FT_Done_FreeType(library_);
    }
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    bool available() const { return face_ != nullptr; }

    const CellGlyph* glyph(char32_t c, int cell_w, int cell_h) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (face_ == nullptr || cell_w <= 0 || cell_h <= 0) return nullptr;
        const auto key = std::make_tuple(c, cell_w, cell_h);
        const auto found = glyphs_.find(key);
        if (found != glyphs_.end()) return found->second.get();
        std::unique_ptr<CellGlyph> drawn = draw(c, cell_w, cell_h);
        return (glyphs_[key] = std::move(drawn)).get();
    }

private:
    // The largest size at which the font's advance fits the cell's width
    // and its ascent and descent its height.
    int size_for(int cell_w, int cell_h) const {
        const double em = face_->units_per_EM;
        const double advance = std::max<FT_Short>(face_->max_advance_width, 1);
        const double height = std::max(face_->ascender - face_->descender, 1);
        return std::max(1, static_cast<int>(std::min(cell_w * em / advance, cell_h * em / height)));
    }

    std::unique_ptr<CellGlyph> draw(char32_t c, int cell_w, int cell_h) {
        if (FT_Get_Char_Index(face_, c) == 0) return nullptr;
        const int size = size_for(cell_w, cell_h);
        if (FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(size)) != 0) return nullptr;
        if (FT_Load_Char(face_, c, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME) != 0) return nullptr;
        const FT_GlyphSlot slot = face_->glyph;
        const FT_Bitmap& bitmap = slot->bitmap;
        if (bitmap.pixel_mode != FT_PIXEL_MODE_MONO) return nullptr;
        // The baseline: the font's ascent below the cell's top, lifted as
        // far as its descent needs.
        const double scale = static_cast<double>(size) / face_->units_per_EM;
        const int ascent = static_cast<int>(std::lround(face_->ascender * scale));
        const int descent = static_cast<int>(std::ceil(-face_->descender * scale));
        const int baseline = std::min(ascent, cell_h - descent);
        // Centred in the cell when the font's advance is narrower.
        const int advance = static_cast<int>(slot->advance.x >> 6);
        const int left = slot->bitmap_left + std::max(0, (cell_w - advance) / 2);
        auto out = std::make_unique<CellGlyph>();
        out->width = cell_w;
        out->height = cell_h;
        out->ink.assign(static_cast<std::size_t>(cell_w) * static_cast<std::size_t>(cell_h), 0);
        for (unsigned row = 0; row < bitmap.rows; ++row) {
            const int y = baseline - slot->bitmap_top + static_cast<int>(row);
            if (y < 0 || y >= cell_h) continue;
            const unsigned char* bits = bitmap.buffer + static_cast<std::ptrdiff_t>(row) * bitmap.pitch;
            for (unsigned col = 0; col < bitmap.width; ++col) {
                const int x = left + static_cast<int>(col);
                if (x < 0 || x >= cell_w) continue;
                if ((bits[col >> 3] >> (7 - (col & 7))) & 1)
                    out->ink[static_cast<std::size_t>(y) * static_cast<std::size_t>(cell_w) +
                             static_cast<std::size_t>(x)] = 1;
            }
        }
        return out;
    }

    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
    std::mutex mutex_;
    std::map<std::tuple<char32_t, int, int>, std::unique_ptr<CellGlyph>> glyphs_;  // null: not in the font
};

Font& font() {
    static Font shared;
    return shared;
}

}  // namespace

std::string fallback_font_path() {
    if (const char* named = std::getenv("KIVO_TEXT_FONT")) return named;
    // The bold face: its strokes, two pels wide in a cell of the page
    // fonts' size, stand beside the page fonts' and stay whole through a
    // fax (the regular face's hairlines at 19 pels lose the stroke of an
    // ł and an ó).
    return "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf";
}

const CellGlyph* fallback_glyph(char32_t c, int cell_w, int cell_h) { return font().glyph(c, cell_w, cell_h); }

bool fallback_font_available() { return font().available(); }

}  // namespace kivo
