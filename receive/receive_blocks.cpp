/*
 * Allocates blocks one by one until the maximum or the first failed allocation, then the count
 * alone decides whether the run goes on.
 */
#include "receive/receive_blocks.h"

#include <cstdio>
#include <new>

namespace kivo {

MemoryVerdict memory_verdict(int obtained, bool convert_only) {
    if (obtained >= receive_blocks_max) return MemoryVerdict::enough;
    // Convert mode: 2 blocks is not_enough, 3 is enough. Receive mode: 15 is not_enough, 16 to 39
    // only warns.
    if (convert_only) return obtained < 3 ? MemoryVerdict::not_enough : MemoryVerdict::enough;
    return obtained < 16 ? MemoryVerdict::not_enough : MemoryVerdict::may_not_be_enough;
}

bool reserve_blocks(ReceiveBlocks& blocks, bool convert_only) {
    blocks.table.reserve(receive_blocks_max);
    while (blocks.block_count() < receive_blocks_max) {
        std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[receive_block_bytes]);
        // The nothrow form gives null instead of throwing, so running out of memory just ends the
        // loop.
        if (!block) break;
        blocks.table.push_back(std::move(block));
    }
    switch (memory_verdict(blocks.block_count(), convert_only)) {
    case MemoryVerdict::enough: return true;
    case MemoryVerdict::may_not_be_enough: std::printf("Memory may not be enough!\n"); return true;
    case MemoryVerdict::not_enough: std::printf("Not enough memory!\n"); return false;
    }
    return false;
}

}  // namespace kivo
