/*
 * Keeps a stabilizer tableau of 2n rows, where row q starts as X on qubit q and row n + q as Z on
 * qubit q, in one of two layouts: row-major words with a bitmap of each row's nonzero words, or
 * transposed columns holding one bit per row, indexed like the sign words. A balance counter,
 * reset on each switch, rises with work the current layout handles poorly (random measurements in
 * rows, gates in columns) and falls with work it suits; in Auto mode, passing the threshold
 * transposes x and z through a scratch vector. Measuring qubit q reads row n + q: with no X letter
 * its sign is the outcome, otherwise a pivot qubit collapses it, by CX column updates plus a
 * row-form cache of 64 rows in columns, or by a CX/CZ fan-out over all rows in parallel blocks in
 * rows. Pauli products count their phase per bit position with two-bit counters, so the sum mod 4
 * comes from population counts.
 */
#include "stabilizer/tableau.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <string>

#include "error.hpp"
#include "parallel.hpp"
#include "stabilizer/bits.hpp"
#include "system.hpp"

namespace stabilizer::tableau {
namespace {

using bits::Word256;
using bits::Word64;

// Counter update of the bit-sliced phase sum for one group of words; see multiply_words.
template <class W>
inline void multiply_step(uint64_t* xt, uint64_t* zt, const uint64_t* xs, const uint64_t* zs,
                          W& low, W& high) {
    // Each qubit's letter is its (x, z) bit pair, and each W spans one or four 64-bit words, so
    // one call covers 64 or 256 qubits at once.
    const W x_t = W::load(xt), z_t = W::load(zt), x_s = W::load(xs), z_s = W::load(zs);
    // Anticommuting positions, and among them those whose letter product carries -i.
    const W anti = (z_s & x_t) ^ (z_t & x_s);
    // Of the anticommuting pairs, the product carries +i or -i; minus marks -i, and the counter
    // below then adds -1 instead of +1.
    const W minus = x_s ^ x_t ^ z_t ^ andnot(x_t, z_s);
    // Two-bit counter step that uses the old low bit: +1 carries into high when low was 1, -1
    // (that is +3) when low was 0. E.g. counter 1 plus -1: high ^= 1 & (1 ^ 1) = 0 and low becomes
    // 0, so 0.
    high ^= anti & (low ^ minus);
    low ^= anti;
    (x_t ^ x_s).store(xt);
    (z_t ^ z_s).store(zt);
}

// Multiplies `count` target words by the source words and returns the phase sum mod 4. Every
// bit position keeps its own two-bit counter (low, high) that adds +1 or -1 per anticommuting
// letter pair, so the sum is two population counts instead of a loop over qubits.
unsigned multiply_words(uint64_t* xt, uint64_t* zt, const uint64_t* xs, const uint64_t* zs,
                        std::size_t count) {
    // Four-word counters take the bulk of the words and one-word counters the tail, then both are
    // summed.
    Word256 low4, high4;
    Word64 low1, high1;
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) multiply_step(xt + i, zt + i, xs + i, zs + i, low4, high4);
    for (; i < count; ++i) multiply_step(xt + i, zt + i, xs + i, zs + i, low1, high1);
    // Each bit position's counter holds 2·high + low, so the total mod 4 is twice the high
    // popcount plus the low popcount; e.g. one position at 3 and one at 1 give 2·1 + 2 = 4, so 0.
    return (2 * (high4.popcount() + high1.popcount()) + low4.popcount() + low1.popcount()) & 3;
}

// Atomic because RowView copies on different workers (see apply_layer) can flip signs of rows that
// share a sign word; a plain read-modify-write could lose one of the flips.
std::atomic_ref<uint64_t> sign_word(uint64_t* signs, uint64_t r) {
    return std::atomic_ref<uint64_t>(signs[r / 64]);
}

uint64_t checked_mul(uint64_t a, uint64_t b) {
    uint64_t out;
    // Stops through error::fail with "capacity overflow" when the product does not fit in 64 bits.
    if (__builtin_mul_overflow(a, b, &out)) error::fail("capacity overflow");
    return out;
}

// Words per row in the row layout, at least one even for n = 0; sign_words_for gives ceil(2n /
// 64), the words holding one bit per row. E.g. n = 100 gives 2 and 4.
uint64_t words_for(uint64_t n) { return std::max<uint64_t>(1, (n + 63) / 64); }
uint64_t sign_words_for(uint64_t n) { return std::max<uint64_t>(1, (n + 31) / 32); }

bool bit_of(const uint64_t* words, uint64_t j) { return (words[j / 64] >> (j % 64)) & 1; }

// Bit w - begin is set when word w of the row is nonzero in x or in z, for w in [begin, end)
// (at most 64 words); four words per compare.
uint64_t occupancy_word(const uint64_t* xr, const uint64_t* zr, uint64_t begin, uint64_t end) {
    uint64_t out = 0;
    uint64_t w = begin;
    const __m256i zero = _mm256_setzero_si256();
    for (; w + 4 <= end; w += 4) {
        const __m256i v = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(xr + w)),
                                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(zr + w)));
        // cmpeq sets a lane to all ones when both the x and z words are zero; movemask takes one
        // bit per lane, so ~empty & 15 marks the nonzero words of this group of four.
        const int empty = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(v, zero)));
        out |= static_cast<uint64_t>(~empty & 15) << (w - begin);
    }
    for (; w < end; ++w) out |= static_cast<uint64_t>((xr[w] | zr[w]) != 0) << (w - begin);
    return out;
}

