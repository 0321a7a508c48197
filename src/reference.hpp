// Scalar gate application on a small dense state, used to turn a gate with modifiers into
// the matrix of its bare expansion. Simple and exact in its operation order, not fast.
#pragma once

#include <cstdint>
#include <span>

#include "matrix.hpp"

namespace reference {

// Applies `gate` (side 2^L) to the L distinct `qubits` of `state` (2^m amplitudes, bit q of
// an index standing for qubit q, every qubit below m). For each index b with the gate's bits
// clear, in increasing order, row r of the result is the sum over columns a = 0, 1, ... of
// gate(r, a) * state[b + s(a)], started from 0 and accumulated left to right, each complex
// product rounded without fused multiply-add; s(a) places bit j of a at bit qubits[j].
void apply(std::span<matrix::Complex> state, const matrix::Matrix& gate,
           std::span<const uint64_t> qubits);

}  // namespace reference
