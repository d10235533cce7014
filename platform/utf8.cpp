/*
 * Validates UTF-8 a byte at a time. feed keeps the count of continuation bytes still owed and the
 * allowed range of the next one between calls, so a character split across two buffers is still
 * checked. is_multibyte_utf8 and cut_characters build on it to handle whole characters.
 */
#include "platform/utf8.h"

namespace kivo {

void Utf8Check::feed(const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size && valid_; ++i) {
        const std::uint8_t b = data[i];
        if (pending_ > 0) {
            if (b < lower_ || b > upper_) {
                valid_ = false;
                break;
            }
            --pending_;
            // After the first continuation byte, the range goes back to the general 80..BF.
            lower_ = 0x80;
            upper_ = 0xBF;
            continue;
        }
        if (b < 0x80) continue;
        multibyte_ = true;
        // The lead byte tells the length; the bounds of the first
        // continuation byte rule out overlong forms, surrogates
        // (U+D800..DFFF) and code points above U+10FFFF.
        if (b >= 0xC2 && b <= 0xDF) {
            pending_ = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            pending_ = 2;
            if (b == 0xE0) lower_ = 0xA0;
            if (b == 0xED) upper_ = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            pending_ = 3;
            if (b == 0xF0) lower_ = 0x90;
            if (b == 0xF4) upper_ = 0x8F;
        } else {
            valid_ = false;
        }
    }
}

bool is_multibyte_utf8(std::string_view text) {
    Utf8Check check;
    check.feed(text);
    return check.valid() && check.multibyte();
}

std::string cut_characters(const std::string& name, std::size_t count) {
    // ASCII text, or text that is not valid UTF-8, is cut by bytes.
    if (!is_multibyte_utf8(name)) return name.substr(0, count);
    std::size_t end = 0;
    for (std::size_t chars = 0; end < name.size() && chars < count; ++chars) {
        // Each step takes a lead byte and then its continuation bytes; "é" followed by "x" with a
        // count of 1 ends at 2.
        ++end;
        while (end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) ++end;
    }
    return name.substr(0, end);
}

}  // namespace kivo