// Occupancy word i covers row words 64i to 64i + 63, clipped to `words`, so the last one may cover
// fewer.
void rebuild_occupancy(uint64_t* o, const uint64_t* xr, const uint64_t* zr, uint64_t words, uint64_t occ_words) {
    for (uint64_t i = 0; i < occ_words; ++i) o[i] = occupancy_word(xr, zr, 64 * i, std::min(words, 64 * i + 64));
}

}  // namespace

// The count comes from xt alone, so all four spans must be at least that long.
unsigned multiply_bits(std::span<uint64_t> xt, std::span<uint64_t> zt,
                       std::span<const uint64_t> xs, std::span<const uint64_t> zs) {
    return multiply_words(xt.data(), zt.data(), xs.data(), zs.data(), xt.size());
}

std::optional<uint64_t> memory_bytes(uint64_t n) {
    // Counts three matrix-sized arrays of 8-byte words plus the occupancy. E.g. n = 1000: words
    // 16, occ_words 1, 2000 × 16 × 24 = 768000 plus 2000 × 8 = 16000, so 784000 bytes. Any
    // overflow gives nullopt.
    const uint64_t words = words_for(n), occ_words = (words + 63) / 64;
    uint64_t rows, matrix, occ, total;
    if (__builtin_mul_overflow(n, uint64_t{2}, &rows)) return std::nullopt;
    if (__builtin_mul_overflow(rows, words, &matrix)) return std::nullopt;
    if (__builtin_mul_overflow(matrix, uint64_t{3 * 8}, &total)) return std::nullopt;
    if (__builtin_mul_overflow(rows, occ_words * 8, &occ)) return std::nullopt;
    if (__builtin_add_overflow(total, occ, &total)) return std::nullopt;
    return total;
}

bool fits(uint64_t n, double budget) {
    const std::optional<uint64_t> bytes = memory_bytes(n);
    // A size that overflows counts as not fitting.
    return bytes && static_cast<double>(*bytes) <= system_info::USABLE_SHARE * budget;
}

// ---------------------------------------------------------------------------------------------
// Row form, shared by the RowView and the Tableau in the row layout.

bool RowView::sign(uint64_t r) const {
    return (sign_word(signs, r).load(std::memory_order_relaxed) >> (r % 64)) & 1;
}

void RowView::flip_sign(uint64_t r) {
    sign_word(signs, r).fetch_xor(uint64_t{1} << (r % 64), std::memory_order_relaxed);
}

// Only words occupied in either row can be nonzero in either, so swapping those and then the
// occupancy words keeps the occupancy exact at a cost set by the occupied words.
void RowView::swap_rows(uint64_t a, uint64_t b) {
    uint64_t* occ_a = occ + a * occ_words;
    uint64_t* occ_b = occ + b * occ_words;
    uint64_t* xa = x + a * words;
    uint64_t* xb = x + b * words;
    uint64_t* za = z + a * words;
    uint64_t* zb = z + b * words;
    for (uint64_t i = 0; i < occ_words; ++i) {
        for (uint64_t m = occ_a[i] | occ_b[i]; m != 0; m &= m - 1) {
            const uint64_t w = 64 * i + static_cast<uint64_t>(std::countr_zero(m));
            std::swap(xa[w], xb[w]);
            std::swap(za[w], zb[w]);
        }
        std::swap(occ_a[i], occ_b[i]);
    }
    // Two flips exchange the signs when they differ; each flip is atomic on its own.
    if (sign(a) != sign(b)) {
        flip_sign(a);
        flip_sign(b);
    }
}

