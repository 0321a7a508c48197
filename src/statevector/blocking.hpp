// Cache blocking of the statevector gate driver.
//
// The amplitude buffer is cut into regions of 2^B consecutive 64-byte blocks (B = 14: 1 MiB).
// Physical positions below R = B + LANE_BITS lie inside every region; a position p >= R is bit
// p - R of the region index. The driver applies every pending op that can act inside one region
// to that region before it moves to the next, so a pass costs one sweep over the buffer for many
// ops. Between passes it swaps block bits so the qubits of the next ops come inside a region.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ledger.hpp"
#include "matrix.hpp"
#include "statevector/fusion.hpp"

namespace state {
template <class Float>
struct StateVector;
}

namespace blocking {

// The exact diagonal test of plan selection: every off-diagonal entry has re*re + im*im equal
// to 0.0 (two rounded products and a rounded sum; a NaN counts as nonzero).
bool is_diagonal(const matrix::Matrix& m);

// What the driver knows of the entries of its op list: whether each is applied already (entries
// that are no ops count as applied from the start) and whether its matrix is diagonal, where the
// first pending entry is, and how far ahead each qubit is used, so that its scans end where
// nothing further can change their outcome.
struct EntryFlags {
    ledger::Vector<bool> done;
    ledger::Vector<bool> diagonal;
    std::size_t first_pending = 0;  // every entry before it is done
    fusion::QubitReach reach;       // left untabulated, scans run to the end of the list
};

// The relabelling that brings the qubits of the next pending non-diagonal ops inside a region:
// pairs (victim position below R, outside position at or above R) for swap_physical. Empty when
// no admitted op needs a qubit from outside. `map` is logical qubit -> physical position.
std::vector<std::pair<uint64_t, uint64_t>> plan_swaps(const fusion::OpList& ops, EntryFlags& flags,
                                                      std::span<const uint64_t> map,
                                                      unsigned lane_bits, unsigned region_qubits);

// Counters of one blocked call.
struct Counters {
    uint64_t region_ops = 0;  // region ops applied, plus whole-state fallback ops
    uint64_t passes = 0;      // region passes and fallback ops
    uint64_t swap_passes = 0;
};

// The plans one region pass holds at most; a longer batch of ready ops is swept in several
// passes (each region applies the same ops in the same order either way).
inline constexpr uint64_t PASS_PLAN_BYTES = uint64_t{64} << 20;

// Applies the ops of `ops` in program order (the result equals op-by-op application up to the
// rounding of fused products) with region passes of 2^region_bits blocks, fusing up to
// `max_width` qubits. Leaves the state's qubit map permuted. What grows with the list (a few bits
// per entry, the ready list of a pass and its plans) is counted in the ledger; a refusal throws
// std::bad_alloc. Instantiated for float and double.
template <class Float>
void apply_blocked(state::StateVector<Float>& state, const fusion::OpList& ops,
                   unsigned region_bits, uint64_t max_width, Counters& counters);

}  // namespace blocking
