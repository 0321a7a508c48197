/*
 * Builds and combines outcome counts from packed keys. Keys of at most 128 classical bits are
 * packed into one OutcomeKey each, sorted in parallel and collapsed into runs, while wider keys
 * stay as word lists and are sorted through an array of positions. The sorting builders and merge
 * each make two passes, one to size the arrays exactly and one to fill them, so entries come out
 * in ascending key order, which merge relies on. Tally gathers parts or single shots and combines
 * them with merge. count_outcomes turns sampled basis indices into keys and feeds wide ones to a
 * Tally a bounded piece at a time.
 */
#include "base/counts.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

#include "error.hpp"
#include "parallel.hpp"

namespace simulator {

namespace {

// Sampled shots are many and cheap to pack; pieces this long keep the pool's overhead small.
constexpr std::size_t PACK_GRAIN = 4096;
// Wide keys are packed and counted this many words at a time (16 MiB), so that many shots of a
// wide outcome never hold a key each at once.
constexpr uint64_t WIDE_KEY_WORDS = uint64_t{1} << 21;
// Shots counted one at a time wait in a buffer of this many words (1 MiB) before they are sorted.
constexpr uint64_t WAITING_WORDS = uint64_t{1} << 17;

// The text of a byte of a key: the character of bit 7 first, as it is written out.
constexpr std::array<uint64_t, 256> BYTE_TEXT = [] {
    // Each entry packs eight characters into one word, with bit 7's character in the lowest byte:
    // for byte 0x05 the bytes from the lowest up read 00000101.
    std::array<uint64_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte)
        for (unsigned i = 0; i < 8; ++i) table[byte] |= uint64_t('0' + ((byte >> (7 - i)) & 1)) << (8 * i);
    return table;
}();

// An index has 64 bits, so qubits from 64 up read 0, and the test also keeps the shift below 64.
uint64_t index_bit(uint64_t index, uint64_t qubit) { return qubit < 64 ? (index >> qubit) & 1 : 0; }

// -1, 0 or 1 as key a is before, equal to or after key b (both `words` words).
int compare_keys(const uint64_t* a, const uint64_t* b, uint64_t words) {
    // Going from the highest word down gives the order of the outcome strings, whose leftmost
    // characters come from the highest word.
    for (uint64_t w = words; w-- > 0;)
        if (a[w] != b[w]) return a[w] < b[w] ? -1 : 1;
    return 0;
}

// The end of the run of keys equal to keys[at], found by doubling steps and then a binary
// search: one comparison for an outcome seen once, a logarithm of the run for a long one.
std::size_t run_end(std::span<const OutcomeKey> keys, std::size_t at) {
    const OutcomeKey key = keys[at];
    std::size_t known = at + 1;  // keys[at, known) equal key
    std::size_t step = 1;
    while (known + step <= keys.size() && keys[known + step - 1] == key) {
        known += step;
        step *= 2;
    }
    // The run ends somewhere in [known, limit), and upper_bound needs the keys sorted ascending.
    // For keys a,a,a,a,a,b from 0, known goes 1, 2, 4, and the next step of 4 would pass the end,
    // so the search covers [4, 6) and returns 5.
    const std::size_t limit = std::min(keys.size(), known + step);
    return static_cast<std::size_t>(std::upper_bound(keys.begin() + static_cast<std::ptrdiff_t>(known),
                                                     keys.begin() + static_cast<std::ptrdiff_t>(limit), key) -
                                    keys.begin());
}

Counts with_size(uint64_t num_clbits, std::size_t outcomes) {
    Counts counts;
    counts.num_clbits = num_clbits;
    counts.keys.resize(outcomes * key_words(num_clbits));
    counts.shots.resize(outcomes);
    return counts;
}

}  // namespace