// Multiplies row s into row t; k is an extra phase exponent in powers of i added to the letter
// phase e, and t's sign flips with the sign of s and with bit 1 of (k + e).
void RowView::multiply_rows(uint64_t t, uint64_t s, unsigned k) {
    uint64_t* occ_t = occ + t * occ_words;
    const uint64_t* occ_s = occ + s * occ_words;
    uint64_t* xt = x + t * words;
    uint64_t* zt = z + t * words;
    const uint64_t* xs = x + s * words;
    const uint64_t* zs = z + s * words;
    uint64_t occupied = 0;
    for (uint64_t i = 0; i < occ_words; ++i) occupied += static_cast<uint64_t>(std::popcount(occ_s[i]));
    unsigned e;
    // Over a quarter of the words occupied in s: a full pass, four words at a time, then t's
    // occupancy is refreshed only where s is occupied, since t's other words keep their values.
    // E.g. words = 100: 26 occupied words take this path, 25 the sparse one.
    if (4 * occupied > words) {
        e = multiply_words(xt, zt, xs, zs, words);
        for (uint64_t i = 0; i < occ_words; ++i)
            for (uint64_t m = occ_s[i]; m != 0; m &= m - 1) {
                const unsigned bit = static_cast<unsigned>(std::countr_zero(m));
                const uint64_t w = 64 * i + bit;
                if ((xt[w] | zt[w]) != 0) occ_t[i] |= uint64_t{1} << bit;
                else occ_t[i] &= ~(uint64_t{1} << bit);
            }
    } else {
        Word64 low, high;
        for (uint64_t i = 0; i < occ_words; ++i) {
            uint64_t cleared = 0;
            for (uint64_t m = occ_s[i]; m != 0; m &= m - 1) {
                const unsigned bit = static_cast<unsigned>(std::countr_zero(m));
                const uint64_t w = 64 * i + bit;
                multiply_step(xt + w, zt + w, xs + w, zs + w, low, high);
                if ((xt[w] | zt[w]) == 0) cleared |= uint64_t{1} << bit;
            }
            // A word of t is occupied afterwards if it was before or s has it, unless the product
            // cancelled to zero there.
            occ_t[i] = (occ_t[i] | occ_s[i]) & ~cleared;
        }
        e = (2 * high.popcount() + low.popcount()) & 3;
    }
    const bool old_sign = sign(t);
    const bool new_sign = old_sign ^ sign(s) ^ (((k + e) >> 1) & 1);
    if (new_sign != old_sign) flip_sign(t);
}

// ---------------------------------------------------------------------------------------------
// Creation and reading.

Tableau Tableau::identity(uint64_t n) {
    Tableau t;
    t.n = n;
    t.words = words_for(n);
    t.occ_words = (t.words + 63) / 64;
    t.sign_words = sign_words_for(n);
    // The balance level that Auto mode compares against; e.g. n = 1024 gives 20, so in rows the
    // 11th random measurement with no gate between (2 each, 22) moves the tableau to columns.
    t.threshold = n / 256 + 16;
    const uint64_t rows = checked_mul(n, 2);
    const uint64_t matrix_words = checked_mul(rows, t.words);
    // Checks that one matrix's byte size also fits in 64 bits; the product itself is not kept.
    checked_mul(matrix_words, 8);
    t.x.assign(matrix_words, 0);
    t.z.assign(matrix_words, 0);
    t.signs.assign(t.sign_words, 0);
    t.occ.assign(checked_mul(rows, t.occ_words), 0);
    // Written with row-major indices, row by row.
    for (uint64_t q = 0; q < n; ++q) {
        t.x[q * t.words + q / 64] |= uint64_t{1} << (q % 64);
        t.z[(n + q) * t.words + q / 64] |= uint64_t{1} << (q % 64);
    }
    t.recompute_occ();
    return t;
}

// The view holds raw pointers into x, z, occ and signs; a layout switch swaps x and z with the
// scratch vector, so a view must not outlive one.
RowView Tableau::row_view() {
    return RowView{x.data(), z.data(), occ.data(), signs.data(), n, words, occ_words};
}

