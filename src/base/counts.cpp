#include "base/counts.hpp"

#include <algorithm>

#include "error.hpp"
#include "parallel.hpp"

namespace simulator {

namespace {

// Sampled shots are many and cheap to pack; pieces this long keep the pool's overhead small.
constexpr std::size_t PACK_GRAIN = 4096;
constexpr std::size_t STRING_GRAIN = 1024;

uint64_t index_bit(uint64_t index, uint64_t qubit) { return qubit < 64 ? (index >> qubit) & 1 : 0; }

}  // namespace

std::string key_string(OutcomeKey key, uint64_t num_clbits) {
    std::string text(num_clbits, '0');
    uint64_t packed = std::min(num_clbits, MAX_KEY_CLBITS);
    uint64_t halves[2] = {static_cast<uint64_t>(key), static_cast<uint64_t>(key >> 64)};
    char* last = text.data() + num_clbits - 1;  // classical bit 0
    for (uint64_t k = 0; k < packed; ++k) last[-static_cast<std::ptrdiff_t>(k)] += (halves[k >> 6] >> (k & 63)) & 1;
    return text;
}

std::string bits_string(std::span<const uint8_t> bits) {
    std::string text(bits.size(), '0');
    for (std::size_t j = 0; j < bits.size(); ++j)
        if (bits[j]) text[bits.size() - 1 - j] = '1';
    return text;
}

Counts counts_from_keys(std::vector<OutcomeKey> keys, uint64_t num_clbits) {
    parallel::sort_keys(keys);
    // Runs of equal keys, each found by a binary search from its start.
    std::vector<std::size_t> run_starts;
    for (auto at = keys.begin(); at != keys.end(); at = std::upper_bound(at, keys.end(), *at))
        run_starts.push_back(static_cast<std::size_t>(at - keys.begin()));
    run_starts.push_back(keys.size());
    std::size_t runs = run_starts.size() - 1;
    // Many distinct outcomes make the strings a cost of their own, so they are built in
    // parallel; the map is then filled in key order, each string landing at its end.
    std::vector<std::string> texts = parallel::map_collect<std::string>(
        runs, STRING_GRAIN, [&](std::size_t r) { return key_string(keys[run_starts[r]], num_clbits); });
    Counts counts;
    for (std::size_t r = 0; r < runs; ++r) {
        // Adding rather than inserting keeps every shot even if two keys shared a string.
        auto slot = counts.try_emplace(counts.end(), std::move(texts[r]), 0);
        slot->second += run_starts[r + 1] - run_starts[r];
    }
    return counts;
}

Counts count_outcomes(std::span<const uint64_t> indices, std::span<const MeasurePair> pairs,
                      uint64_t num_clbits) {
    for (const MeasurePair& pair : pairs) error::check(pair.clbit < num_clbits, "pair.clbit < num_clbits");
    if (num_clbits <= MAX_KEY_CLBITS) {
        std::vector<OutcomeKey> keys =
            parallel::map_collect<OutcomeKey>(indices.size(), PACK_GRAIN, [&](std::size_t i) {
                OutcomeKey key = 0;
                for (const MeasurePair& pair : pairs) {
                    OutcomeKey bit = OutcomeKey{1} << pair.clbit;
                    key = index_bit(indices[i], pair.qubit) ? key | bit : key & ~bit;
                }
                return key;
            });
        return counts_from_keys(std::move(keys), num_clbits);
    }
    Counts counts;
    std::vector<uint8_t> bits(num_clbits);
    for (uint64_t index : indices) {
        std::fill(bits.begin(), bits.end(), 0);
        for (const MeasurePair& pair : pairs) bits[pair.clbit] = static_cast<uint8_t>(index_bit(index, pair.qubit));
        ++counts[bits_string(bits)];
    }
    return counts;
}

}  // namespace simulator
