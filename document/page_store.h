// The page store: the page being sent, held in 2048-byte blocks in the
// order and bit order the modem sends it. Blocks come in chunks of four
// (8192 bytes); the store starts with two chunks, grows once to the largest
// prepared page and then holds one page at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace kivo {

inline constexpr int store_block_size = 2048;
inline constexpr int store_chunk_size = 4 * store_block_size;
// Blocks the font tables give to the store once the last page is prepared.
inline constexpr int store_font_blocks = 6;
// The largest page file taken: far above any real page (a fine A4 page of
// the densest pattern MH can code is about 2.3 MB), so that a file that is
// no page is refused instead of being loaded whole into memory.
inline constexpr long page_file_max = 8L * 1024 * 1024;

struct PageStore {
    std::vector<std::unique_ptr<std::uint8_t[]>> chunks;  // 8192 bytes each
    std::unique_ptr<std::uint8_t[]> font_area;            // the six font blocks
    std::vector<std::uint8_t*> blocks;                    // block k's address
    int block_count = 0;                                  // usable blocks
    int page_full_blocks = 0;                             // blocks the loaded page fills completely
    int page_tail_bytes = 0;                              // bytes of the loaded page in the next block
    int largest_page_need = 8;                            // largest (page size / 2048 + 2) seen
};

// Allocates chunks 0 and 1 (blocks 0..7); false when memory is short.
bool page_store_init(PageStore& store);
// Raises largest_page_need to size / 2048 + 2 when that is larger.
void note_page_size(PageStore& store, long size);
// Grows the store to (largest_page_need - 2) / 4 chunks, at least two, and
// adds the six font blocks. False when memory is short.
bool page_store_extend(PageStore& store);
// Bytes the store holds when full.
long page_store_capacity(const PageStore& store);

enum class LoadResult { loaded, no_memory, read_error, too_large };
// Copies an open page file into the blocks. A page larger than the store
// makes the store grow first, so that no page is ever cut; when that
// allocation fails, the file cannot be read or it is larger than
// page_file_max, the store keeps its previous page.
LoadResult load_page_file(PageStore& store, std::FILE* file);

}  // namespace kivo
