// The gate engine's entry: gates of one stretch of a circuit become operations on chain sites.
//
// Planning turns each gate into a one-site operation or, for k >= 2 qubits, gathers its qubits
// onto k adjacent sites by planned swaps (the median qubit stays put, the others move towards
// it, nearest first) and rewrites its matrix into site order. The forecast predicts, operation
// by operation, how large each bond can grow, so that runs of operations that cannot reach the
// bond cap may go to the exact parallel layers; everything else runs one step at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "circuit.hpp"
#include "matrix.hpp"
#include "mps/state.hpp"

namespace mps::plan {

using state::Complex;

// One gate of a stretch: its matrix (circuit convention: bit j of an index is qubits[j]) and
// its qubit list.
struct GateRef {
    const matrix::Matrix* matrix;
    std::span<const uint64_t> qubits;
};

// Plans, forecasts and dispatches the gates in order. Planned swaps stay in effect: the chain
// order at the end is where the next stretch starts. Gates without qubits (a global phase) are
// skipped.
void apply_gates(state::Mps& state, std::span<const GateRef> gates);

// The gates of a stretch of circuit steps, in one call of apply_gates; measurements, resets and
// barriers are skipped.
void apply_instructions(state::Mps& state, std::span<const circuit::Instruction> steps);

// Appends a swap of sites bond, bond + 1 to `ops` and exchanges the two qubits in the maps.
void plan_swap(state::Mps& state, uint64_t bond, state::Vector<state::SiteOp>& ops);

// The planned operations of the gates, in execution order (swaps before the block needing them).
state::Vector<state::SiteOp> plan(state::Mps& state, std::span<const GateRef> gates);

// Operator-Schmidt rank (1 to 4) of a 4x4 site-order block matrix, by elimination with
// partial pivoting at a tolerance of 1e-10 x the largest entry; a zero matrix counts as 1.
uint64_t schmidt_rank(std::span<const Complex> block);

struct Forecast {
    bool fits;    // no bond can exceed the cap
    double cost;  // (2^width * L * R)^1.5 of a block, 0 for one site
};

// Forecasts the planned list from the current bond dimensions `bonds` (n - 1 entries).
state::Vector<Forecast> forecast(std::span<const state::SiteOp> ops, state::Vector<uint64_t> bonds,
                               uint64_t num_qubits, uint64_t max_bond);

// Whether a run of fitting operations goes to the exact layers: at least two blocks, a cost of
// at least 10^4 per block, and a canonical state or at least as many blocks as qubits.
bool exact_pays(uint64_t blocks, double cost, bool canonical, uint64_t num_qubits);

}  // namespace mps::plan
