// From circuit gates to statevector operations, and the gate driver that applies them.
#pragma once

#include <cstdint>
#include <span>

#include "circuit.hpp"
#include "fusion.hpp"
#include "simulator/records.hpp"

namespace state {
template <class Float>
struct StateVector;
}

namespace simulator {

// The operation of one gate instruction. Controlled kinds split into their controls (each
// required to be |1>, listed first in `qubits`) and the base gate's matrix on the remaining
// qubits; every other kind puts all of `qubits` as targets under the gate's full matrix.
fusion::Op gate_op(const circuit::Gate& gate, std::span<const uint64_t> qubits);

// The gate driver: applies `ops` in program order. With options.region_bits set and at least
// four regions in the state it runs cache-blocked (the qubit map is then left permuted; every
// reader goes through it); otherwise it fuses the list and sweeps the whole state once per
// fused op. Adds to stats.gates (ops.size()), stats.fused_ops, stats.passes and
// stats.gate_seconds; never resets them. Instantiated for float and double.
template <class Float>
void apply_ops(state::StateVector<Float>& state, std::span<const fusion::Op> ops,
               const Options& options, Stats& stats);

}  // namespace simulator
