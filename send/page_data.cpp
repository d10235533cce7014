#include "send/page_data.h"

#include <cstdint>
#include <cstdio>

#include "modem/hdlc.h"
#include "modem/serial.h"
#include "platform/console.h"
#include "send/console.h"

namespace kivo {

namespace {

constexpr int leading_ones = 200;    // FFh octets before the first line: T.4 fill the receiver skips
constexpr int trailing_zeros = 20;   // 00h octets after the page's RTC

// Pushes the page's octets to the modem, each within the hold limit.
class PageWriter {
public:
    PageWriter(SerialPort& port, int min_line_bytes) : port_(port), min_line_bytes_(min_line_bytes) {}

    bool raw(std::uint8_t b) { return offer_within_hold_limit(port_, b); }

    // The octet rule: the final 80h of an end-of-line code (00h 80h) gets
    // zero octets in front until the line has its minimum length; DLE is
    // doubled.
    bool page_octet(std::uint8_t b) {
        if (b == 0x80 && previous_ == 0x00) {
            for (; line_count_ <= min_line_bytes_; ++line_count_)
                if (!raw(0x00)) return false;
            line_count_ = 0;
        }
        if (!raw(b)) return false;
        if (b == dle && !raw(b)) return false;
        previous_ = b;
        ++line_count_;
        return true;
    }

    bool block(const std::uint8_t* data, int n) {
        for (int i = 0; i < n; ++i)
            if (!page_octet(data[i])) return false;
        return true;
    }

    bool repeat(std::uint8_t b, int n) {
        for (int i = 0; i < n; ++i)
            if (!raw(b)) return false;
        return true;
    }

private:
    SerialPort& port_;
    int min_line_bytes_;
    int line_count_ = 0;
    std::uint8_t previous_ = 0xFF;
};

bool send_store(const PageStore& store, PageWriter& out) {
    if (!out.repeat(0xFF, leading_ones)) return false;
    for (int k = 0; k < store.page_full_blocks; ++k) {
        if (!out.block(store.blocks[k], store_block_size)) return false;
        console_put_char('^');
    }
    if (store.page_tail_bytes > 0 && !out.block(store.blocks[store.page_full_blocks], store.page_tail_bytes))
        return false;
    return out.repeat(0x00, trailing_zeros) && out.raw(dle) && out.raw(etx);
}

}  // namespace

bool send_page_data(SendCall& call) {
    ModemSession& m = call.modem;
    delay_10ms(m, 8);
    std::printf("Sending Page %d\n", call.document.render.page_no);
    std::fflush(stdout);
    show_block_dots(call.document.store.page_full_blocks);
    PageWriter out(m.port, call.min_line_bytes);
    const bool whole = send_store(call.document.store, out);
    serial_flow_off(m.port);
    console_write(" \b");  // a blank at the cursor, which stays where it is
    return whole;
}

}  // namespace kivo
