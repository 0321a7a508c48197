// The MPS method's entry: chooses the qubit order, builds |0...0> on it, applies the gates
// before the first measurement or reset once, then samples every shot from the final state
// (terminal mode) or simulates the rest of the circuit once per shot (per-shot mode). A circuit
// without a measurement samples nothing, and simulates the rest for one shot only.
//
// Shots go in chunks of 256, each with a generator seeded from the run generator in chunk
// order, so the counts of a seed are the same on every pool. Chunks are counted in bounded
// groups, so memory does not grow with the number of shots.
#pragma once

#include <cstdint>
#include <variant>

#include "base/records.hpp"
#include "circuit.hpp"
#include "mps/layout.hpp"

namespace mps {

// Failures a user can cause (no qubits, a bond cap of 0, a gate that is not finite) come back
// as RunError; broken invariants throw error::InternalError.
std::variant<simulator::RunResult, simulator::RunError> run(const circuit::Circuit& circuit,
                                                            uint64_t shots,
                                                            const simulator::Options& options);

// The most a run counts at once for its chain, bounded by the bond cap: every site tensor at the
// widest bonds the cap and the qubits allow, twice over (a step holds the sites it rewrites
// beside their new factors), with the library's first buffer when none is counted yet.
uint64_t counted_bound(const circuit::Circuit& circuit, const simulator::Options& options);

// Where the gates applied once for all shots end, and whether everything after is measurements
// and barriers (terminal mode) or the shots must each simulate the rest (per-shot mode).
struct Split {
    uint64_t prefix_end;
    bool terminal;
};
Split split_point(const circuit::Circuit& circuit);

// For every pair of qubits a < b, the number of gate steps acting on both.
layout::Interactions interactions(const circuit::Circuit& circuit);

// Chunks of 256 shots, without overflow for any shot count.
uint64_t chunk_count(uint64_t shots);

// Chunks whose classical bits are held and counted at once: about 64 MiB of them, at least one
// per worker, at most 1024.
uint64_t chunks_per_group(uint64_t num_clbits, uint64_t workers);

}  // namespace mps
