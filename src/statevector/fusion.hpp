// Gate operations of the statevector method and their greedy fusion.
//
// An Op is a matrix on its target qubits plus control qubits with required values, so a
// controlled gate reaches the kernels as its base gate and its control conditions. Fusion
// merges runs of operations into operations of at most `max_width` qubits, so that several
// small gates cost one pass over the state.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "matrix.hpp"

namespace fusion {

// A control: the qubit and the value it must hold (true: |1>, false: |0>). The same type as
// kernels::Control, so op controls pass to the state and the plans as they are.
using Control = std::pair<uint64_t, bool>;

// Qubit indices are logical; the gate driver maps them to physical positions.
struct Op {
    std::vector<uint64_t> targets;  // targets[j] is bit j of a row or column index of `matrix`
    std::vector<Control> controls;
    matrix::Matrix matrix;          // side 2^targets.size(), on the targets only

    // Targets in order, then the control qubits in order.
    std::vector<uint64_t> qubits() const;
    uint64_t width() const { return targets.size() + controls.size(); }
    // The operation as one matrix: control qubits first (low bits), then the targets.
    std::pair<std::vector<uint64_t>, matrix::Matrix> full() const;
    Op clone() const { return *this; }
};

// A width that never fits a fusion group: such an op is passed through unchanged.
inline constexpr uint64_t UNBOUNDED_WIDTH = std::numeric_limits<uint64_t>::max();

// Greedy fusion; the result applies, in its order, the same transformation as `ops`.
std::vector<Op> fuse(std::vector<Op> ops, uint64_t max_width);

// The same fusion, with widths[i] standing for the width of ops[i] wherever the algorithm
// compares a width (the cache-blocked driver marks ops that reach outside a region as
// UNBOUNDED_WIDTH so they stay alone). widths.size() must equal ops.size().
std::vector<Op> fuse_with_widths(std::vector<Op> ops, std::span<const uint64_t> widths,
                                 uint64_t max_width);

}  // namespace fusion
