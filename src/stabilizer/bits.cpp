/*
 * Transposes bit matrices: transpose64 flips one 64x64 tile held as 64 words, and transpose_bits
 * tiles a lines of b bits into b lines of a bits, in parallel over chunks of 512 columns.
 */
#include "stabilizer/bits.hpp"

#include <algorithm>

#include "parallel.hpp"

namespace stabilizer::bits {

void transpose64(uint64_t* tile) {
    uint64_t mask = 0x00000000FFFFFFFFull;
    // Each round swaps the off-diagonal j-by-j blocks, first 32, then 16, down to 1; k visits only
    // the indices with bit j clear.
    for (unsigned j = 32; j != 0; j >>= 1, mask ^= mask << j) {
        for (unsigned k = 0; k < 64; k = ((k | j) + 1) & ~j) {
            const uint64_t t = ((tile[k] >> j) ^ tile[k | j]) & mask;
            tile[k | j] ^= t;
            tile[k] ^= t << j;
        }
    }
}

void transpose_bits(const uint64_t* src, uint64_t a, uint64_t* dst, uint64_t b) {
    const uint64_t src_words = (b + 63) / 64;  // words per source line
    const uint64_t dst_words = (a + 63) / 64;  // words per destination line
    const uint64_t chunks = (b + 511) / 512;
    parallel::for_each_index(chunks, 1, [&](std::size_t chunk) {
        // Eight tiles of 64x64 bits staged in one 4 KiB buffer.
        alignas(64) uint64_t tiles[8][64];
        const uint64_t first_word = 8 * chunk;
        const uint64_t tile_count = std::min<uint64_t>(8, src_words - first_word);
        for (uint64_t block = 0; block < dst_words; ++block) {
            for (uint64_t t = 0; t < tile_count; ++t) {
                for (uint64_t row = 0; row < 64; ++row) {
                    const uint64_t line = 64 * block + row;
                    // Lines past a read as zero, so the padding bits of every destination word are
                    // 0; each chunk writes only its own destination lines.
                    tiles[t][row] = line < a ? src[line * src_words + first_word + t] : 0;
                }
                transpose64(tiles[t]);
                for (uint64_t k = 0; k < 64; ++k) {
                    const uint64_t line = 512 * chunk + 64 * t + k;
                    if (line < b) dst[line * dst_words + block] = tiles[t][k];
                }
            }
        }
    });
}

}  // namespace stabilizer::bits
