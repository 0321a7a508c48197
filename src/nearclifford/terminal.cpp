/*
 * Samples a batch of end-of-circuit measurements for every shot of a branch at once, with each
 * shot's Pauli frame bit-sliced 64 shots to a word. sample_terminal repeatedly picks a pending
 * measurement, pulls its Z back through the state, and replays the state's logged Cliffords onto
 * the frames with sync_frames; each shot's outcome is then the resolved value XOR whether its
 * frame anticommutes with that Pauli. A measurement the dense part decides splits the shots into
 * two masked groups (ShotFrames::select, select_rows), each carried by its own collapsed copy of
 * the state and sampled recursively. The sides run in parallel only when CopyRoom can reserve
 * their chain's bytes in both its atomic plan and the ledger. When nothing is pending, the outcome
 * rows are transposed into one key per shot and counted.
 */
#include "nearclifford/terminal.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "base/random.hpp"
#include "error.hpp"
#include "ledger.hpp"
#include "parallel.hpp"
#include "stabilizer/bits.hpp"

namespace nearclifford {
namespace {

using stabilizer::Clifford;
using K = stabilizer::Clifford::Kind;

// Ceiling division, e.g. 65 shots need 2 words.
uint64_t words_for(uint64_t shots) { return (shots + 63) / 64; }

// For 70 shots: 2 words, and the last is (1 << 6) - 1, keeping only shots 64..69; a multiple of 64
// leaves every word full.
std::vector<uint64_t> shot_mask(uint64_t shots) {
    std::vector<uint64_t> mask(words_for(shots), ~uint64_t{0});
    if (shots % 64 != 0) mask.back() = (uint64_t{1} << (shots % 64)) - 1;
    return mask;
}

// The bits of `row` under `mask`, packed in order into a new row of ceil(selected / 64) words.
void compact(const uint64_t* row, std::span<const uint64_t> mask, uint64_t* out) {
    // `filled` counts bits written so far, so the ORs need `out` zeroed beforehand. For example,
    // with filled = 60 and count = 10, the low 4 packed bits go to the top of word 0 and packed >>
    // 4 goes into word 1; the offset != 0 test also avoids a shift by 64.
    uint64_t filled = 0;
    for (std::size_t k = 0; k < mask.size(); ++k) {
        const uint64_t packed = _pext_u64(row[k], mask[k]);
        const uint64_t count = static_cast<uint64_t>(std::popcount(mask[k]));
        if (count == 0) continue;
        const uint64_t word = filled / 64, offset = filled % 64;
        out[word] |= packed << offset;
        if (offset != 0 && offset + count > 64) out[word + 1] |= packed >> (64 - offset);
        filled += count;
    }
}

uint64_t selected(std::span<const uint64_t> mask) {
    uint64_t n = 0;
    for (uint64_t w : mask) n += static_cast<uint64_t>(std::popcount(w));
    return n;
}

void swap_rows(uint64_t* a, uint64_t* b, uint64_t words) {
    for (uint64_t k = 0; k < words; ++k) std::swap(a[k], b[k]);
}

void xor_row(uint64_t* dst, const uint64_t* src, uint64_t words) {
    for (uint64_t k = 0; k < words; ++k) dst[k] ^= src[k];
}

// The key words of the 64 shots of word w of `rows` (bit t of row c is shot t's classical bit c):
// one 64x64 tile per 64 classical bits; put(j, block, word) receives word `block` of shot j's key.
template <class Put>
void word_keys(const BitRows& rows, uint64_t w, uint64_t shots_in_word, Put&& put) {
    // Classical bits past `clbits` are padded with 0, so after the transpose bit c of tile[j] is
    // shot j's classical bit 64*block + c. Only `shots_in_word` entries are handed on, which
    // excludes padding shots.
    const uint64_t clbits = rows.size();
    alignas(64) uint64_t tile[64];
    for (uint64_t block = 0; block < simulator::key_words(clbits); ++block) {
        for (uint64_t c = 0; c < 64; ++c) tile[c] = 64 * block + c < clbits ? rows[64 * block + c][w] : 0;
        stabilizer::bits::transpose64(tile);
        for (uint64_t j = 0; j < shots_in_word; ++j) put(j, block, tile[j]);
    }
}

// The counts of the shots of `rows`: one packed key per shot, sorted.
simulator::Counts count_rows(const BitRows& rows, uint64_t shots) {
    // Each word w writes only keys 64w..64w+63, so the parallel workers never write the same
    // entry.
    const uint64_t clbits = rows.size();
    if (clbits == 0) return simulator::all_zero(0, shots);
    const uint64_t words = words_for(shots);
    auto in_word = [&](uint64_t w) { return std::min<uint64_t>(64, shots - 64 * w); };
    // Few enough classical bits fit one OutcomeKey per shot, with block b shifted by 64*b;
    // otherwise each shot gets key_words consecutive words.
    if (clbits <= simulator::MAX_KEY_CLBITS) {
        std::vector<simulator::OutcomeKey> keys(shots, 0);
        parallel::for_each_index(words, 64, [&](std::size_t w) {
            word_keys(rows, w, in_word(w), [&](uint64_t j, uint64_t block, uint64_t word) {
                keys[64 * w + j] |= static_cast<simulator::OutcomeKey>(word) << (64 * block);
            });
        });
        return simulator::counts_from_keys(keys, clbits);
    }
    const uint64_t key_words = simulator::key_words(clbits);
    std::vector<uint64_t> keys(shots * key_words);
    parallel::for_each_index(words, 64, [&](std::size_t w) {
        word_keys(rows, w, in_word(w),
                  [&](uint64_t j, uint64_t block, uint64_t word) { keys[(64 * w + j) * key_words + block] = word; });
    });
    return simulator::counts_from_key_words(keys, clbits);
}

}  // namespace

// All-zero rows mean every shot starts with the identity frame.
ShotFrames ShotFrames::create(uint64_t num_qubits, uint64_t shots) {
    ShotFrames f;
    f.shots = shots;
    f.words = words_for(shots);
    f.x.assign(num_qubits * f.words, 0);
    f.z.assign(num_qubits * f.words, 0);
    return f;
}

// create zeroes the output rows, as compact requires.
ShotFrames ShotFrames::select(std::span<const uint64_t> mask, uint64_t num_qubits) const {
    ShotFrames out = create(num_qubits, selected(mask));
    for (uint64_t q = 0; q < num_qubits; ++q) {
        compact(x.data() + q * words, mask, out.x.data() + q * out.words);
        compact(z.data() + q * words, mask, out.z.data() + q * out.words);
    }
    return out;
}

BitRows select_rows(uint64_t shots, const BitRows& rows, std::span<const uint64_t> mask) {
    // The mask must have exactly one word per 64 shots of `rows`.
    if (mask.size() != words_for(shots)) error::fail("assertion failed: the mask covers the shots");
    const uint64_t words = words_for(selected(mask));
    BitRows out(rows.size(), std::vector<uint64_t>(words, 0));
    for (std::size_t c = 0; c < rows.size(); ++c) compact(rows[c].data(), mask, out[c].data());
    return out;
}

// Applies each logged gate's Heisenberg action to the X/Z rows of qubits g.a and g.b. H exchanges
// X and Z, S and Sdg add X into Z, and Paulis change only phases. CX copies X from a to b and Z
// from b to a. CZ adds each qubit's X into the other's Z.
void sync_frames(NearClifford& state, ShotFrames& frames) {
    if (!state.log) error::fail("logging");
    const uint64_t w = frames.words;
    for (const Clifford& g : *state.log) {
        uint64_t* xa = frames.x.data() + g.a * w;
        uint64_t* za = frames.z.data() + g.a * w;
        uint64_t* xb = frames.x.data() + g.b * w;
        uint64_t* zb = frames.z.data() + g.b * w;
        switch (g.kind) {
            case K::H: swap_rows(xa, za, w); break;
            case K::S: case K::Sdg: xor_row(za, xa, w); break;
            case K::X: case K::Y: case K::Z: break;
            case K::CX:
                xor_row(xb, xa, w);
                xor_row(za, zb, w);
                break;
            case K::CZ:
                xor_row(za, xb, w);
                xor_row(zb, xa, w);
                break;
            case K::Swap:
                swap_rows(xa, xb, w);
                swap_rows(za, zb, w);
                break;
        }
    }
    state.log->clear();
}

// An empty list also yields 0.
std::size_t pick_pending(std::span<const unsigned> kinds) {
    for (std::size_t i = 0; i < kinds.size(); ++i)
        if (kinds[i] == 2) return i;
    for (std::size_t i = 0; i < kinds.size(); ++i)
        if (kinds[i] == 0) return i;
    return 0;
}

// Zero, negative and NaN inputs give 0, huge values are clamped at 2^63, and fractions round up
// (10.2 gives 11).
uint64_t ledger_bytes(double bytes) {
    if (!(bytes > 0.0)) return 0;
    return bytes >= 0x1.0p63 ? uint64_t{1} << 63 : static_cast<uint64_t>(std::ceil(bytes));
}

double library_share(double bytes, double beside_vectors, uint64_t vectors, uint64_t largest) {
    const double mapped_from = static_cast<double>(ledger::MAPPED_FROM);
    // With mapping off, or vectors of `largest` below the mapped size, every byte counts as the C
    // library's.
    if (!ledger::MAP_BLOCKS || dense::bytes_for(largest) < mapped_from) return bytes;
    return std::min(bytes, beside_vectors + static_cast<double>(vectors) * mapped_from);
}

// The CAS loop reloads `left` on each failure and retries until the plan either has need + leave
// or runs short. The ledger is then charged the difference of the two rounded totals, so steps
// telescope to ledger_bytes(to). If the ledger refuses, the plan gets `need` back.
bool CopyRoom::grow(double from, double to, double leave) {
    const double need = to - from;
    double left = bytes.load(std::memory_order_relaxed);
    for (;;) {
        if (!(need + leave <= left)) return false;
        if (bytes.compare_exchange_weak(left, left - need, std::memory_order_relaxed)) break;
    }
    if (ledger::take(ledger_bytes(to) - ledger_bytes(from))) return true;
    bytes.fetch_add(need, std::memory_order_relaxed);
    return false;
}

void CopyRoom::give(double from, double to, double library) {
    // The freed rounded bytes go back to the ledger up to the library share, the rest are
    // uncounted, and the plan regains from - to.
    const uint64_t given = ledger_bytes(from) - ledger_bytes(to);
    const uint64_t loose = std::min(given, ledger_bytes(library));
    ledger::give_back(loose);
    ledger::uncount(given - loose);
    bytes.fetch_add(from - to, std::memory_order_relaxed);
}

namespace {

// The dense vectors that `chain` holds beside the running state's, each of at most
// `chain.largest` active qubits.
uint64_t vectors_beside_running(const Chain& chain) {
    // For copies = 3 and mid_copies = 1: waiting = 2, mid = 1, plus 1 for the end, giving 2. With
    // copies = 1 there are none.
    const uint64_t waiting = chain.copies - 1;
    const uint64_t mid = std::min(waiting, chain.mid_copies);
    return mid + (waiting > mid ? 1 : 0);
}

}  // namespace

double CopyRoom::beside_running(const Chain& chain) const {
    const uint64_t count = vectors_beside_running(chain);
    // No vector at all is 0 bytes even where one would be too large to count.
    const double vectors = count == 0 ? 0.0 : static_cast<double>(count) * dense::bytes_for(chain.largest);
    return static_cast<double>(chain.copies) * tableau_bytes + vectors;
}

double CopyRoom::library_bytes(const Chain& chain) const {
    // The running state's vector and the one it grows from are two more.
    return library_share(chain_bytes(chain), static_cast<double>(chain.copies) * tableau_bytes,
                         vectors_beside_running(chain) + 2, chain.largest);
}

double CopyRoom::chain_bytes(const Chain& chain) const {
    return beside_running(chain) + dense::growth_bytes(chain.largest);
}

Sampled sample_terminal(NearClifford state, std::vector<Pending> pending, ShotFrames frames, BitRows rows,
                        uint64_t seed, CopyRoom& room) {
    simulator::RandomGenerator rng = simulator::RandomGenerator::from_seed(seed);
    // An engaged log makes the state record the Cliffords it applies, which sync_frames replays
    // and then clears.
    state.log.emplace();
    const uint64_t s = frames.shots, W = frames.words;
    std::vector<uint64_t> mask = shot_mask(s);
    std::vector<uint64_t> flip(W), bits(W), ones(W);
    std::vector<uint64_t> qubits;
    while (!pending.empty()) {
        qubits.clear();
        for (const Pending& p : pending) qubits.push_back(p.qubit);
        // Kinds are recomputed every round, because resolving one measurement can change the
        // others'.
        const std::vector<unsigned> kinds = state.kinds(qubits);
        const std::size_t index = pick_pending(kinds);
        const Pending chosen = pending[index];
        const unsigned kind = kinds[index];
        // Swap-with-last removal; list order is not kept, and pick_pending chooses by kind anyway.
        pending[index] = pending.back();
        pending.pop_back();
        const uint64_t q = chosen.qubit;

        const PauliPair z{q, 'Z'};
        const Gathered gathered = state.gather_dormant(std::span<const PauliPair>(&z, 1));
        // Brings the frames up to every Clifford the gather logged before they are tested against
        // gathered.pauli.
        sync_frames(state, frames);
        // Bit t of the flip: shot t's frame anticommutes with the pulled-back Pauli.
        std::fill(flip.begin(), flip.end(), 0);
        // A Pauli X on j anticommutes with a frame Z on j, and Z with X; the per-shot parity of
        // these hits is the flip.
        for_set_bits(gathered.pauli.x, [&](uint64_t j) { xor_row(flip.data(), frames.z.data() + j * W, W); });
        for_set_bits(gathered.pauli.z, [&](uint64_t j) { xor_row(flip.data(), frames.x.data() + j * W, W); });

        if (kind == 0) {
            // Determined: every shot reads the sign, flipped by its frame, with bits past `s`
            // masked to 0.
            const uint64_t sign = gathered.pauli.sign ? ~uint64_t{0} : 0;
            for (uint64_t k = 0; k < W; ++k) bits[k] = (flip[k] ^ sign) & mask[k];
        } else if (kind == 1) {
            // The state collapses once to 0 through the dormant qubit d. Each shot's random bit r
            // goes into its frame's X on d, so later measurements see that shot's branch, and its
            // outcome is flip ^ r.
            if (!gathered.dormant) error::fail("a dormant X part");
            const uint64_t d = *gathered.dormant;
            state.collapse(q, false);
            sync_frames(state, frames);
            for (uint64_t k = 0; k < W; ++k) {
                const uint64_t r = rng.next_u64() & mask[k];
                frames.x[d * W + k] ^= r;
                bits[k] = flip[k] ^ r;
            }
        } else {
            // Each shot draws 1 with probability p1; `ones` keeps the draws before the frame flip,
            // for the split below.
            const double p1 = state.probability_one(q);
            for (uint64_t k = 0; k < W; ++k) {
                uint64_t word = 0;
                for (unsigned j = 0; j < 64; ++j)
                    if (rng.next_f64() < p1) word |= uint64_t{1} << j;
                ones[k] = word & mask[k];
                bits[k] = flip[k] ^ ones[k];
            }
        }
        // NO_CLBIT outcomes are sampled but not stored.
        if (chosen.clbit != NO_CLBIT) rows[chosen.clbit].assign(bits.begin(), bits.end());
        if (kind != 2) continue;

        uint64_t w = 0;
        for (uint64_t k = 0; k < W; ++k) w += static_cast<uint64_t>(std::popcount(ones[k]));
        // If all shots drew the same value (w = 0 or w = s), one collapse serves them all and no
        // split is needed.
        if (w == 0 || w == s) {
            state.collapse(q, w == s);
            sync_frames(state, frames);
            continue;
        }
        std::vector<uint64_t> zeros(W);
        for (uint64_t k = 0; k < W; ++k) zeros[k] = mask[k] & ~ones[k];
        const uint64_t n = state.num_qubits;
        ShotFrames frames0 = frames.select(zeros, n);
        ShotFrames frames1 = frames.select(ones, n);
        BitRows rows0 = select_rows(s, rows, zeros);
        BitRows rows1 = select_rows(s, rows, ones);
        // The clone is taken before collapsing, because both sides start from the uncollapsed
        // state.
        NearClifford clone = state;
        state.collapse(q, false);
        sync_frames(state, frames0);
        clone.collapse(q, true);
        sync_frames(clone, frames1);
        // Both seeds are drawn before either side runs, so each side's stream does not depend on
        // scheduling or order.
        const uint64_t seed0 = rng.next_u64();
        const uint64_t seed1 = rng.next_u64();
        std::vector<Pending> pending_copy = pending;
        // Only the sides' records live on while they run.
        frames = ShotFrames{};
        rows = BitRows{};
        // Swapping with empty vectors releases their capacity, which clear would keep.
        for (std::vector<uint64_t>* row : {&mask, &flip, &bits, &ones, &zeros}) std::vector<uint64_t>().swap(*row);
        Sampled first, second;
        auto run_zeros = [&] {
            first = sample_terminal(std::move(state), std::move(pending), std::move(frames0), std::move(rows0), seed0, room);
        };
        auto run_ones = [&] {
            second = sample_terminal(std::move(clone), std::move(pending_copy), std::move(frames1), std::move(rows1), seed1, room);
        };
        // The ones side is offered to idle workers when the room holds everything its own chain
        // may need (a split that nests halves the shots and resolves one more pending
        // measurement of an active qubit; no vector grows any more). Else both sides run here,
        // the one with fewer shots first, so that at most log2(shots) sides wait on this thread.
        const uint64_t active = clone.active.size();
        // For w = 5 ones, bit_width gives 3, so the nesting depth is 2; with 4 pending and 6
        // active, copies = 1 + min(2, 4) = 3.
        const Chain chain{1 + std::min<uint64_t>(std::bit_width(w) - 1, std::min<uint64_t>(pending.size(), active)),
                          0, active};
        const double need = room.chain_bytes(chain);
        // The reservation is made by take here and released by Reserved's destructor once run_ones
        // returns.
        if (room.take(need)) {
            parallel::join(run_zeros, [&] {
                const Reserved reserved{room, chain};
                run_ones();
            });
        } else if (w <= s - w) {
            run_ones();
            run_zeros();
        } else {
            run_zeros();
            run_ones();
        }
        // The peak is the larger of the two sides' peaks.
        return Sampled{simulator::merge(first.counts, second.counts), std::max(first.peak, second.peak)};
    }
    // The frames are freed before counting so they do not add to the peak.
    frames = ShotFrames{};
    return Sampled{count_rows(rows, s), state.peak};
}

}  // namespace nearclifford
