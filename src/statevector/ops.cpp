#include "statevector/ops.hpp"

#include <algorithm>

#include "statevector/blocking.hpp"
#include "error.hpp"
#include "statevector/state.hpp"

namespace statevector {

using simulator::monotonic_seconds;
namespace {

using circuit::GateKind;

// The base kind and number of leading controls of a controlled kind.
struct ControlledForm {
    unsigned controls;
    GateKind base;
};

std::optional<ControlledForm> controlled_form(GateKind kind) {
    switch (kind) {
        case GateKind::CX: return ControlledForm{1, GateKind::X};
        case GateKind::CY: return ControlledForm{1, GateKind::Y};
        case GateKind::CZ: return ControlledForm{1, GateKind::Z};
        case GateKind::CH: return ControlledForm{1, GateKind::H};
        case GateKind::CP: return ControlledForm{1, GateKind::P};
        case GateKind::CRX: return ControlledForm{1, GateKind::RX};
        case GateKind::CRY: return ControlledForm{1, GateKind::RY};
        case GateKind::CRZ: return ControlledForm{1, GateKind::RZ};
        case GateKind::CSWAP: return ControlledForm{1, GateKind::SWAP};
        case GateKind::CCX: return ControlledForm{2, GateKind::X};
        default: return std::nullopt;
    }
}

}  // namespace

fusion::Op gate_op(const circuit::Gate& gate, std::span<const uint64_t> qubits) {
    const std::optional<ControlledForm> form = controlled_form(gate.kind);
    if (!form) return fusion::Op{{qubits.begin(), qubits.end()}, {}, gate.matrix()};
    error::check(qubits.size() >= form->controls, "qubits.len() >= controls");
    circuit::Gate base = gate;  // keeps the angle
    base.kind = form->base;
    fusion::Op op;
    for (unsigned k = 0; k < form->controls; ++k) op.controls.emplace_back(qubits[k], true);
    op.targets.assign(qubits.begin() + form->controls, qubits.end());
    op.matrix = base.matrix();
    return op;
}

namespace {

template <class Float>
bool runs_blocked(const state::StateVector<Float>& state, const Options& options) {
    return options.region_bits && *options.region_bits + 1 < state.region_bits();
}

}  // namespace

template <class Float>
std::optional<PreparedOps<Float>> prepare_ops(const state::StateVector<Float>& state,
                                              std::span<const fusion::Op> ops,
                                              const Options& options) {
    if (runs_blocked(state, options)) return std::nullopt;
    const std::vector<fusion::Op> fused = fusion::fuse(
        std::vector<fusion::Op>(ops.begin(), ops.end()), std::max<uint64_t>(options.max_fused_qubits, 1));
    PreparedOps<Float> prepared;
    prepared.gates = ops.size();
    prepared.plans.reserve(fused.size());
    std::vector<uint64_t> targets;
    std::vector<kernels::Control> controls;
    const uint64_t n = state.num_qubits();
    for (const fusion::Op& op : fused) {
        // apply_ops itself reports qubits out of range, and treats ops without targets apart.
        if (op.targets.empty()) return std::nullopt;
        targets.clear();
        controls.clear();
        for (uint64_t t : op.targets) {
            if (t >= n) return std::nullopt;
            targets.push_back(state.qubit_map[t]);
        }
        for (const auto& [q, value] : op.controls) {
            if (q >= n) return std::nullopt;
            controls.emplace_back(state.qubit_map[q], value);
        }
        prepared.plans.push_back(
            kernels::Plan<Float>::make(op.matrix, targets, controls, state.region_bits()));
    }
    return prepared;
}

template <class Float>
void apply_prepared(state::StateVector<Float>& state, const PreparedOps<Float>& prepared,
                    Stats& stats) {
    const double start = monotonic_seconds();
    for (const kernels::Plan<Float>& plan : prepared.plans) plan.apply(state.data(), true);
    stats.fused_ops += prepared.plans.size();
    stats.passes += prepared.plans.size();
    stats.gates += prepared.gates;
    stats.gate_seconds += monotonic_seconds() - start;
}

template <class Float>
void apply_ops(state::StateVector<Float>& state, std::span<const fusion::Op> ops,
               const Options& options, Stats& stats) {
    const double start = monotonic_seconds();
    const uint64_t max_width = std::max<uint64_t>(options.max_fused_qubits, 1);
    if (runs_blocked(state, options)) {
        blocking::Counters counters;
        blocking::apply_blocked(state, ops, *options.region_bits, max_width, counters);
        stats.fused_ops += counters.region_ops;
        stats.passes += counters.passes + counters.swap_passes;
    } else {
        std::vector<fusion::Op> fused =
            fusion::fuse(std::vector<fusion::Op>(ops.begin(), ops.end()), max_width);
        for (const fusion::Op& op : fused) state.apply(op.matrix, op.targets, op.controls);
        stats.fused_ops += fused.size();
        stats.passes += fused.size();
    }
    stats.gates += ops.size();
    stats.gate_seconds += monotonic_seconds() - start;
}

template std::optional<PreparedOps<float>> prepare_ops<float>(const state::StateVector<float>&,
                                                              std::span<const fusion::Op>,
                                                              const Options&);
template std::optional<PreparedOps<double>> prepare_ops<double>(const state::StateVector<double>&,
                                                                std::span<const fusion::Op>,
                                                                const Options&);
template void apply_prepared<float>(state::StateVector<float>&, const PreparedOps<float>&, Stats&);
template void apply_prepared<double>(state::StateVector<double>&, const PreparedOps<double>&,
                                     Stats&);
template void apply_ops<float>(state::StateVector<float>&, std::span<const fusion::Op>,
                               const Options&, Stats&);
template void apply_ops<double>(state::StateVector<double>&, std::span<const fusion::Op>,
                                const Options&, Stats&);

}  // namespace statevector
