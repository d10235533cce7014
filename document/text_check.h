// Telling a text from a file that only looks like one to the text layout:
// a program, an archive or random bytes would be laid out as thousands of
// pages of garbage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kivo {

// Follows a file's bytes, fed in pieces of any size. In a text, NUL bytes
// are at most strays (one, or one a kilobyte: a terminal capture, a chart
// of the code page's glyphs), and control bytes other than TAB, LF, CR,
// FF, SUB, ESC and BS are few: code page 437 draws a glyph for each, so a
// text may use some (arrows, card suits), up to one byte in four. A
// program, an archive or UTF-16 holds NULs far more often, and random
// bytes hold one in 256.
class TextCheck {
public:
    void feed(const std::uint8_t* data, std::size_t size);
    bool is_text() const;

private:
    std::size_t bytes_ = 0;
    std::size_t nul_ = 0;
    std::size_t controls_ = 0;
};

// Whether the open file is text by TextCheck (read whole, then rewound).
bool file_is_text(std::FILE* file);

}  // namespace kivo
