/*
 * Turns a list of circuit ops into sweeps over a state, either fused and applied in one go
 * (apply_ops) or built once as plans and replayed (prepare_ops, then apply_prepared). prepare_ops
 * gives up on anything it cannot plan, so its caller falls back to apply_ops with the same
 * amplitudes. Plans resolve logical qubits through the state's qubit map when they are made, so
 * they hold only while that map stays as it was.
 */
#include "statevector/ops.hpp"

#include <algorithm>

#include "statevector/blocking.hpp"
#include "error.hpp"
#include "statevector/state.hpp"

namespace statevector {

using simulator::monotonic_seconds;
namespace {

template <class Float>
bool runs_blocked(const state::StateVector<Float>& state, const Options& options) {
    // Blocked only when a region size is given and the state has at least two more region bits
    // than that: with region_bits 10, a state whose region_bits() is 12 runs blocked and one at 11
    // does not.
    return options.region_bits && *options.region_bits + 1 < state.region_bits();
}

}  // namespace

template <class Float>
uint64_t PreparedOps<Float>::bytes() const {
    // Counts the vector's capacity, not its size, since capacity is what is allocated.
    return plan_arrays.bytes() + ledger::block_bytes(plans.capacity() * sizeof(kernels::Plan<Float>));
}

template <class Float>
std::optional<PreparedOps<Float>> prepare_ops(const state::StateVector<Float>& state, const fusion::OpList& ops,
                                              const Options& options, uint64_t most_bytes) {
    if (runs_blocked(state, options)) return std::nullopt;
    PreparedOps<Float> prepared;
    prepared.gates = ops.ops;
    // Once false it stays false; fuse_each still visits the remaining ops, so each call returns at
    // once.
    bool usable = true;
    std::vector<uint64_t> targets;
    std::vector<kernels::Control> controls;
    const uint64_t n = state.num_qubits();
    // A max_fused_qubits of 0 is raised to 1, so ops are still fused one at a time.
    fusion::fuse_each(ops, std::max<uint64_t>(options.max_fused_qubits, 1), [&](const fusion::Op& op) {
        // apply_ops itself reports qubits out of range, and treats ops without targets apart.
        if (!usable || op.targets.empty()) {
            usable = false;
            return;
        }
        targets.clear();
        controls.clear();
        for (uint64_t t : op.targets) {
            if (t >= n) {
                usable = false;
                return;
            }
            // Stored as physical positions from the current qubit map; this is what ties the plans
            // to that map.
            targets.push_back(state.qubit_map[t]);
        }
        for (const auto& [q, value] : op.controls) {
            if (q >= n) {
                usable = false;
                return;
            }
            controls.emplace_back(state.qubit_map[q], value);
        }
        // Checked with the most an op of this width can take, before the plan is made, so the kept
        // plans never pass most_bytes.
        if (prepared.bytes() + kernels::Plan<Float>::array_bytes_at_most(op.width()) > most_bytes) {
            usable = false;
            return;
        }
        prepared.plans.push_back(kernels::Plan<Float>::make_counted(op.matrix, targets, controls,
                                                                    state.region_bits(), prepared.plan_arrays));
    });
    if (!usable) return std::nullopt;
    return prepared;
}

template <class Float>
void apply_prepared(state::StateVector<Float>& state, const PreparedOps<Float>& prepared,
                    Stats& stats) {
    const double start = monotonic_seconds();
    for (const kernels::Plan<Float>& plan : prepared.plans) plan.apply(state.data(), true);
    // Each plan is one full sweep, so passes grows by the same count as fused_ops; gates counts
    // the ops before fusion.
    stats.fused_ops += prepared.plans.size();
    stats.passes += prepared.plans.size();
    stats.gates += prepared.gates;
    stats.gate_seconds += monotonic_seconds() - start;
}

template <class Float>
void apply_ops(state::StateVector<Float>& state, const fusion::OpList& ops, const Options& options,
               Stats& stats) {
    const double start = monotonic_seconds();
    const uint64_t max_width = std::max<uint64_t>(options.max_fused_qubits, 1);
    if (runs_blocked(state, options)) {
        blocking::Counters counters;
        blocking::apply_blocked(state, ops, *options.region_bits, max_width, counters);
        stats.fused_ops += counters.region_ops;
        // The cache-blocked path also counts its qubit-swap sweeps as passes.
        stats.passes += counters.passes + counters.swap_passes;
    } else {
        uint64_t fused = 0;
        fusion::fuse_each(ops, max_width, [&](const fusion::Op& op) {
            // Each fused op is made and applied in turn, so no list of plans is kept.
            state.apply(op.matrix, op.targets, op.controls);
            ++fused;
        });
        stats.fused_ops += fused;
        stats.passes += fused;
    }
    stats.gates += ops.ops;
    stats.gate_seconds += monotonic_seconds() - start;
}

// The templates are defined only here, so every type used elsewhere is instantiated explicitly.
template struct PreparedOps<float>;
template struct PreparedOps<double>;
template std::optional<PreparedOps<float>> prepare_ops<float>(const state::StateVector<float>&,
                                                              const fusion::OpList&, const Options&, uint64_t);
template std::optional<PreparedOps<double>> prepare_ops<double>(const state::StateVector<double>&,
                                                                const fusion::OpList&, const Options&, uint64_t);
template void apply_prepared<float>(state::StateVector<float>&, const PreparedOps<float>&, Stats&);
template void apply_prepared<double>(state::StateVector<double>&, const PreparedOps<double>&,
                                     Stats&);
template void apply_ops<float>(state::StateVector<float>&, const fusion::OpList&, const Options&, Stats&);
template void apply_ops<double>(state::StateVector<double>&, const fusion::OpList&, const Options&, Stats&);

}  // namespace statevector