void write_key_text(std::span<const uint64_t> key, uint64_t num_clbits, char* out) {
    // Bit j lands at out[num_clbits - 1 - j]; a byte never straddles two words.
    uint64_t j = 0;
    // Whole bytes first, eight characters per copy. For 10 bits, bits 0 to 7 fill out[2, 10), and
    // the loop below writes bit 8 to out[1] and bit 9 to out[0].
    for (; j + 8 <= num_clbits; j += 8) {
        const unsigned byte = static_cast<unsigned>((key[j / 64] >> (j % 64)) & 0xff);
        std::memcpy(out + num_clbits - j - 8, &BYTE_TEXT[byte], 8);
    }
    for (; j < num_clbits; ++j) out[num_clbits - 1 - j] = static_cast<char>('0' + ((key[j / 64] >> (j % 64)) & 1));
}

std::string key_text(std::span<const uint64_t> key, uint64_t num_clbits) {
    std::string text(num_clbits, '0');
    write_key_text(key, num_clbits, text.data());
    return text;
}

std::string Counts::text(std::size_t i) const { return key_text(key(i), num_clbits); }

uint64_t Counts::total_shots() const { return std::accumulate(shots.begin(), shots.end(), uint64_t{0}); }

Counts one_outcome(std::span<const uint64_t> key, uint64_t num_clbits, uint64_t shots) {
    Counts counts;
    counts.num_clbits = num_clbits;
    // No shots gives empty counts that still carry num_clbits, which keeps the rule that no entry
    // holds 0 shots.
    if (shots == 0) return counts;
    counts.keys.assign(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(key_words(num_clbits)));
    counts.shots.assign(1, shots);
    return counts;
}

Counts all_zero(uint64_t num_clbits, uint64_t shots) {
    // With no classical bits the key has no words, and the one outcome is the empty string.
    const ledger::Vector<uint64_t> zero(key_words(num_clbits), 0);
    return one_outcome(zero, num_clbits, shots);
}

Counts counts_from_keys(std::span<OutcomeKey> keys, uint64_t num_clbits) {
    error::check(num_clbits <= MAX_KEY_CLBITS, "num_clbits <= MAX_KEY_CLBITS");
    parallel::sort_keys(keys);
    std::size_t outcomes = 0;
    // A first pass counts the runs, so the arrays are made once at their exact size; the second
    // pass fills them.
    for (std::size_t at = 0; at < keys.size(); at = run_end(keys, at)) ++outcomes;
    Counts counts = with_size(num_clbits, outcomes);
    const uint64_t words = key_words(num_clbits);
    std::size_t i = 0;
    for (std::size_t at = 0, end = 0; at < keys.size(); at = end, ++i) {
        end = run_end(keys, at);
        counts.shots[i] = end - at;
        // The 128-bit key is split into its low and high words; with no classical bits nothing is
        // stored.
        if (words > 0) counts.keys[i * words] = static_cast<uint64_t>(keys[at]);
        if (words > 1) counts.keys[i * words + 1] = static_cast<uint64_t>(keys[at] >> 64);
    }
    return counts;
}

