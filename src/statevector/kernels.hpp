// Gate plans and their AVX2 sweeps over the amplitude block format.
//
// Block format: a 64-byte block holds LANES amplitudes, first their LANES real parts, then their
// LANES imaginary parts (one 256-bit vector each). Physical qubits below LANE_BITS select the
// lane inside a block ("lane qubits"); a physical qubit q >= LANE_BITS is bit q - LANE_BITS of
// the block index ("block bit"). A region is 2^region_bits consecutive blocks; a plan is built
// for one region size and applied to the first scalar of any region of that size.
//
// A plan moves all index arithmetic out of the sweep: block offsets of a group are precomputed
// with pdep, lane moves are ready vpermps index vectors, and coefficients are stored per lane in
// the order the group kernel consumes them. Each output amplitude is computed by one fixed
// sequence of operations, so results are bit-identical for every thread count and split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "ledger.hpp"
#include "matrix.hpp"
#include "parallel.hpp"

namespace kernels {

template <class Float>
inline constexpr unsigned LANES = 32 / sizeof(Float);  // 4 (double) or 8 (single)
template <class Float>
inline constexpr unsigned LANE_BITS = sizeof(Float) == 8 ? 2 : 3;

inline constexpr uint64_t SWEEP_CHUNK = 2048;    // group indices per parallel work item
inline constexpr unsigned MAX_PLAN_QUBITS = 6;   // targets plus controls on lane qubits

// A control: physical (or, for StateVector::apply, logical) qubit and the value it must hold.
using Control = std::pair<uint64_t, bool>;

// Geometry of one gate in the block format. Plan qubits on block bits are "outer": bit t of a
// group-member index belongs to outer[t]. Outer mask, free mask, control mask and the bits at and
// above region_bits are disjoint and together cover all 64 bits.
struct Layout {
    std::vector<std::pair<uint64_t, uint32_t>> outer;  // (plan position, block bit), by block bit
    std::vector<std::pair<uint64_t, uint32_t>> lanes;  // (plan position, lane qubit), plan order
    std::vector<uint64_t> offsets;  // offsets[j] = pdep(j, outer mask): member j's block offset
    uint64_t free_mask = 0;         // block bits whose values enumerate the groups
    uint64_t control_bits = 0;      // block bits that block controls require to be 1

    // Refuses a control on a lane qubit ("low control qubits must be folded into the matrix")
    // and a block bit at or above region_bits ("gate qubit outside the region").
    template <class Float>
    static Layout make(std::span<const uint64_t> targets, std::span<const Control> controls,
                       uint32_t region_bits);
};

// vpermps index vector: output element x takes input element index[x].
struct alignas(32) LanePermutation {
    uint32_t index[8];
};

// Dense plan: N blocks per group (2^outer targets), M lane combinations (2^lane targets).
// Coefficient entry (j, i, k), at scalar ((j*N + i)*M + k) * 2*LANES, holds per output lane l
// the matrix element U[hi(j)|lo(l)][hi(i)|lo(l ^ e_k)], real parts then imaginary parts.
template <class Float>
struct DensePlan {
    Layout layout;
    std::vector<LanePermutation> lane_permutations;  // M vectors, 32-byte aligned; [0] identity
    std::vector<Float> coefficients;                 // N*N*M entries of 2*LANES scalars
    uint64_t high_combinations = 0;                  // N
    uint64_t low_combinations = 0;                   // M

    // `matrix` acts on `plan_qubits` (bit p of its index belongs to plan_qubits[p]); lane
    // controls are already folded in, so `block_controls` lie on block bits.
    static DensePlan make(const matrix::Matrix& matrix, std::span<const uint64_t> plan_qubits,
                          std::span<const Control> block_controls, uint32_t region_bits);
    // Applies the plan to the region starting at `region`; `parallel` lets the sweep use the
    // current pool. Shapes outside the table are refused before any amplitude is read.
    void apply(Float* region, bool parallel) const;
};

// Diagonal plan: each affected block is multiplied lane-wise by one table entry. Entry i
// belongs to the block at layout.offsets[i] of every group and has the block format.
template <class Float>
struct DiagonalPlan {
    Layout layout;
    std::vector<Float> coefficients;  // N entries of 2*LANES scalars
    uint64_t high_combinations = 0;   // N

    // `diagonal` has 2^targets.size() entries, bit j of an index being targets[j]'s value.
    static DiagonalPlan make(std::span<const matrix::Complex> diagonal,
                             std::span<const uint64_t> targets, std::span<const Control> controls,
                             uint32_t region_bits);
    void apply(Float* region, bool parallel) const;
};

// The plan of one gate for one region size: diagonal when every off-diagonal entry of the
// (lane-control-folded) matrix squares to exactly zero, dense otherwise.
template <class Float>
struct Plan {
    std::variant<DensePlan<Float>, DiagonalPlan<Float>> variant;

    // `matrix` acts on `targets` (physical positions); `controls` are physical too. Controls on
    // lane qubits are folded into the matrix; more than MAX_PLAN_QUBITS plan qubits is refused.
    // No targets and a 1x1 matrix give a diagonal plan that applies that phase wherever the
    // controls hold.
    static Plan make(const matrix::Matrix& matrix, std::span<const uint64_t> targets,
                     std::span<const Control> controls, uint32_t region_bits);
    // `make` for a caller that keeps its plans: their arrays are counted in `count`, by the most
    // they can take before the plan is made (a refusal throws std::bad_alloc), then by what they
    // took.
    static Plan make_counted(const matrix::Matrix& matrix, std::span<const uint64_t> targets,
                             std::span<const Control> controls, uint32_t region_bits, ledger::Reserved& count);
    void apply(Float* region, bool parallel) const;
    bool is_diagonal() const { return std::holds_alternative<DiagonalPlan<Float>>(variant); }

    // What the plan's own arrays take from the C library (as the ledger counts such blocks).
    uint64_t array_bytes() const;
    // The most array_bytes can be for a gate with `qubits` targets and controls: what a caller
    // that keeps plans counts before it makes one.
    static uint64_t array_bytes_at_most(uint64_t qubits);
};

// The one sweep driver: calls body(start, end) so that every group index of [0, count) is
// processed once. Runs on the calling thread unless `parallel`, count >= 2*SWEEP_CHUNK and the
// current pool has more than one worker; then work items of SWEEP_CHUNK indices go to the pool.
template <class Body>
void for_ranges(uint64_t count, bool parallel, const Body& body) {
    if (!parallel || count < 2 * SWEEP_CHUNK || parallel::current_num_threads() == 1) {
        body(uint64_t{0}, count);
        return;
    }
    const uint64_t items = (count + SWEEP_CHUNK - 1) / SWEEP_CHUNK;
    parallel::for_ranges(items, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t item = begin; item < end; ++item) {
            const uint64_t start = item * SWEEP_CHUNK;
            const uint64_t stop = start + SWEEP_CHUNK < count ? start + SWEEP_CHUNK : count;
            body(start, stop);
        }
    });
}

}  // namespace kernels