// Returns row-form copies in either layout; in columns, bit r is gathered from each of the n
// columns, one read per qubit per matrix.
RowBits Tableau::row(uint64_t r) const {
    RowBits out{std::vector<uint64_t>(words, 0), std::vector<uint64_t>(words, 0)};
    if (!columns) {
        std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(r * words), words, out.x.begin());
        std::copy_n(z.begin() + static_cast<std::ptrdiff_t>(r * words), words, out.z.begin());
        return out;
    }
    const uint64_t word = r / 64, shift = r % 64;
    for (uint64_t j = 0; j < n; ++j) {
        out.x[j / 64] |= ((x[j * sign_words + word] >> shift) & 1) << (j % 64);
        out.z[j / 64] |= ((z[j * sign_words + word] >> shift) & 1) << (j % 64);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Row operations on the tableau.

void Tableau::flip_sign(uint64_t r) { signs[r / 64] ^= uint64_t{1} << (r % 64); }

void Tableau::swap_rows(uint64_t a, uint64_t b) {
    // gate_in_columns counts this operation and may switch layouts first, so the path taken always
    // matches the layout after that call.
    if (gate_in_columns()) swap_rows_columns(a, b);
    else row_view().swap_rows(a, b);
}

void Tableau::multiply_rows(uint64_t t, uint64_t s, unsigned k) {
    if (gate_in_columns()) multiply_rows_columns(t, s, k);
    else row_view().multiply_rows(t, s, k);
}

void Tableau::swap_rows_columns(uint64_t a, uint64_t b) {
    // Flipping both rows by their difference d = a ^ b turns a into b and b into a; flip_row_bits
    // touches only the set bits of d, so nearly equal rows cost little.
    const RowBits ra = row(a), rb = row(b);
    std::vector<uint64_t> dx(words), dz(words);
    for (uint64_t w = 0; w < words; ++w) {
        dx[w] = ra.x[w] ^ rb.x[w];
        dz[w] = ra.z[w] ^ rb.z[w];
    }
    flip_row_bits(a, dx, dz);
    flip_row_bits(b, dx, dz);
    if (sign(a) != sign(b)) {
        flip_sign(a);
        flip_sign(b);
    }
    // The cached row-form x bits of the current 64-row block must follow the swap, or
    // collapse_columns would read stale rows.
    if (cached_block == a / 64) std::copy(rb.x.begin(), rb.x.end(), x_cache.begin() + static_cast<std::ptrdiff_t>((a % 64) * words));
    if (cached_block == b / 64) std::copy(ra.x.begin(), ra.x.end(), x_cache.begin() + static_cast<std::ptrdiff_t>((b % 64) * words));
}

void Tableau::multiply_rows_columns(uint64_t t, uint64_t s, unsigned k) {
    // The product is formed on row-form copies to get the phase e; XORing the source into the
    // column storage then gives the same letters the target copy now holds.
    const RowBits source = row(s);
    RowBits target = row(t);
    const unsigned e = multiply_bits(target.x, target.z, source.x, source.z);
    // Same sign rule as RowView::multiply_rows: new sign = old ^ sign(s) ^ bit 1 of (k + e).
    if (sign(s) ^ (((k + e) >> 1) & 1)) flip_sign(t);
    flip_row_bits(t, source.x, source.z);
    if (cached_block == t / 64) std::copy(target.x.begin(), target.x.end(), x_cache.begin() + static_cast<std::ptrdiff_t>((t % 64) * words));
}

void Tableau::apply_layer(std::span<const Clifford> gates) {
    std::size_t next = 0;
    while (columns && next < gates.size()) apply_gate(*this, gates[next++]);
    const std::size_t remaining = gates.size() - next;
    // With 64 or more row-layout gates left they run in parallel on row views, which never call
    // gate_in_columns, so the balance drops by two per gate here, floored at zero.
    if (remaining >= 64) {
        // Taken for every pool size, one worker included, so that the balance counter (and with
        // it every later seeded outcome) does not depend on the number of workers.
        balance -= std::min<uint64_t>(balance, 2 * static_cast<uint64_t>(remaining));
        RowView view = row_view();
        const std::span<const Clifford> rest = gates.subspan(next);
        // Chunks of 32 gates, each applied in order by one worker on its own copy of the view;
        // e.g. 100 gates make chunks 0–31, 32–63, 64–95 and 96–99.
        const std::size_t chunks = (remaining + 31) / 32;
        parallel::for_each_index(chunks, 1, [&](std::size_t c) {
            RowView local = view;
            const std::size_t end = std::min(remaining, 32 * (c + 1));
            for (std::size_t i = 32 * c; i < end; ++i) apply_gate(local, rest[i]);
        });
        return;
    }
    // Fewer than 64 remaining gates go through the tableau, each counted by gate_in_columns.
    for (; next < gates.size(); ++next) apply_gate(*this, gates[next]);
}

// ---------------------------------------------------------------------------------------------
// Layout rule and switching.

bool Tableau::gate_in_columns() {
    // In rows each gate lowers the balance toward zero, putting off a switch to columns.
    if (!columns) {
        if (balance > 0) --balance;
        return false;
    }
    // In columns each gate raises it; with threshold 20, and no random measurement since the
    // switch, the 21st gate finds 21 and runs after a switch to rows.
    ++balance;
    const bool stay = mode == LayoutMode::Columns || (mode == LayoutMode::Auto && balance <= threshold);
    if (stay) return true;
    switch_to_rows();
    return false;
}

void Tableau::switch_to_columns() {
    balance = 0;
    // Cached rows from an earlier column period no longer match the columns, so the cache is
    // dropped with the balance.
    cached_block.reset();
    // 2n rows of n bits become n columns of 2n bits, sign_words words each.
    transpose(2 * n, n);
    columns = true;
}

void Tableau::switch_to_rows() {
    balance = 0;
    transpose(n, 2 * n);
    columns = false;
    // Occupancy is not kept in the column layout, so it is rebuilt on each return to rows.
    recompute_occ();
}

void Tableau::transpose(uint64_t a, uint64_t b) {
    // The result has b rows of ceil(a / 64) words; scratch is reassigned for each matrix, receives
    // the result and is swapped in, leaving the old matrix in scratch.
    const uint64_t size = checked_mul(b, (a + 63) / 64);
    for (std::vector<uint64_t>* matrix : {&x, &z}) {
        scratch.assign(size, 0);
        // With an empty dimension there is nothing to move and the zero-filled result stands.
        if (a > 0 && b > 0) bits::transpose_bits(matrix->data(), a, scratch.data(), b);
        std::swap(*matrix, scratch);
    }
}

void Tableau::recompute_occ() {
    // Each row writes only its own occupancy words, so ranges of rows can run on different
    // workers.
    parallel::for_ranges(2 * n, 256, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            rebuild_occupancy(occ.data() + r * occ_words, x.data() + r * words, z.data() + r * words, words, occ_words);
        }
    });
}

