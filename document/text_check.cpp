/*
 * Counts NUL bytes and stray control bytes over chunks fed in order, then judges the whole as
 * text; file_is_text reads a file from its start and rewinds it again, so the caller's next read
 * begins at byte 0.
 */
#include "document/text_check.h"

#include <algorithm>
#include <vector>

namespace kivo {

void TextCheck::feed(const std::uint8_t* data, std::size_t size) {
    bytes_ += size;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t c = data[i];
        if (c >= 0x20 && c != 0x7F) continue;
        if (c == 0) {
            ++nul_;
        } else if (c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1A && c != 0x1B && c != '\b') {
            ++controls_;
        }
    }
}

bool TextCheck::is_text() const {
    // For 2048 bytes this allows up to 2 NULs, and up to 512 NULs and controls together; an empty
    // input counts as text.
    return nul_ <= std::max<std::size_t>(1, bytes_ / 1024) && nul_ + controls_ <= bytes_ / 4;
}

bool file_is_text(std::FILE* file) {
    TextCheck check;
    std::vector<std::uint8_t> chunk(1 << 16);
    std::size_t got = 0;
    std::rewind(file);
    while ((got = std::fread(chunk.data(), 1, chunk.size(), file)) > 0) check.feed(chunk.data(), got);
    std::rewind(file);
    return check.is_text();
}

}  // namespace kivo
