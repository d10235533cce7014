// UTF-8 text turned into code page 437 characters, the character set of the
// page fonts, through the C library's iconv: a character with a code page
// 437 glyph becomes that code, any other a transliteration ("EUR", "--",
// straight quotes) or '?'. The transliterations are those of the C.UTF-8
// locale whatever the user's locale, so that a text gives the same pages
// everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kivo {

class Utf8ToCp437 {
public:
    Utf8ToCp437();
    ~Utf8ToCp437();
    Utf8ToCp437(const Utf8ToCp437&) = delete;
    Utf8ToCp437& operator=(const Utf8ToCp437&) = delete;

    // False when the C library has no converter for code page 437.
    bool available() const;

    // Appends the code page 437 form of `size` bytes to `out`. A character
    // split across two calls is kept until the next call completes it.
    void convert(const std::uint8_t* data, std::size_t size, std::string& out);

    // Ends the text: a character left incomplete comes out as '?'.
    void finish(std::string& out);

private:
    void* cd_;          // the iconv descriptor
    void* locale_;      // C.UTF-8 for the conversions, or null where it is missing
    std::string held_;  // the start of a character split at the end of the last call
};

// The code page 437 code whose glyph is the Unicode character `c`, as the
// C library's converter maps the code page (ASCII for itself); 0 when the
// code page has no such glyph (no transliteration is made).
std::uint8_t cp437_code_of(char32_t c);

}  // namespace kivo
