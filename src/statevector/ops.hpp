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
#include "ledger.hpp"

namespace state {
template <class Float>
struct StateVector;
}

namespace statevector {

using simulator::Options;
using simulator::Stats;

// The operation of one gate instruction (see fusion.hpp).
using fusion::gate_op;

// The gate driver: applies the ops of `ops` in program order. With options.region_bits set and
// at least four regions in the state it runs cache-blocked (the qubit map is then left permuted;
// every reader goes through it); otherwise it fuses the list and sweeps the whole state once per
// fused op, each fused op made as it is applied. Adds to stats.gates (the number of ops),
// stats.fused_ops, stats.passes and stats.gate_seconds; never resets them. Instantiated for float
// and double.
template <class Float>
void apply_ops(state::StateVector<Float>& state, const fusion::OpList& ops, const Options& options,
               Stats& stats);

// The unblocked work of one apply_ops call, prepared once for a state whose qubit map will be
// the same when it runs: the plans of the fused ops, in order. A run that repeats the same call
// shot after shot (the per-shot mode on states too small for cache blocking) builds them once.
template <class Float>
struct PreparedOps {
    ledger::Vector<kernels::Plan<Float>> plans;
    ledger::Reserved plan_arrays;  // the plans' own arrays
    uint64_t gates = 0;            // ops in the list

    // What the plans hold in all.
    uint64_t bytes() const;
};

// The plans apply_ops would build for `ops` on `state` as it is now, or nothing when the call
// would run cache-blocked, has a fused op without targets (those follow their own rules) or a
// qubit beyond the state, or when the plans would hold more than `most_bytes`. The plans are
// counted in the ledger as they are made; a refusal throws std::bad_alloc.
template <class Float>
std::optional<PreparedOps<Float>> prepare_ops(const state::StateVector<Float>& state, const fusion::OpList& ops,
                                              const Options& options, uint64_t most_bytes = UINT64_MAX);

// The same amplitudes and statistics as apply_ops with the ops `prepared` was made from.
template <class Float>
void apply_prepared(state::StateVector<Float>& state, const PreparedOps<Float>& prepared,
                    Stats& stats);

}  // namespace statevector