// Column layout: each set bit j of a mask flips bit r of column j, so the cost follows the number
// of set bits, not n.
void Tableau::flip_row_bits(uint64_t r, std::span<const uint64_t> xmask, std::span<const uint64_t> zmask) {
    const uint64_t word = r / 64, bit = uint64_t{1} << (r % 64);
    for (uint64_t w = 0; w < xmask.size(); ++w)
        for (uint64_t m = xmask[w]; m != 0; m &= m - 1)
            x[(64 * w + static_cast<uint64_t>(std::countr_zero(m))) * sign_words + word] ^= bit;
    for (uint64_t w = 0; w < zmask.size(); ++w)
        for (uint64_t m = zmask[w]; m != 0; m &= m - 1)
            z[(64 * w + static_cast<uint64_t>(std::countr_zero(m))) * sign_words + word] ^= bit;
}

// CX with control a and target b on every row at once in columns: sign ^= x_a z_b (x_b ^ z_a ^ 1),
// x_b ^= x_a, z_a ^= z_b, reading andnot(u, v) as ~u & v.
void Tableau::cx_columns(uint64_t a, uint64_t b) {
    uint64_t* xa = x.data() + a * sign_words;
    uint64_t* xb = x.data() + b * sign_words;
    uint64_t* za = z.data() + a * sign_words;
    uint64_t* zb = z.data() + b * sign_words;
    uint64_t* s = signs.data();
    bits::for_each_word(sign_words, [&](auto w, std::size_t u) {
        using W = decltype(w);
        const W x_a = W::load(xa + u), z_a = W::load(za + u), x_b = W::load(xb + u), z_b = W::load(zb + u);
        (W::load(s + u) ^ andnot(x_b ^ z_a, x_a & z_b)).store(s + u);
        (x_b ^ x_a).store(xb + u);
        (z_a ^ z_b).store(za + u);
    });
}

// Builds row-form x bits for rows 64·block to 64·block + 63: for each run of 64 columns, a tile of
// their words for this block is transposed with bits::transpose64 and row i takes word h; columns
// at or past n are padded with zero.
void Tableau::load_x_cache(uint64_t block) {
    x_cache.assign(64 * words, 0);
    alignas(64) uint64_t tile[64];
    for (uint64_t h = 0; h < words; ++h) {
        for (uint64_t k = 0; k < 64; ++k) {
            const uint64_t column = 64 * h + k;
            tile[k] = column < n ? x[column * sign_words + block] : 0;
        }
        bits::transpose64(tile);
        for (uint64_t i = 0; i < 64; ++i) x_cache[i * words + h] = tile[i];
    }
    cached_block = block;
}

// Needs a cached block; refreshes bit q in all 64 cached rows from column q's word for that block,
// after each column change collapse_columns makes.
void Tableau::update_cache_column(uint64_t q) {
    const uint64_t column_word = x[q * sign_words + *cached_block];
    const uint64_t bit = uint64_t{1} << (q % 64);
    for (uint64_t i = 0; i < 64; ++i) {
        uint64_t& w = x_cache[i * words + q / 64];
        w = ((column_word >> i) & 1) ? (w | bit) : (w & ~bit);
    }
}

// ---------------------------------------------------------------------------------------------
// Measurement.

std::optional<bool> Tableau::peek_z(uint64_t q) const {
    // Row n + q fixes the outcome only when it has no X letter, and then its sign is the outcome;
    // in rows the occupancy skips words that are all zero.
    const uint64_t r = n + q;
    if (!columns) {
        const uint64_t* o = occ.data() + r * occ_words;
        const uint64_t* xr = x.data() + r * words;
        for (uint64_t i = 0; i < occ_words; ++i)
            for (uint64_t m = o[i]; m != 0; m &= m - 1)
                if (xr[64 * i + static_cast<uint64_t>(std::countr_zero(m))] != 0) return std::nullopt;
    } else {
        // In columns, bit n + q of each of the n x columns is read.
        for (uint64_t j = 0; j < n; ++j)
            if ((x[j * sign_words + r / 64] >> (r % 64)) & 1) return std::nullopt;
    }
    return sign(r);
}

bool Tableau::measure(uint64_t q, simulator::RandomGenerator& generator) {
    return measure_with(q, [&generator] { return generator.next_bool(); });
}

