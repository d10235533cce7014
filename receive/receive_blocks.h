// The receive blocks: the memory kivorec reserves at start-up for the page
// data of a call, and the rule that decides whether it got enough.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kivo {

inline constexpr int receive_block_bytes = 6912;  // 32 lines of 216 bytes
inline constexpr int receive_blocks_max = 40;

struct ReceiveBlocks {
    std::vector<std::unique_ptr<std::uint8_t[]>> table;
    int block_count() const { return static_cast<int>(table.size()); }
};

enum class MemoryVerdict : std::uint8_t {
    enough,             // go on silently
    may_not_be_enough,  // receive mode with 16 to 39 blocks: warn and go on
    not_enough,         // end the run
};

// What `obtained` blocks mean: receive mode needs 16 and warns below 40,
// convert mode needs 3.
MemoryVerdict memory_verdict(int obtained, bool convert_only);

// Allocates up to 40 blocks and prints the verdict's message. Returns false
// when the run must end (status 255).
bool reserve_blocks(ReceiveBlocks& blocks, bool convert_only);

}  // namespace kivo
