// Measurement outcomes from a matrix product state.
//
// Terminal mode samples up to 256 shots of the final state at once in one left-to-right sweep:
// each shot carries its own environment row (the contraction of the sites already read along
// its outcomes), so a site costs one product for all shots. Per-shot mode works on a copy of the
// state per shot and measures single qubits with collapse as the circuit's measurements and
// resets come.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/counts.hpp"
#include "base/random.hpp"
#include "circuit.hpp"
#include "mps/state.hpp"

namespace mps::sample {

// Shots of one chunk: the largest number a chunk handles with one generator.
inline constexpr uint64_t SHOT_CHUNK = 256;

// Moves the orthogonality centre to site 0, where batch sampling starts.
void prepare_sampling(state::Mps& state);

// Draws `shots` outcomes of every qubit without changing the state; the centre must be at site
// 0. Shot-major: entry i * n + q is qubit q in shot i. Draws are site-major (all shots at site
// 0, then all at site 1, ...).
state::Vector<uint8_t> sample(const state::Mps& state, uint64_t shots,
                            simulator::RandomGenerator& generator);

// Measures `qubit` in the computational basis with collapse; clears the canonical flag. One draw
// u: outcome 1 when u * total < one, for the weights of the centre site summed in storage order;
// the kept side is scaled by 1 / sqrt of its own weight, so the chain comes out with norm 1.
bool measure(state::Mps& state, uint64_t qubit, simulator::RandomGenerator& generator);

// The classical bits of a chunk's shots: shot i's bit c at i * num_clbits + c.
struct ChunkRecords {
    uint64_t shots;
    state::Vector<uint8_t> clbits;
    double fidelity;        // smallest fidelity of a shot's copy (NaN ignored); per-shot only
    uint64_t largest_bond;  // largest bond of a shot's copy; per-shot only
};

// Terminal mode: samples the chunk's shots from the prepared shared state and maps them to
// classical bits through the measured pairs, a later pair writing a bit winning.
ChunkRecords terminal_chunk(const state::Mps& state, uint64_t shots, uint64_t seed,
                            std::span<const simulator::MeasurePair> measured, uint64_t num_clbits);

// Per-shot mode: for each shot a copy of `prefix` runs the steps `tail` (the circuit from the
// first measurement or reset on), measuring with collapse and resetting with X.
ChunkRecords per_shot_chunk(const state::Mps& prefix, uint64_t shots, uint64_t seed,
                            std::span<const circuit::Instruction> tail, uint64_t num_clbits);

}  // namespace mps::sample
