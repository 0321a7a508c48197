// Outcome counting. An outcome string has one '0' or '1' per classical bit, the highest
// numbered bit first and classical bit 0 rightmost. A packed key is one outcome in
// key_words(num_clbits) words: bit j of the key (bit j % 64 of word j / 64) is classical bit j,
// and bits from num_clbits up are 0. Keys of at most 128 classical bits also fit one
// OutcomeKey, which sorts faster than a list of words.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ledger.hpp"

namespace simulator {

using OutcomeKey = unsigned __int128;

// Widest outcome that fits in one OutcomeKey.
inline constexpr uint64_t MAX_KEY_CLBITS = 128;

// Words of a packed key: ceil(num_clbits / 64); none for no classical bits.
inline uint64_t key_words(uint64_t num_clbits) { return num_clbits / 64 + (num_clbits % 64 != 0); }

// Sets classical bit `clbit` of a packed key to `one`.
inline void set_key_bit(std::span<uint64_t> key, uint64_t clbit, bool one) {
    const uint64_t bit = uint64_t{1} << (clbit % 64);
    key[clbit / 64] = one ? key[clbit / 64] | bit : key[clbit / 64] & ~bit;
}

// The counts of a run, compactly: its distinct outcomes as packed keys in ascending outcome order
// (the order of their strings, so the highest word decides first), and the shots of each. Up to
// 64 classical bits an outcome takes 16 bytes; strings are made only when they are read. Both
// arrays are counted in the ledger. No classical bits: at most one outcome, the empty string.
struct Counts {
    uint64_t num_clbits = 0;
    ledger::Vector<uint64_t> keys;   // key_words(num_clbits) words per outcome
    ledger::Vector<uint64_t> shots;  // shots of each outcome, never 0

    std::size_t size() const { return shots.size(); }
    bool empty() const { return shots.empty(); }
    std::span<const uint64_t> key(std::size_t i) const {
        const uint64_t w = key_words(num_clbits);
        return {keys.data() + i * w, w};
    }
    // The outcome string of entry i.
    std::string text(std::size_t i) const;
    uint64_t total_shots() const;

    friend bool operator==(const Counts&, const Counts&) = default;
};

// Writes the outcome string of a packed key of num_clbits bits to out[0, num_clbits).
void write_key_text(std::span<const uint64_t> key, uint64_t num_clbits, char* out);
std::string key_text(std::span<const uint64_t> key, uint64_t num_clbits);

// Counts of a single outcome; `key` holds key_words(num_clbits) words.
Counts one_outcome(std::span<const uint64_t> key, uint64_t num_clbits, uint64_t shots);
// Counts of `shots` shots that all read 0 (none when shots is 0).
Counts all_zero(uint64_t num_clbits, uint64_t shots);

// Counts packed keys of at most 128 classical bits. Sorts the keys in place (in parallel). No
// key may have bits at or above num_clbits.
Counts counts_from_keys(std::span<OutcomeKey> keys, uint64_t num_clbits);

// Counts packed keys of any width, key_words(num_clbits) words per shot; the keys are left as
// they were.
Counts counts_from_key_words(std::span<const uint64_t> keys, uint64_t num_clbits);

// The sum of two counts of the same classical bits, in one pass over both.
Counts merge(const Counts& a, const Counts& b);

// Counts that arrive part by part (a group of shots at a time). The parts wait on a stack whose
// sizes more than halve from the bottom up: a new part merges with every part above the first
// one more than twice its size. Each outcome so takes part in a number of merges that grows with
// the logarithm of the parts, never with their number, and the stack holds less than twice the
// largest part.
// Shots added one at a time wait as keys in a buffer of 1 MiB (at least one shot), which is
// counted into a part when it fills.
struct Tally {
    Tally() = default;
    explicit Tally(uint64_t clbits) : num_clbits(clbits) {}

    uint64_t num_clbits = 0;
    std::vector<Counts> parts;
    ledger::Vector<uint64_t> waiting;  // keys of shots added one at a time, not counted yet
    uint64_t waiting_empty = 0;        // such shots when there are no classical bits

    void add(Counts part);
    // One shot; `key` holds key_words(num_clbits) words.
    void add_shot(std::span<const uint64_t> key);
    // Merges what waits; the tally is left empty.
    Counts total();

private:
    // Replaces the two top parts by their sum.
    void merge_top();
};

// Measurement pair: the measurement of `qubit` is stored in classical bit `clbit`.
struct MeasurePair {
    uint64_t qubit;
    uint64_t clbit;
};

// Counts sampled basis indices (bit q = qubit q). Pairs apply in list order, so a later pair
// writing the same classical bit wins.
Counts count_outcomes(std::span<const uint64_t> indices, std::span<const MeasurePair> pairs,
                      uint64_t num_clbits);

}  // namespace simulator
