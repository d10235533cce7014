#include "send/page_data.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "coding/wire_coder.h"
#include "modem/hdlc.h"
#include "modem/serial.h"
#include "platform/console.h"
#include "send/send_console.h"

namespace kivo {

namespace {

constexpr int leading_ones = 200;   // FFh octets before the first line: T.4 fill the receiver skips
constexpr int trailing_zeros = 20;  // 00h octets after the page's RTC

// Pushes the page's octets to the modem, each within the hold limit.
class PageWriter {
public:
    explicit PageWriter(SerialPort& port) : port_(port) {}

    bool raw(std::uint8_t b) { return offer_within_hold_limit(port_, b); }

    // Page data, with DLE doubled.
    bool data(const std::vector<std::uint8_t>& bytes) {
        for (std::uint8_t b : bytes) {
            if (!raw(b)) return false;
            if (b == dle && !raw(b)) return false;
        }
        return true;
    }

    bool repeat(std::uint8_t b, int n) {
        for (int i = 0; i < n; ++i)
            if (!raw(b)) return false;
        return true;
    }

private:
    SerialPort& port_;
};

// Sends what the recoder has coded so far and empties its output.
bool drain(PageRecoder& coder, PageWriter& out) {
    const bool sent = out.data(coder.coder.out.out);
    coder.coder.out.out.clear();
    return sent;
}

// The store's page file is re-coded line by line for the wire; a progress
// mark follows each whole block. T.6 data is read from its first bit to its
// EOFB: no fill goes before or after it.
bool send_store(const PageStore& store, const WireCoding& wire, PageWriter& out) {
    const auto owned = std::make_unique<PageRecoder>();  // kilobytes of line records: not on the stack
    PageRecoder& coder = *owned;
    recode_begin(coder, wire);
    const bool fill = wire.coding != Coding::t6;
    if (fill && !out.repeat(0xFF, leading_ones)) return false;
    for (int k = 0; k < store.page_full_blocks; ++k) {
        recode_bytes(coder, store.blocks[k], store_block_size);
        if (!drain(coder, out)) return false;
        console_put_char('^');
    }
    if (store.page_tail_bytes > 0)
        recode_bytes(coder, store.blocks[store.page_full_blocks], static_cast<std::size_t>(store.page_tail_bytes));
    recode_end(coder);
    if (!drain(coder, out)) return false;
    return (!fill || out.repeat(0x00, trailing_zeros)) && out.raw(dle) && out.raw(etx);
}

}  // namespace

std::vector<std::uint8_t> coded_page(const PageStore& store, const WireCoding& wire) {
    const auto owned = std::make_unique<PageRecoder>();
    PageRecoder& coder = *owned;
    recode_begin(coder, wire);
    for (int k = 0; k < store.page_full_blocks; ++k) recode_bytes(coder, store.blocks[k], store_block_size);
    if (store.page_tail_bytes > 0)
        recode_bytes(coder, store.blocks[store.page_full_blocks], static_cast<std::size_t>(store.page_tail_bytes));
    recode_end(coder);
    return std::move(coder.coder.out.out);
}

bool send_page_data(SendCall& call) {
    ModemSession& m = call.modem;
    delay_10ms(m, 8);
    std::printf("Sending Page %d\n", call.page_no);
    std::fflush(stdout);
    show_block_dots(call.document.store.page_full_blocks);
    PageWriter out(m.port);
    const bool whole = send_store(call.document.store, call.wire, out);
    serial_flow_off(m.port);
    console_write(" \b");  // a blank at the cursor, which stays where it is
    return whole;
}

}  // namespace kivo
