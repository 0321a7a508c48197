// End-to-end figures of the MPS method, in one process:
//   (a) a 60-qubit ladder: 10 layers, each a random u on every qubit then CX 0-1, 1-2, ..., 58-59,
//       every qubit measured, 1,000 shots, under bond caps 64 and 256;
//   (b) a 100-qubit GHZ state sampled for 10^5 shots.
// Each line prints the wall time, the largest bond, the fidelity and the split between the
// gates and the sampling. Targets on this machine: the ladder at cap 64 in at most 2.0 s and at
// cap 256 in at most 60 s (half the time of a widely used MPS simulator on the same family).
//
// Usage: mps_bench [repeats] [only]   (repeats default 1, the best is printed; only: 64, 256 or
// ghz runs that line alone)
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <variant>

#include "base/records.hpp"
#include "circuit.hpp"
#include "mps/run.hpp"

namespace {

using circuit::Circuit;
using circuit::Gate;
using circuit::GateKind;

Circuit ladder(uint64_t n, uint64_t layers, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> angle(0.0, 6.283185307179586);
    Circuit c;
    c.num_qubits = n;
    c.num_clbits = n;
    for (uint64_t layer = 0; layer < layers; ++layer) {
        for (uint64_t q = 0; q < n; ++q) c.push(Gate::u(angle(rng), angle(rng), angle(rng)), {q});
        for (uint64_t q = 0; q + 1 < n; ++q) c.push(Gate::simple(GateKind::CX), {q, q + 1});
    }
    for (uint64_t q = 0; q < n; ++q) c.measure(q, q);
    return c;
}

Circuit ghz(uint64_t n) {
    Circuit c;
    c.num_qubits = n;
    c.num_clbits = n;
    c.push(Gate::simple(GateKind::H), {0});
    for (uint64_t q = 0; q + 1 < n; ++q) c.push(Gate::simple(GateKind::CX), {q, q + 1});
    for (uint64_t q = 0; q < n; ++q) c.measure(q, q);
    return c;
}

void measure(const char* name, const Circuit& c, uint64_t shots, uint64_t cap, double target,
             int repeats) {
    simulator::Options options;
    options.seed = 42;
    options.max_bond_dimension = cap;
    double best = 1e300;
    simulator::Stats stats;
    uint64_t outcomes = 0;
    for (int r = 0; r < repeats; ++r) {
        const double start = simulator::monotonic_seconds();
        auto out = mps::run(c, shots, options);
        const double seconds = simulator::monotonic_seconds() - start;
        if (auto* e = std::get_if<simulator::RunError>(&out)) {
            std::fprintf(stderr, "%s: %s\n", name, e->text().c_str());
            std::exit(1);
        }
        const auto& result = std::get<simulator::RunResult>(out);
        if (seconds < best) {
            best = seconds;
            stats = result.stats;
            outcomes = result.counts.size();
        }
    }
    std::printf("%-28s cap %4" PRIu64 "  %8.3f s", name, cap, best);
    if (target > 0) std::printf(" (target <= %.1f s%s)", target, best <= target ? "" : ", MISSED");
    std::printf("  largest bond %4" PRIu64 "  fidelity %.6f  gates %.3f s  sampling %.3f s  %" PRIu64
                " outcomes\n",
                stats.max_bond_dimension.value_or(0), stats.fidelity.value_or(0.0),
                stats.gate_seconds, stats.measure_seconds, outcomes);
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    const std::string only = argc > 2 ? argv[2] : "";
    const Circuit l = ladder(60, 10, 7);
    if (only.empty() || only == "64") measure("ladder 60q x 10, 1000 shots", l, 1000, 64, 2.0, repeats);
    if (only.empty() || only == "256") measure("ladder 60q x 10, 1000 shots", l, 1000, 256, 60.0, repeats);
    if (only.empty() || only == "ghz") measure("GHZ 100q, 100000 shots", ghz(100), 100000, 256, 0.0, repeats);
    return 0;
}