bool Tableau::measure_with(uint64_t q, const std::function<bool()>& draw) {
    // The column path returns a fixed outcome itself, before any balance change.
    if (columns) return collapse_columns(q, draw);
    if (const std::optional<bool> fixed = peek_z(q)) return *fixed;
    // In rows only random outcomes count, two each; fixed ones leave the balance alone.
    balance += 2;
    // E.g. threshold 20 and balance 20 before this measurement gives 22, so Auto mode moves to
    // columns before collapsing.
    const bool to_columns = mode == LayoutMode::Columns || (mode == LayoutMode::Auto && balance > threshold);
    if (to_columns) {
        switch_to_columns();
        return collapse_columns(q, draw);
    }
    return collapse_rows(q, draw);
}

bool Tableau::collapse_columns(uint64_t q, const std::function<bool()>& draw) {
    // block and word are both the sign-word index of row r, and the cache must hold that block's
    // rows.
    const uint64_t r = n + q, block = r / 64, word = r / 64, shift = r % 64;
    if (cached_block != block) load_x_cache(block);
    const std::vector<uint64_t> xr(x_cache.begin() + static_cast<std::ptrdiff_t>((r % 64) * words),
                                   x_cache.begin() + static_cast<std::ptrdiff_t>((r % 64 + 1) * words));
    // Pivot p is the first qubit where row r has an X letter; p == n means none, so the sign is
    // the outcome.
    uint64_t p = n;
    for (uint64_t w = 0; w < words && p == n; ++w)
        if (xr[w] != 0) p = 64 * w + static_cast<uint64_t>(std::countr_zero(xr[w]));
    if (p == n) return sign(r);
    // A random collapse in columns lowers the balance by two, floored at zero.
    balance -= std::min<uint64_t>(balance, 2);
    // Every other X letter k of row r is cleared by a CX from p to k on all rows, since row r has
    // x_p = 1; words before p's word hold no X letters. The cache column is refreshed after each
    // one.
    for (uint64_t w = p / 64; w < words; ++w) {
        uint64_t m = xr[w];
        if (w == p / 64) m &= ~(uint64_t{1} << (p % 64));
        for (; m != 0; m &= m - 1) {
            const uint64_t k = 64 * w + static_cast<uint64_t>(std::countr_zero(m));
            cx_columns(p, k);
            update_cache_column(k);
        }
    }
    uint64_t* xp = x.data() + p * sign_words;
    uint64_t* zp = z.data() + p * sign_words;
    // Row r's letter at p is Y when its z bit is set, X otherwise; either map below turns it into
    // Z without changing row r's sign, because x & ~z is zero for Y and x & z is zero for X.
    if ((zp[word] >> shift) & 1) {
        // Prepends the map X -> -X, Y -> Z, Z -> Y at p.
        for (uint64_t u = 0; u < sign_words; ++u) {
            signs[u] ^= xp[u] & ~zp[u];
            xp[u] ^= zp[u];
        }
    } else {
        // Prepends H at p.
        for (uint64_t u = 0; u < sign_words; ++u) {
            signs[u] ^= xp[u] & zp[u];
            std::swap(xp[u], zp[u]);
        }
    }
    update_cache_column(p);
    // Drawn only for random outcomes, after the pivot search.
    const bool outcome = draw();
    // Row r has z_p = 1 now, so flipping the sign of every row with Z or Y at p makes row r's sign
    // equal the drawn outcome.
    if (outcome != sign(r))
        for (uint64_t u = 0; u < sign_words; ++u) signs[u] ^= zp[u];
    return outcome;
}

namespace {

// The sums of conjugate_layers, kept per bit position: two-bit counters (low, high) for the
// counts g and l, whose value mod 4 is all the sign rule needs, and plain parities for c1 and t.
template <class W>
struct ConjugateSums {
    // g counts CX targets where the row has Z, l counts CZ targets where it has X after the CX
    // step; c1 and t are parities the sign rule combines.
    W g_low, g_high, c1, l_low, l_high, t;

    // One group of words of the row: the CX fan-out, then the CZ fan-out on its result.
    void step(uint64_t* xr, uint64_t* zr, const uint64_t* xm, const uint64_t* zm, W apply, W zp_start) {
        W x = W::load(xr);
        const W z = W::load(zr), xmask = W::load(xm), zmask = W::load(zm);
        // CX targets with a Z letter; each one feeds z_p.
        const W hit = xmask & z;
        g_high ^= g_low & hit;
        g_low ^= hit;
        c1 ^= andnot(x ^ zp_start, hit);  // x where z_p is 1, NOT x where it is 0
        // x_k ^= x_p on the CX targets; apply is all ones only when the row has X at p.
        x ^= xmask & apply;
        // CZ targets with an X letter after the CX step; each one feeds z_p.
        const W meet = x & zmask;
        l_high ^= l_low & meet;
        l_low ^= meet;
        t ^= meet & z;
        x.store(xr);
        (z ^ (zmask & apply)).store(zr);
    }
};

// Sum mod 4 of the per-position two-bit counters.
template <class W>
unsigned count_mod4(W low, W high) { return (low.popcount() + 2 * high.popcount()) & 3; }

}  // namespace

