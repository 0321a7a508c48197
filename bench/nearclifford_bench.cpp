// End-to-end figures of the near-Clifford method, in one process:
//   (a) 26 qubits, 60 random Clifford layers with 8 T gates, measure_all, 10^4 shots, on the
//       near-Clifford method and on the statevector method (double precision): the ratio of the
//       two times. Target: at most 0.05.
//   (b) 1,000 qubits, Clifford layers with 10 T gates, measure_all, 10^4 shots. Target: under 1 s.
//   (c) 200 qubits, Clifford layers with 20 T gates, measure_all, 10^5 shots.
// Each line prints seconds (gates and measurement parts) and the peak of active qubits.
//
// Usage: nearclifford_bench [skip_statevector]   (any argument skips the statevector run of (a))
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <variant>

#include "base/records.hpp"
#include "circuit.hpp"
#include "parallel.hpp"
#include "simulator/run.hpp"

namespace {

using circuit::Gate;
using circuit::GateKind;

// `layers` layers of a random one-qubit Clifford on every qubit and CX on random disjoint
// pairs; `t_gates` T gates, each after a random layer on a random qubit; then every qubit
// measured into its own bit.
circuit::Circuit clifford_t(uint64_t n, int layers, int t_gates, uint64_t seed) {
    std::mt19937_64 rng(seed);
    const GateKind one_qubit[] = {GateKind::H, GateKind::S, GateKind::Sdg, GateKind::X, GateKind::SX, GateKind::I};
    std::vector<int> t_after(layers, 0);
    for (int i = 0; i < t_gates; ++i) t_after[rng() % layers]++;
    circuit::Circuit c;
    c.num_qubits = n;
    c.num_clbits = n;
    std::vector<uint64_t> order(n);
    for (uint64_t q = 0; q < n; ++q) order[q] = q;
    for (int layer = 0; layer < layers; ++layer) {
        for (uint64_t q = 0; q < n; ++q) c.push(Gate::simple(one_qubit[rng() % 6]), {q});
        std::shuffle(order.begin(), order.end(), rng);
        for (uint64_t i = 0; i + 1 < n; i += 2) c.push(Gate::simple(GateKind::CX), {order[i], order[i + 1]});
        for (int i = 0; i < t_after[layer]; ++i) c.push(Gate::simple(GateKind::T), {rng() % n});
    }
    for (uint64_t q = 0; q < n; ++q) c.measure(q, q);
    return c;
}

double timed_run(const char* name, const circuit::Circuit& c, uint64_t shots, simulator::Backend backend) {
    simulator::Options options;
    options.seed = 2026;
    options.backend = backend;
    const double start = simulator::monotonic_seconds();
    auto out = simulator::run<double>(c, shots, options);
    const double seconds = simulator::monotonic_seconds() - start;
    if (auto* e = std::get_if<simulator::RunError>(&out)) {
        std::fprintf(stderr, "%s failed: %s\n", name, e->text().c_str());
        std::exit(1);
    }
    const auto& r = std::get<simulator::RunResult>(out);
    std::printf("%-34s %9.3f s  (gates %.3f s, measure %.3f s)  peak active %s  outcomes %zu\n", name, seconds,
                r.stats.gate_seconds, r.stats.measure_seconds,
                r.stats.peak_active_qubits ? std::to_string(*r.stats.peak_active_qubits).c_str() : "-",
                r.counts.size());
    return seconds;
}

}  // namespace

int main(int argc, char**) {
    const bool skip_statevector = argc > 1;
    std::printf("threads %zu\n", parallel::current_num_threads());
    const circuit::Circuit a = clifford_t(26, 60, 8, 1);
    const double nc = timed_run("(a) 26 qubits near-Clifford", a, 10000, simulator::Backend::NearClifford);
    if (!skip_statevector) {
        const double sv = timed_run("(a) 26 qubits statevector", a, 10000, simulator::Backend::Statevector);
        std::printf("(a) ratio near-Clifford / statevector %.4f   target <= 0.05\n", nc / sv);
    }
    const double b = timed_run("(b) 1000 qubits, 10 T, 1e4 shots", clifford_t(1000, 20, 10, 2), 10000,
                               simulator::Backend::NearClifford);
    std::printf("(b) %.3f s   target < 1 s\n", b);
    timed_run("(c) 200 qubits, 20 T, 1e5 shots", clifford_t(200, 20, 20, 3), 100000, simulator::Backend::NearClifford);
    return 0;
}
