#include "modem/capture.h"

#include <new>

#include "modem/hdlc.h"
#include "modem/serial.h"

namespace kivo {
namespace {

std::size_t chain_length(const Capture& c) { return c.caller_blocks.size() + c.own_blocks.size(); }

std::uint8_t* block_at(const Capture& c, std::size_t i) {
    return i < c.caller_blocks.size() ? c.caller_blocks[i] : c.own_blocks[i - c.caller_blocks.size()].get();
}

// Whether the chain has (or can be given) a block after the current one
// within the cap.
bool next_block_available(Capture& c) {
    const std::size_t next = c.block_index + 1;
    if ((next + 1) * c.block_size > c.max_bytes) return false;
    if (next < chain_length(c)) return true;
    std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[c.block_size]);
    if (!block) return false;
    c.own_blocks.push_back(std::move(block));
    return true;
}

void store(Capture& c, std::uint8_t b) {
    block_at(c, c.block_index)[c.block_offset] = b;
    if (++c.block_offset < c.block_size) return;
    if (next_block_available(c)) {
        ++c.block_index;
        c.block_offset = 0;
    } else {
        // Full: every further byte lands on the last position, so memory
        // outside the chain is never touched; the loss is reported.
        c.block_offset = c.block_size - 1;
        c.overflowed = true;
    }
}

}  // namespace

Capture::~Capture() {
    if (active) capture_stop(*this);
}

int capture_start(Capture& c, SerialPort& port, std::uint8_t* const* table, std::size_t block_size,
                  std::size_t block_count) {
    c.port = &port;
    if (block_size != c.block_size) c.own_blocks.clear();  // sized for another chain
    c.caller_blocks.assign(table, table + block_count);
    c.block_size = block_size;
    c.block_index = 0;
    c.block_offset = 0;
    c.previous = 0;
    c.overflowed = false;
    c.active = block_size > 0 && chain_length(c) > 0;
    if (c.active && c.max_bytes < block_size) c.max_bytes = block_size;
    serial_set_rx_hook(port, c.active ? capture_step : nullptr, &c);
    return 0;
}

int capture_done(const Capture& c) { return c.active ? 0 : 1; }

void capture_stop(Capture& c) {
    c.active = false;
    if (c.port != nullptr) serial_set_rx_hook(*c.port, nullptr);
}

std::size_t capture_block_index(const Capture& c) { return c.block_index; }
std::size_t capture_block_offset(const Capture& c) { return c.block_offset; }
std::size_t capture_size(const Capture& c) { return c.block_index * c.block_size + c.block_offset; }
const std::uint8_t* capture_block(const Capture& c, std::size_t i) { return block_at(c, i); }

bool capture_step(void* context, std::uint8_t b) {
    auto& c = *static_cast<Capture*>(context);
    if (!c.active) return false;
    const std::uint8_t p = c.previous;
    c.previous = b;
    if (p == dle) {
        if (b == dle) {
            store(c, dle);
            c.previous = 0;  // this second DLE cannot start an escape
        } else if (b == etx) {
            store(c, dle);
            store(c, etx);
            // What follows (the modem's next reply) goes to the ring.
            capture_stop(c);
        }
        // DLE and any other byte: the pair is dropped.
    } else if (b != dle) {
        store(c, b);
    }
    return true;
}

}  // namespace kivo
