/*
 * Loads page files into a store of 2048-byte blocks that grows in 8192-byte chunks. The block
 * table lists every chunk's blocks first, in order, and then the six font blocks that
 * page_store_extend appends. grow_to_chunks lifts those font blocks off the end, adds chunks, and
 * puts the font blocks back, so chunk blocks keep indices from 0 upward. The calls run
 * page_store_init first, then note_page_size for each prepared page, then page_store_extend, then
 * load_page_file for each page sent.
 */
#include "document/page_store.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kivo {
namespace {

// The chunk is allocated without throwing. On failure the table is left as it was; on success its
// four block addresses are appended.
bool add_chunk(PageStore& store) {
    std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[store_chunk_size]);
    if (!chunk) return false;
    for (int b = 0; b < 4; ++b) store.blocks.push_back(chunk.get() + b * store_block_size);
    store.chunks.push_back(std::move(chunk));
    return true;
}

// Chunks come before the font blocks in the block table; a chunk added
// after the font blocks were appended goes in front of them.
bool grow_to_chunks(PageStore& store, std::size_t chunks) {
    // When font_area is set, the font blocks are the last store_font_blocks entries of the table.
    std::vector<std::uint8_t*> font_blocks;
    if (store.font_area) {
        font_blocks.assign(store.blocks.end() - store_font_blocks, store.blocks.end());
        store.blocks.resize(store.blocks.size() - store_font_blocks);
    }
    bool ok = true;
    while (ok && store.chunks.size() < chunks) ok = add_chunk(store);
    store.blocks.insert(store.blocks.end(), font_blocks.begin(), font_blocks.end());
    store.block_count = static_cast<int>(store.blocks.size());
    return ok;
}

}  // namespace

// Two chunks give blocks 0..7, which is 16384 bytes.
bool page_store_init(PageStore& store) { return grow_to_chunks(store, 2); }

void note_page_size(PageStore& store, long size) {
    // For example, a 20000-byte page gives 20000 / 2048 = 9, plus 2, so 11.
    const long need = size / store_block_size + 2;
    if (need > store.largest_page_need) store.largest_page_need = static_cast<int>(need);
}

bool page_store_extend(PageStore& store) {
    // The chunk count rounds down: a need of 11 gives 9 >> 2 = 2 chunks, and a need of 30 gives 7
    // chunks (28 blocks). A page still larger makes the store grow when it is loaded.
    const std::size_t chunks = static_cast<std::size_t>(std::max(2, (store.largest_page_need - 2) >> 2));
    if (!grow_to_chunks(store, chunks)) return false;
    // The font area is allocated only the first time; later calls only add chunks.
    if (!store.font_area) {
        store.font_area.reset(new (std::nothrow) std::uint8_t[store_font_blocks * store_block_size]);
        if (!store.font_area) return false;
        for (int b = 0; b < store_font_blocks; ++b)
            store.blocks.push_back(store.font_area.get() + b * store_block_size);
        store.block_count = static_cast<int>(store.blocks.size());
    }
    return true;
}

// The count includes the font blocks once they are appended, so a page may run into them.
long page_store_capacity(const PageStore& store) { return static_cast<long>(store.block_count) * store_block_size; }

LoadResult load_page_file(PageStore& store, std::FILE* file) {
    if (std::fseek(file, 0, SEEK_END) != 0) return LoadResult::read_error;
    const long size = std::ftell(file);
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) return LoadResult::read_error;
    if (size > page_file_max) return LoadResult::too_large;
    // For example, with a capacity of 16384 and a size of 20000, 3616 bytes are missing, which
    // rounds up to one more chunk.
    if (size > page_store_capacity(store)) {
        const long missing = size - page_store_capacity(store);
        const long more_chunks = (missing + store_chunk_size - 1) / store_chunk_size;
        if (!grow_to_chunks(store, store.chunks.size() + static_cast<std::size_t>(more_chunks)))
            return LoadResult::no_memory;
    }
    // Read into a scratch copy first so that a short read leaves the
    // previous page in place.
    std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
    // An empty file reads nothing and loads as zero full blocks and no tail.
    if (size > 0 && std::fread(data.data(), 1, data.size(), file) != data.size()) return LoadResult::read_error;
    // For example, 20000 bytes give 9 full blocks and a tail of 20000 - 18432 = 1568 bytes in
    // block 9.
    const long full = size / store_block_size;
    const long tail = size - full * store_block_size;
    for (long k = 0; k < full; ++k)
        std::memcpy(store.blocks[static_cast<std::size_t>(k)], data.data() + k * store_block_size, store_block_size);
    if (tail != 0)
        std::memcpy(store.blocks[static_cast<std::size_t>(full)], data.data() + full * store_block_size,
                    static_cast<std::size_t>(tail));
    // Each failing return comes before any block is written, so the counts below change only with
    // a complete copy.
    store.page_full_blocks = static_cast<int>(full);
    store.page_tail_bytes = static_cast<int>(tail);
    return LoadResult::loaded;
}

}  // namespace kivo
