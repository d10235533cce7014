// Pages of a raw PBM stream (P4 images one after another, as a drawing
// child writes its pages to a pipe), read as the bytes come, in pieces of
// any size. The bytes are outside input: every header is checked (its
// magic, numbers of bounded length and size, within the caller's bounds),
// and a stream that ends inside a page is refused rather than taken as a
// shorter page.
#pragma once

#include "document/raster.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kivo {

class PbmStream {
public:
    // Called with each page once it is whole; false stops the stream
    // (feed() then returns false with an empty error).
    using PageDone = std::function<bool(BitImage&& page)>;

    // Pages of at most `max_width` x `max_height` pels.
    PbmStream(int max_width, int max_height, PageDone done);

    // The next bytes of the stream; false once it cannot go on: `error`
    // then says why ("the page header is damaged", ...), or is empty when
    // the page callback stopped it.
    bool feed(const std::uint8_t* bytes, std::size_t size);
    // The stream has ended: false when it ended inside a page.
    bool finish();

    const std::string& error() const { return why; }
    int pages() const { return done_pages; }

private:
    enum class State { magic_p, magic_4, space, number, comment, bits, failed };
    bool fail(const char* reason);
    bool header_byte(std::uint8_t c);
    bool begin_page();

    int max_width;
    int max_height;
    PageDone page_done;
    State state = State::magic_p;
    State after_comment = State::space;
    long number = 0;
    int digits = 0;
    int numbers_read = 0;  // of the page's two: width, then height
    int width = 0;
    std::size_t header_bytes = 0;
    BitImage page;
    std::size_t filled = 0;  // bytes of page.bits received
    int done_pages = 0;
    std::string why;
};

}  // namespace kivo
