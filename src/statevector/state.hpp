// The state of the statevector method: the amplitudes of n qubits (n <= 55) in single or double
// precision, in the block format of kernels.hpp, plus the map from logical qubits to physical
// bit positions. Callers name logical qubits; only swap_physical, plans and kernels take
// physical positions. Logical index i corresponds to the physical index
// sum over q of ((i >> q) & 1) << qubit_map[q].
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "ledger.hpp"
#include "statevector/kernels.hpp"
#include "matrix.hpp"
#include "statevector/memory.hpp"

namespace state {

inline constexpr uint64_t MAX_QUBITS = 55;

template <class Float>
struct StateVector {
    static constexpr unsigned LANES = kernels::LANES<Float>;
    static constexpr unsigned LANE_BITS = kernels::LANE_BITS<Float>;

    std::vector<uint64_t> qubit_map;  // logical qubit -> physical position, a permutation
    memory::Buffer<Float> buffer;     // 2 * max(2^n, LANES) scalars; lanes past 2^n stay zero

    // |0...0> with the identity map, or the operating system's error code when the memory
    // mapping is refused (nothing stays mapped then). More than 55 qubits is the internal error
    // "too many qubits", raised before any memory is requested. The mapping is counted in the
    // ledger before it is touched: `counted` is what the caller has counted for it already (see
    // mapped_bytes), and a refusal of the rest throws std::bad_alloc.
    static std::variant<StateVector, int> zero(uint64_t num_qubits, ledger::Reserved counted = {});

    // The bytes the mapping of a state of `num_qubits` (at most 55) qubits takes.
    static uint64_t mapped_bytes(uint64_t num_qubits);

    uint64_t num_qubits() const { return qubit_map.size(); }
    uint64_t len() const { return uint64_t{1} << num_qubits(); }  // basis states
    uint64_t num_blocks() const { return buffer.len / (2 * LANES); }
    // log2 of the block count: the region_bits of the whole state seen as one region.
    uint32_t region_bits() const { return static_cast<uint32_t>(std::countr_zero(num_blocks())); }
    Float* data() { return buffer.ptr; }
    const Float* data() const { return buffer.ptr; }

    // Exchanges physical positions pair by pair (block bits only: LANE_BITS <= position < n,
    // each named at most once); the logical state is unchanged and qubit_map follows. All pairs
    // are checked before any block moves.
    void swap_physical(std::span<const std::pair<uint64_t, uint64_t>> pairs);

    // Applies `matrix` (bit j of its index belongs to targets[j]) to logical `targets` where the
    // logical `controls` hold. With no targets, a 1x1 matrix other than exactly 1 is a phase
    // applied wherever the controls hold; [[1]] leaves the state untouched.
    void apply(const matrix::Matrix& matrix, std::span<const uint64_t> targets,
               std::span<const kernels::Control> controls);

    // The amplitude at a logical basis index (assertion "index < self.len()").
    matrix::Complex amplitude(uint64_t index) const;

    // The 2^n amplitudes in logical index order, computed in parallel.
    std::vector<matrix::Complex> to_vec() const
        requires std::same_as<Float, double>;
    // to_vec into a caller's buffer of len() entries.
    void copy_to(matrix::Complex* out) const
        requires std::same_as<Float, double>;
    // copy_to that gives the state's memory back as it goes, so that the state and `out` together
    // touch about one state's bytes: the amplitudes move in windows of whole pages of both sides,
    // each window counted in `out_count` before its pages of `out` are written, and the state's
    // pages it read discarded once it is copied. The state holds no memory afterwards. A window
    // the ledger refuses throws std::bad_alloc, with the state partly discarded.
    void move_to(matrix::Complex* out, ledger::Reserved& out_count) &&
        requires std::same_as<Float, double>;
};

}  // namespace state