// Applies to one row a CX from p to each qubit in xmask, then a CZ between p and each qubit in
// zmask. p must be clear in both masks, and list must hold every word where either mask is
// nonzero.
void Tableau::conjugate_layers(uint64_t row, uint64_t p, std::span<const uint64_t> xmask,
                               std::span<const uint64_t> zmask, std::span<const uint64_t> list) {
    uint64_t* xr = x.data() + row * words;
    uint64_t* zr = z.data() + row * words;
    // x_p decides whether the fan-outs change the letters at all and whether the sign can change.
    const bool xp = bit_of(xr, p);
    const uint64_t pw = p / 64, pbit = uint64_t{1} << (p % 64);
    const bool zp_start = (zr[pw] & pbit) != 0;
    ConjugateSums<Word256> wide{};
    ConjugateSums<Word64> narrow{};
    const Word64 apply1 = xp ? Word64::ones() : Word64{}, zp1 = zp_start ? Word64::ones() : Word64{};
    // The masks are zero outside the list, so a list that covers half the words or more is
    // cheaper to run over every word, four at a time.
    if (2 * list.size() >= words) {
        const Word256 apply4 = xp ? Word256::ones() : Word256{}, zp4 = zp_start ? Word256::ones() : Word256{};
        uint64_t w = 0;
        for (; w + 4 <= words; w += 4) wide.step(xr + w, zr + w, xmask.data() + w, zmask.data() + w, apply4, zp4);
        for (; w < words; ++w) narrow.step(xr + w, zr + w, xmask.data() + w, zmask.data() + w, apply1, zp1);
    } else {
        // A sparse list visits only its own words, one at a time.
        for (uint64_t w : list) narrow.step(xr + w, zr + w, xmask.data() + w, zmask.data() + w, apply1, zp1);
    }
    const unsigned g = (count_mod4(wide.g_low, wide.g_high) + count_mod4(narrow.g_low, narrow.g_high)) & 3;
    const unsigned l = (count_mod4(wide.l_low, wide.l_high) + count_mod4(narrow.l_low, narrow.l_high)) & 3;
    const unsigned c1 = (wide.c1.popcount() + narrow.c1.popcount()) & 1;
    const unsigned t = (wide.t.popcount() + narrow.t.popcount()) & 1;
    // g(g-1)/2 and l(l-1)/2 are odd exactly for counts of 2 or 3 mod 4.
    const bool zp_after_cx = zp_start ^ (g & 1);
    bool flip = false;
    // Rows without X at p keep their letters and sign; for every row z_p changes by the parities
    // of g and l.
    if (xp) {
        flip ^= ((g >= 2) + c1) & 1;
        flip ^= (t + (zp_after_cx ? l : 0) + (l >= 2)) & 1;
    }
    if ((g ^ l) & 1) zr[pw] ^= pbit;
    if (flip) flip_sign(row);
}

