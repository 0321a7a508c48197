// Packed bit rows. One small word type in two widths, the 64-bit scalar reference and the AVX2
// 256-bit fast path, with the handful of operations the tableau and the frames need (^=, &,
// andnot, popcount), and the 64x64-bit tile transpose both layouts of the tableau are built on.
#pragma once

#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>

namespace stabilizer::bits {

// One 64-bit word: the reference every wider path is tested against.
struct Word64 {
    static constexpr std::size_t LANES = 1;
    uint64_t v = 0;

    static Word64 load(const uint64_t* p) { return {*p}; }
    void store(uint64_t* p) const { *p = v; }
    static Word64 ones() { return {~uint64_t{0}}; }
    unsigned popcount() const { return static_cast<unsigned>(std::popcount(v)); }

    friend Word64 operator^(Word64 a, Word64 b) { return {a.v ^ b.v}; }
    friend Word64 operator&(Word64 a, Word64 b) { return {a.v & b.v}; }
    Word64& operator^=(Word64 b) { v ^= b.v; return *this; }
    // (NOT a) AND b
    friend Word64 andnot(Word64 a, Word64 b) { return {~a.v & b.v}; }
};

// Four words in one AVX2 register. Loads and stores are unaligned, so any run of words serves.
struct Word256 {
    static constexpr std::size_t LANES = 4;
    __m256i v = _mm256_setzero_si256();

    static Word256 load(const uint64_t* p) {
        return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))};
    }
    void store(uint64_t* p) const { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static Word256 ones() { return {_mm256_set1_epi64x(-1)}; }
    unsigned popcount() const {
        return static_cast<unsigned>(
            std::popcount(static_cast<uint64_t>(_mm256_extract_epi64(v, 0))) +
            std::popcount(static_cast<uint64_t>(_mm256_extract_epi64(v, 1))) +
            std::popcount(static_cast<uint64_t>(_mm256_extract_epi64(v, 2))) +
            std::popcount(static_cast<uint64_t>(_mm256_extract_epi64(v, 3))));
    }

    friend Word256 operator^(Word256 a, Word256 b) { return {_mm256_xor_si256(a.v, b.v)}; }
    friend Word256 operator&(Word256 a, Word256 b) { return {_mm256_and_si256(a.v, b.v)}; }
    Word256& operator^=(Word256 b) { v = _mm256_xor_si256(v, b.v); return *this; }
    friend Word256 andnot(Word256 a, Word256 b) { return {_mm256_andnot_si256(a.v, b.v)}; }
};

// Calls body(W{}, i) over a run of `count` words: with W = Word256 at every i = 0, 4, 8, ...
// that has four words left, then with W = Word64 for the tail. The body reads its type from
// the first argument, so one generic lambda serves both widths.
template <class Body>
inline void for_each_word(std::size_t count, Body&& body) {
    const std::size_t wide_end = count & ~std::size_t{3};
    for (std::size_t i = 0; i < wide_end; i += 4) body(Word256{}, i);
    for (std::size_t i = wide_end; i < count; ++i) body(Word64{}, i);
}

// dst[i] ^= src[i] for i < count.
inline void xor_into(uint64_t* dst, const uint64_t* src, std::size_t count) {
    for_each_word(count, [&](auto w, std::size_t i) {
        using W = decltype(w);
        (W::load(dst + i) ^ W::load(src + i)).store(dst + i);
    });
}

// Exchanges a[i] and b[i] for i < count.
inline void swap_words(uint64_t* a, uint64_t* b, std::size_t count) {
    for_each_word(count, [&](auto w, std::size_t i) {
        using W = decltype(w);
        const W t = W::load(a + i);
        W::load(b + i).store(a + i);
        t.store(b + i);
    });
}

// In-place transpose of a 64x64-bit tile: bit j of tile[i] trades places with bit i of
// tile[j]. Six exchange stages of 32, 16, 8, 4, 2 and 1 bits under the matching masks.
void transpose64(uint64_t* tile);

// Transposes `a` source lines of ceil(b/64) words into `b` destination lines of ceil(a/64)
// words, in parallel chunks of 512 destination lines: bit i of destination line j is bit j of
// source line i. `dst` must hold b * ceil(a/64) zeroed words.
void transpose_bits(const uint64_t* src, uint64_t a, uint64_t* dst, uint64_t b);

}  // namespace stabilizer::bits
