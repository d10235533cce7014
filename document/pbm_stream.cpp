/*
 * Parses a stream of P4 PBM images with a state machine that keeps its place across feed calls, so
 * a header or a page may be split at any byte. header_byte walks through the magic "P4",
 * whitespace, comments, the width and the height. begin_page then sizes the page's bit buffer, and
 * feed copies raw bytes into it in bulk. When the page is full, feed clears the row padding, hands
 * the page to the callback and goes back to waiting for the next magic. Once failed, every later
 * feed returns false. finish accepts only a stream that stopped exactly between pages.
 */
#include "document/pbm_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kivo {
namespace {

// A header holds "P4", two numbers and whitespace; comments are allowed
// but not pages of them.
constexpr std::size_t header_max = 1024;
// Six digits are past any bound a caller gives; a seventh is refused
// before the number can overflow.
constexpr int digits_max = 6;

bool space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

}  // namespace

PbmStream::PbmStream(int max_w, int max_h, PageDone done)
    : max_width(max_w), max_height(max_h), page_done(std::move(done)) {}

// Setting the failed state makes every later feed return false at once.
bool PbmStream::fail(const char* reason) {
    state = State::failed;
    why = reason;
    return false;
}

bool PbmStream::begin_page() {
    // The height is still in `number`, because this is called as soon as the second number ends.
    // Six digits at most keep it well within int.
    const long height = number;
    if (width <= 0 || height <= 0) return fail("a drawn page is empty");
    if (width > max_width || height > max_height) return fail("a page is too large");
    page = BitImage();
    page.width = width;
    page.height = static_cast<int>(height);
    // For example, a width of 1728 gives a stride of 216 bytes, and a width of 1730 gives 217.
    page.stride = (static_cast<std::size_t>(width) + 7) / 8;
    page.bits.assign(page.stride * static_cast<std::size_t>(page.height), 0);
    filled = 0;
    state = State::bits;
    return true;
}

bool PbmStream::header_byte(std::uint8_t c) {
    // The count runs across feed calls and resets after each page, so the 1025th byte of one
    // header fails.
    if (++header_bytes > header_max) return fail("a page header is too long");
    switch (state) {
    case State::magic_p:
        return c == 'P' ? (state = State::magic_4, true) : fail("the drawn pages are not a bitmap");
    case State::magic_4:
        if (c != '4') return fail("the drawn pages are not a bitmap");
        state = State::space;
        after_comment = State::space;
        numbers_read = 0;
        digits = 0;
        return true;
    case State::comment:
        if (c == '\n' || c == '\r') state = after_comment;
        return true;
    case State::space:
        if (space(c)) {
            // In this state `digits` counts whitespace. A number right after "P4" with no space
            // between, as in "P41728", fails below because the count is still 0.
            ++digits;  // counts the whitespace seen since the last field
            return true;
        }
        if (c == '#') {
            state = State::comment;
            return true;
        }
        if (!digit(c) || digits == 0) return fail("a page header is damaged");
        number = c - '0';
        digits = 1;
        state = State::number;
        return true;
    case State::number:
        if (digit(c)) {
            // A seventh digit fails, so the largest number taken is 999999.
            if (++digits > digits_max) return fail("a page is too large");
            number = number * 10 + (c - '0');
            return true;
        }
        if (!space(c)) return fail("a page header is damaged");
        // Exactly one whitespace byte ends the height. A second one, such as the "\n" of "\r\n",
        // is taken as the first byte of the bits.
        if (numbers_read++ == 1) return begin_page();  // one whitespace, then the bits
        width = static_cast<int>(number);
        // The whitespace that ended the width counts, so the height may follow it directly.
        digits = 1;
        state = State::space;
        return true;
    // The bits and failed states are handled in feed and never reach here.
    default:
        return false;
    }
}

bool PbmStream::feed(const std::uint8_t* bytes, std::size_t size) {
    std::size_t at = 0;
    while (at < size) {
        if (state == State::failed) return false;
        if (state != State::bits) {
            if (!header_byte(bytes[at++])) return false;
            continue;
        }
        // The copy takes whatever is left of the page or of this piece, whichever is smaller.
        const std::size_t take = std::min(size - at, page.bits.size() - filled);
        std::memcpy(page.bits.data() + filled, bytes + at, take);
        filled += take;
        at += take;
        if (filled < page.bits.size()) continue;
        // The bits past the width in each row's last byte are the writer's
        // padding: cleared, so that no reader takes them for ink.
        const int spare = static_cast<int>(page.stride * 8) - page.width;
        if (spare > 0)
            for (std::size_t row = 1; row <= static_cast<std::size_t>(page.height); ++row)
                page.bits[row * page.stride - 1] &= static_cast<std::uint8_t>(0xFF << spare);
        // The state is reset before the callback, so the page is moved out and the next header can
        // follow in the same piece.
        state = State::magic_p;
        header_bytes = 0;
        ++done_pages;
        if (!page_done(std::move(page))) {
            state = State::failed;
            // The empty reason tells the caller that the callback stopped the stream, not a fault
            // in the data.
            why.clear();
            return false;
        }
    }
    return state != State::failed;
}

bool PbmStream::finish() {
    if (state == State::failed) return false;
    // The stream ends cleanly only when no byte of a next header has arrived. An empty stream
    // passes with zero pages.
    if (state == State::magic_p && header_bytes == 0) return true;
    return fail("the drawn pages end inside a page");
}

}  // namespace kivo
