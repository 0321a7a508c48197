// From circuit gates to statevector operations, and the gate driver that applies them.
#pragma once

#include <cstdint>
#include <span>

#include <optional>
#include <vector>

#include "circuit.hpp"
#include "statevector/fusion.hpp"
#include "statevector/kernels.hpp"
#include "base/records.hpp"

namespace state {
template <class Float>
struct StateVector;
}

namespace statevector {

using simulator::Options;
using simulator::Stats;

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

// The unblocked work of one apply_ops call, prepared once for a state whose qubit map will be
// the same when it runs: the plans of the fused ops, in order. A run that repeats the same call
// shot after shot (the per-shot mode on states too small for cache blocking) builds them once.
template <class Float>
struct PreparedOps {
    std::vector<kernels::Plan<Float>> plans;
    uint64_t gates = 0;  // length of the op list
};

// The plans apply_ops would build for `ops` on `state` as it is now, or nothing when the call
// would run cache-blocked or has a fused op without targets (those follow their own rules).
template <class Float>
std::optional<PreparedOps<Float>> prepare_ops(const state::StateVector<Float>& state,
                                              std::span<const fusion::Op> ops,
                                              const Options& options);

// The same amplitudes and statistics as apply_ops with the ops `prepared` was made from.
template <class Float>
void apply_prepared(state::StateVector<Float>& state, const PreparedOps<Float>& prepared,
                    Stats& stats);

}  // namespace statevector
