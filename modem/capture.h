// The receive capture: while active, every byte the modem sends is taken
// by the serial driver's receive hook as it arrives, before the ring, the DLE doubling of the modem's data stream
// is undone, and the result goes into a chain of memory blocks, up to and
// including the closing DLE ETX. The main line starts it, waits for its end
// under its own time-out, and reads how far the blocks were filled.
//
// The caller's blocks come first; when a page outgrows them the capture adds
// blocks of its own (kept for later pages) up to `max_bytes`, so any page a
// call can bring is held whole. Only a page beyond that cap loses data: its
// last position is overwritten and `overflowed` tells so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "modem/serial.h"

namespace kivo {

// 8 MB: about 75 minutes of page data at 14400 bit/s, far beyond the
// longest page time-out of a call.
inline constexpr std::size_t capture_max_bytes = 8u << 20;

struct Capture {
    explicit Capture(std::size_t cap = capture_max_bytes) : max_bytes(cap) {}
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture();

    std::size_t max_bytes;  // never more than this many bytes stored
    std::vector<std::uint8_t*> caller_blocks;
    std::vector<std::unique_ptr<std::uint8_t[]>> own_blocks;  // added beyond the caller's
    std::size_t block_size = 0;
    std::size_t block_index = 0;  // where the next byte goes
    std::size_t block_offset = 0;
    std::uint8_t previous = 0;   // the previous raw byte, for the DLE rules
    SerialPort* port = nullptr;  // whose receive hook the capture is
    bool active = false;         // from capture_start until DLE ETX (or capture_stop)
    bool overflowed = false;     // the cap was reached: the end of the data is lost
};

// Starts a capture of the port's bytes into `block_count` blocks of
// `block_size` bytes from `table`, which must stay valid while the capture
// is active. Bytes already waiting in the port's ring are captured too,
// ahead of the next byte to arrive. Returns 0.
int capture_start(Capture& c, SerialPort& port, std::uint8_t* const* table, std::size_t block_size,
                  std::size_t block_count);
// 1 once DLE ETX has been stored, else 0.
int capture_done(const Capture& c);
// Ends a capture that is still active (its caller's time-out): the bytes
// that arrive from now on go to the port's ring for the modem layer.
void capture_stop(Capture& c);
std::size_t capture_block_index(const Capture& c);
std::size_t capture_block_offset(const Capture& c);
// Bytes stored: block index * block size + block offset.
std::size_t capture_size(const Capture& c);
// Block i of the chain (caller's blocks, then the capture's own).
const std::uint8_t* capture_block(const Capture& c, std::size_t i);

// The capture step, the serial driver's receive hook while a capture is
// active (`context` is the Capture): takes the byte into the blocks and
// returns true, or returns false once the capture has ended.
bool capture_step(void* context, std::uint8_t byte);

}  // namespace kivo