Counts counts_from_key_words(std::span<const uint64_t> keys, uint64_t num_clbits) {
    const uint64_t words = key_words(num_clbits);
    // The shot count is a division by the words, so a key must have at least one.
    error::check(words > 0, "a key has words");
    const std::size_t shots = keys.size() / words;
    if (num_clbits <= MAX_KEY_CLBITS) {
        ledger::Vector<OutcomeKey> packed(shots);
        // Word 2s is the low half and word 2s+1 the high half of shot s's key.
        parallel::for_ranges(shots, PACK_GRAIN, [&](std::size_t begin, std::size_t end) {
            for (std::size_t s = begin; s < end; ++s)
                packed[s] = words == 1 ? OutcomeKey{keys[s]}
                                       : (OutcomeKey{keys[2 * s + 1]} << 64) | OutcomeKey{keys[2 * s]};
        });
        return counts_from_keys(packed, num_clbits);
    }
    // Wide keys are sorted by their place in the list, so each is compared where it lies.
    ledger::Vector<uint64_t> order(shots);
    // Sorting positions moves one word per shot, whatever the key width.
    std::iota(order.begin(), order.end(), uint64_t{0});
    const uint64_t* base = keys.data();
    parallel::sort_by(std::span<uint64_t>(order), [&](uint64_t a, uint64_t b) {
        return compare_keys(base + a * words, base + b * words, words) < 0;
    });
    auto same = [&](std::size_t i, std::size_t j) {
        return compare_keys(base + order[i] * words, base + order[j] * words, words) == 0;
    };
    std::size_t outcomes = 0;
    // For keys A, B, A with A before B, order becomes 0, 2, 1, which gives two outcomes: A with 2
    // shots and B with 1.
    for (std::size_t i = 0; i < shots; ++i) outcomes += i == 0 || !same(i - 1, i);
    Counts counts = with_size(num_clbits, outcomes);
    std::size_t at = 0;
    for (std::size_t i = 0; i < shots; ++i) {
        if (i > 0 && same(i - 1, i)) {
            ++counts.shots[at - 1];
            continue;
        }
        std::copy_n(base + order[i] * words, words, counts.keys.data() + at * words);
        counts.shots[at++] = 1;
    }
    return counts;
}

namespace {

// merge() for keys of `Words` words (0: any number, read from the counts).
template <uint64_t Words>
Counts merge_keys(const Counts& a, const Counts& b) {
    // A fixed Words lets the compiler fix the comparison and copy lengths; 0 reads the width at
    // run time.
    const uint64_t words = Words ? Words : key_words(a.num_clbits);
    const uint64_t* ka = a.keys.data();
    const uint64_t* kb = b.keys.data();
    // Walks both lists in order; `emit` sees each outcome once, with the entries that hold it.
    auto walk = [&](auto&& emit) {
        // Both inputs must be ascending with distinct keys, so the output is too. Equal keys emit
        // one entry with their shots summed and advance both sides.
        std::size_t i = 0, j = 0;
        while (i < a.size() && j < b.size()) {
            const int order = compare_keys(ka + i * words, kb + j * words, words);
            if (order <= 0) {
                emit(ka + i * words, a.shots[i] + (order == 0 ? b.shots[j] : 0));
                j += order == 0;
                ++i;
            } else {
                emit(kb + j * words, b.shots[j]);
                ++j;
            }
        }
        for (; i < a.size(); ++i) emit(ka + i * words, a.shots[i]);
        for (; j < b.size(); ++j) emit(kb + j * words, b.shots[j]);
    };
    std::size_t outcomes = 0;
    // The walk runs twice, once to count the outcomes and once to write them. For a = {1: 2, 3: 1}
    // and b = {3: 4, 5: 1}, the result is {1: 2, 3: 5, 5: 1}.
    walk([&](const uint64_t*, uint64_t) { ++outcomes; });
    Counts sum = with_size(a.num_clbits, outcomes);
    uint64_t* key = sum.keys.data();
    uint64_t* shots = sum.shots.data();
    walk([&](const uint64_t* from, uint64_t n) {
        std::copy_n(from, words, key);
        key += words;
        *shots++ = n;
    });
    return sum;
}

}  // namespace

Counts merge(const Counts& a, const Counts& b) {
    error::check(a.num_clbits == b.num_clbits, "counts of the same classical bits");
    // With no classical bits every comparison finds the keys equal, so the single outcomes of the
    // two sides add up. Widths above two words use the run-time count.
    switch (key_words(a.num_clbits)) {
        case 0: return merge_keys<0>(a, b);
        case 1: return merge_keys<1>(a, b);
        case 2: return merge_keys<2>(a, b);
        default: return merge_keys<0>(a, b);
    }
}

