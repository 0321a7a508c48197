// Outcome counting. An outcome string has one '0' or '1' per classical bit, the highest
// numbered bit first and classical bit 0 rightmost. A packed key is one shot of at most 128
// classical bits: bit j of the key is classical bit j, bits from num_clbits up are 0.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace simulator {

using OutcomeKey = unsigned __int128;
using Counts = std::map<std::string, uint64_t>;

// Widest outcome that fits in a packed key.
inline constexpr uint64_t MAX_KEY_CLBITS = 128;

// The outcome string of a packed key with num_clbits (at most 128) classical bits.
std::string key_string(OutcomeKey key, uint64_t num_clbits);

// The outcome string of unpacked bits: bits[j] (0 or 1) is classical bit j.
std::string bits_string(std::span<const uint8_t> bits);

// Counts packed keys. Takes the list over and sorts it (in parallel); one string is built
// per distinct outcome. No key may have bits at or above num_clbits.
Counts counts_from_keys(std::vector<OutcomeKey> keys, uint64_t num_clbits);

// Measurement pair: the measurement of `qubit` is stored in classical bit `clbit`.
struct MeasurePair {
    uint64_t qubit;
    uint64_t clbit;
};

// Counts sampled basis indices (bit q = qubit q). Pairs apply in list order, so a later pair
// writing the same classical bit wins. Packed keys up to 128 classical bits, strings above.
Counts count_outcomes(std::span<const uint64_t> indices, std::span<const MeasurePair> pairs,
                      uint64_t num_clbits);

}  // namespace simulator