bool Tableau::collapse_rows(uint64_t q, const std::function<bool()>& draw) {
    const uint64_t r = n + q;
    // Drawn first; measure_with calls this only after peek_z found an X letter in row n + q.
    const bool random_bit = draw();
    const uint64_t* xr = x.data() + r * words;
    uint64_t p = n;
    for (uint64_t w = 0; w < words && p == n; ++w)
        if (xr[w] != 0) p = 64 * w + static_cast<uint64_t>(std::countr_zero(xr[w]));
    if (p == n) error::fail("collapse needs a random outcome");
    const uint64_t pw = p / 64, pbit = uint64_t{1} << (p % 64);
    // Copies of row r without p, since conjugate_layers rewrites row r before the other rows are
    // processed.
    std::vector<uint64_t> xmask(xr, xr + words);
    std::vector<uint64_t> zmask(z.data() + r * words, z.data() + (r + 1) * words);
    xmask[pw] &= ~pbit;
    zmask[pw] &= ~pbit;
    std::vector<uint64_t> list;
    for (uint64_t w = 0; w < words; ++w)
        if ((xmask[w] | zmask[w]) != 0) list.push_back(w);
    // Row r goes first: its X letters in xmask cancel through x_k ^= 1 and its Z letters in zmask
    // through the CZ, leaving one X or Y letter at p.
    conjugate_layers(r, p, xmask, zmask, list);
    const bool yform = (z[r * words + pw] & pbit) != 0;
    std::vector<uint64_t> touched(occ_words, 0);
    for (uint64_t w : list) touched[w / 64] |= uint64_t{1} << (w % 64);
    // The pivot's word is touched too, since the map at p below changes it in rows.
    touched[pw / 64] |= uint64_t{1} << (pw % 64);
    // A list covering half the words or more: rebuilding the row's whole occupancy is cheaper
    // than refreshing word by word, and gives the same bits, since the occupancy is exact.
    const bool dense_list = 2 * list.size() >= words;
    // Row r already had the fan-out, so it takes only the pivot map, which turns its letter at p
    // into Z.
    auto collapse_row = [&](uint64_t row) {
        uint64_t* o = occ.data() + row * occ_words;
        // A row occupying no touched word is zero at p and across the masks, so neither the
        // fan-out nor the pivot map would change it.
        if (row != r) {
            bool meets = false;
            for (uint64_t i = 0; i < occ_words && !meets; ++i) meets = (o[i] & touched[i]) != 0;
            if (!meets) return;
            conjugate_layers(row, p, xmask, zmask, list);
        }
        uint64_t& xw = x[row * words + pw];
        uint64_t& zw = z[row * words + pw];
        const bool x_p = (xw & pbit) != 0, z_p = (zw & pbit) != 0;
        bool flip;
        // Not yform: H at p, with Y taking a minus sign; yform: Y -> Z, X -> Y, Z -> X. In both,
        // rows with X at p also take the random bit into their sign.
        if (!yform) {
            xw = z_p ? (xw | pbit) : (xw & ~pbit);
            zw = x_p ? (zw | pbit) : (zw & ~pbit);
            flip = (x_p && z_p) ^ (x_p && random_bit);
        } else {
            xw = (x_p ^ z_p) ? (xw | pbit) : (xw & ~pbit);
            zw = x_p ? (zw | pbit) : (zw & ~pbit);
            flip = x_p && random_bit;
        }
        if (flip) flip_sign(row);
        const uint64_t* xrow = x.data() + row * words;
        const uint64_t* zrow = z.data() + row * words;
        if (dense_list) {
            rebuild_occupancy(o, xrow, zrow, words, occ_words);
            return;
        }
        // Only the touched words (the list and the pivot's word) can have changed.
        for (uint64_t i = 0; i < occ_words; ++i) {
            uint64_t now = 0;
            for (uint64_t m = touched[i]; m != 0; m &= m - 1) {
                const unsigned bit = static_cast<unsigned>(std::countr_zero(m));
                const uint64_t w = 64 * i + bit;
                now |= static_cast<uint64_t>((xrow[w] | zrow[w]) != 0) << bit;
            }
            o[i] = (o[i] & ~touched[i]) | now;
        }
    };
    // Every row changes on its own; a block of 64 rows owns its sign word, so blocks can run
    // on different workers with plain sign writes and the same result.
    const uint64_t rows = 2 * n, blocks = (rows + 63) / 64;
    parallel::for_ranges(blocks, 4, [&](std::size_t begin, std::size_t end) {
        for (uint64_t row = 64 * begin; row < std::min<uint64_t>(rows, 64 * end); ++row) collapse_row(row);
    });
    // Row R is now a signed product of Z letters whose sign is its sign after the fan-outs XOR r.
    const std::optional<bool> settled = peek_z(q);
    if (!settled) error::fail("the measurement is determined after collapse");
    return *settled;
}

// Multiplies in list order the row for each letter: row q for X on q, row n + q for Z, both for Y
// with an extra factor i. An empty list gives the identity with a plus sign.
Pauli Tableau::pull_back(std::span<const std::pair<uint64_t, char>> paulis) const {
    Pauli acc{false, std::vector<uint64_t>(words, 0), std::vector<uint64_t>(words, 0)};
    uint8_t total = 0;
    auto multiply_by = [&](uint64_t rho) {
        const RowBits r = row(rho);
        // plus and minus count anticommuting positions giving +i and -i; their difference mod 4,
        // plus 2 for a negative row, is the exponent this row adds, and unsigned wrap keeps & 3
        // right.
        unsigned plus = 0, minus = 0;
        for (uint64_t w = 0; w < words; ++w) {
            const uint64_t xt = acc.x[w], zt = acc.z[w], xs = r.x[w], zs = r.z[w];
            const uint64_t anti = (zs & xt) ^ (zt & xs);
            const uint64_t neg = xs ^ xt ^ zt ^ (zs & ~xt);
            plus += static_cast<unsigned>(std::popcount(anti & ~neg));
            minus += static_cast<unsigned>(std::popcount(anti & neg));
            acc.x[w] ^= xs;
            acc.z[w] ^= zs;
        }
        // uint8_t wraps at 256, a multiple of 4, so total stays correct mod 4.
        total = static_cast<uint8_t>(total + 2 * sign(rho) + ((plus - minus) & 3));
    };
    for (const auto& [qubit, letter] : paulis) {
        switch (letter) {
            case 'X': multiply_by(qubit); break;
            case 'Z': multiply_by(n + qubit); break;
            case 'Y':
                multiply_by(qubit);
                multiply_by(n + qubit);
                total = static_cast<uint8_t>(total + 1);
                break;
            default: error::fail(std::string("not a Pauli: ") + letter);
        }
    }
    // Minus when total mod 4 is 2 or 3. E.g. on the identity tableau, Y on qubit 0 gives X0, then
    // X0·Z0 with exponent 3 (-i), then +1 makes 0: Y0 with a plus sign.
    acc.sign = (total >> 1) & 1;
    return acc;
}

}  // namespace stabilizer::tableau