void Tally::add(Counts part) {
    error::check(part.num_clbits == num_clbits, "counts of the tally's classical bits");
    // Empty parts are dropped, so they never take a place on the stack.
    if (part.empty()) return;
    // With parts of 100 and 30 outcomes, a new part of 60 merges with the 30 (30 <= 120); the
    // result then merges with the 100 if the 100 is at most twice its size.
    parts.push_back(std::move(part));
    while (parts.size() >= 2 && parts[parts.size() - 2].size() <= 2 * parts.back().size()) merge_top();
}

void Tally::merge_top() {
    // The sum is made before the pop because it reads both top parts.
    Counts merged = merge(parts[parts.size() - 2], parts.back());
    parts.pop_back();
    parts.back() = std::move(merged);
}

void Tally::add_shot(std::span<const uint64_t> key) {
    waiting.insert(waiting.end(), key.begin(), key.end());
    // With no classical bits a key has no words, so the buffer stays empty and only the shots are
    // counted.
    if (num_clbits == 0) {
        ++waiting_empty;
    } else if (waiting.size() >= WAITING_WORDS) {
        add(counts_from_key_words(waiting, num_clbits));
        waiting.clear();
    }
}

Counts Tally::total() {
    if (num_clbits == 0 && waiting_empty > 0) add(all_zero(0, waiting_empty));
    else if (!waiting.empty()) add(counts_from_key_words(waiting, num_clbits));
    waiting_empty = 0;
    waiting = {};
    while (parts.size() >= 2) merge_top();
    Counts sum;
    sum.num_clbits = num_clbits;
    // An empty tally returns counts with no entries that still carry num_clbits.
    if (!parts.empty()) sum = std::move(parts.back());
    parts.clear();
    return sum;
}

Counts count_outcomes(std::span<const uint64_t> indices, std::span<const MeasurePair> pairs,
                      uint64_t num_clbits) {
    for (const MeasurePair& pair : pairs) error::check(pair.clbit < num_clbits, "pair.clbit < num_clbits");
    // With no classical bits every shot reads the one empty outcome.
    if (num_clbits == 0) return all_zero(0, indices.size());
    if (num_clbits <= MAX_KEY_CLBITS) {
        ledger::Vector<OutcomeKey> keys(indices.size());
        parallel::for_ranges(indices.size(), PACK_GRAIN, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                OutcomeKey key = 0;
                for (const MeasurePair& pair : pairs) {
                    const OutcomeKey bit = OutcomeKey{1} << pair.clbit;
                    // Clearing as well as setting lets a later pair on the same classical bit
                    // overwrite an earlier one.
                    key = index_bit(indices[i], pair.qubit) ? key | bit : key & ~bit;
                }
                keys[i] = key;
            }
        });
        return counts_from_keys(keys, num_clbits);
    }
    const uint64_t words = key_words(num_clbits);
    // A piece holds at most WIDE_KEY_WORDS words of keys and at least one shot. With 150 classical
    // bits (3 words), that is 699050 shots a piece.
    const std::size_t per_piece = std::max<uint64_t>(1, WIDE_KEY_WORDS / words);
    Tally tally{num_clbits};
    ledger::Vector<uint64_t> keys;
    for (std::size_t first = 0; first < indices.size(); first += per_piece) {
        const std::size_t shots = std::min(per_piece, indices.size() - first);
        // Each piece's keys are zeroed first, so classical bits that no pair writes read 0.
        keys.assign(shots * words, 0);
        // The grain is divided by the key words, which keeps each task near PACK_GRAIN words of
        // work.
        parallel::for_ranges(shots, std::max<std::size_t>(1, PACK_GRAIN / words), [&](std::size_t begin, std::size_t end) {
            for (std::size_t s = begin; s < end; ++s) {
                const std::span<uint64_t> key(keys.data() + s * words, words);
                for (const MeasurePair& pair : pairs)
                    set_key_bit(key, pair.clbit, index_bit(indices[first + s], pair.qubit));
            }
        });
        tally.add(counts_from_key_words(keys, num_clbits));
    }
    return tally.total();
}

}  // namespace simulator
