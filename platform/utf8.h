// UTF-8 as the text files and file names of Linux hold it: telling valid
// UTF-8 from other bytes, and cutting names at character boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo {

// Follows a byte stream, fed in pieces of any size, and tells whether all of
// it is valid UTF-8 (shortest forms only, no surrogates, nothing above
// U+10FFFF) and whether it holds any character of more than one byte.
class Utf8Check {
public:
    void feed(const std::uint8_t* data, std::size_t size);
    void feed(std::string_view text) { feed(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); }

    // Valid so far, and not ending inside a character.
    bool valid() const { return valid_ && pending_ == 0; }
    bool multibyte() const { return multibyte_; }
    // A byte was seen that no valid UTF-8 has there: nothing later mends it.
    bool broken() const { return !valid_; }

private:
    bool valid_ = true;
    bool multibyte_ = false;
    int pending_ = 0;            // continuation bytes still expected
    std::uint8_t lower_ = 0x80;  // bounds of the next continuation byte
    std::uint8_t upper_ = 0xBF;
};

// True when `text` is valid UTF-8 that holds a multi-byte character.
bool is_multibyte_utf8(std::string_view text);

// The first `count` characters of `name`: characters of UTF-8 when the
// name is valid UTF-8, bytes otherwise. Never cuts inside a character.
std::string cut_characters(const std::string& name, std::size_t count);

}  // namespace kivo
