// End-to-end figures of the stabilizer method, through the whole run call (reference trajectory,
// frames and counting), on the default pool:
//   (a) 500 qubits, 100 layers (H or S on 250 random qubits, then CX on 125 random disjoint
//       pairs), 16 qubits measured at the end, 10^6 shots. Target: 0.2 s or less on 8 cores,
//       half the time of a single-threaded Pauli-frame sampler on the same circuit.
//   (b) a 100-qubit GHZ state, every qubit measured, 10^6 shots.
//   (c) 5,000 qubits, 20 such layers with 200 random mid-circuit measurements, 10^4 shots.
// Each line gives seconds (best of the repeats), shot-gates per second, and where the time goes:
// the reference trajectory alone, the frames (gate time minus trajectory) and the counting.
//
// Usage: stabilizer_bench [repeats] [workers]   (default 3 repeats, the default pool)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <variant>

#include "base/records.hpp"
#include "parallel.hpp"
#include "simulator/run.hpp"
#include "stabilizer/run.hpp"
#include "threads.hpp"

namespace {

using circuit::Gate;
using circuit::GateKind;

circuit::Circuit layered(uint64_t n, unsigned layers, unsigned measured_mid, unsigned measured_end, uint64_t seed) {
    std::mt19937_64 rng(seed);
    circuit::Circuit c;
    c.num_qubits = n;
    c.num_clbits = measured_mid + measured_end;
    std::vector<uint64_t> qubits(n);
    std::iota(qubits.begin(), qubits.end(), 0);
    uint64_t clbit = 0;
    for (unsigned layer = 0; layer < layers; ++layer) {
        std::shuffle(qubits.begin(), qubits.end(), rng);
        for (uint64_t i = 0; i < n / 2; ++i) c.push(Gate::simple(rng() & 1 ? GateKind::H : GateKind::S), {qubits[i]});
        std::shuffle(qubits.begin(), qubits.end(), rng);
        for (uint64_t i = 0; i + 1 < n / 2; i += 2) c.push(Gate::simple(GateKind::CX), {qubits[i], qubits[i + 1]});
        for (unsigned m = 0; m < measured_mid / layers; ++m) c.measure(rng() % n, clbit++);
    }
    for (unsigned m = 0; m < measured_end; ++m) c.measure(m, clbit++);
    return c;
}

circuit::Circuit ghz(uint64_t n) {
    circuit::Circuit c;
    c.num_qubits = n;
    c.num_clbits = n;
    c.push(Gate::simple(GateKind::H), {0});
    for (uint64_t q = 0; q + 1 < n; ++q) c.push(Gate::simple(GateKind::CX), {q, q + 1});
    for (uint64_t q = 0; q < n; ++q) c.measure(q, q);
    return c;
}

void measure(const char* name, const circuit::Circuit& c, uint64_t shots, int repeats, double target) {
    simulator::Options options;
    options.seed = 7;
    options.backend = simulator::Backend::Stabilizer;
    double best = 1e300, best_gate = 0, best_count = 0;
    for (int r = 0; r < repeats; ++r) {
        const double start = simulator::monotonic_seconds();
        auto out = simulator::run<float>(c, shots, options);
        const double seconds = simulator::monotonic_seconds() - start;
        if (!std::holds_alternative<simulator::RunResult>(out)) {
            std::fprintf(stderr, "%s: %s\n", name, std::get<simulator::RunError>(out).text().c_str());
            std::exit(1);
        }
        const auto& stats = std::get<simulator::RunResult>(out).stats;
        if (seconds < best) best = seconds, best_gate = stats.gate_seconds, best_count = stats.measure_seconds;
    }
    double trajectory = 1e300;
    for (int r = 0; r < repeats; ++r) {
        simulator::RandomGenerator g = simulator::RandomGenerator::from_seed(7);
        const double start = simulator::monotonic_seconds();
        (void)stabilizer::reference_trajectory(c, g);
        trajectory = std::min(trajectory, simulator::monotonic_seconds() - start);
    }
    uint64_t gates = 0;
    for (const auto& inst : c.instructions) gates += std::holds_alternative<circuit::Instruction::Gate>(inst.step);
    std::printf("%-44s %8.4f s  %9.3g shot-gates/s  (trajectory %.4f, frames %.4f, counting %.4f)",
                name, best, double(shots) * double(gates) / best, trajectory, best_gate - trajectory, best_count);
    if (target > 0) std::printf("  target <= %.2f s", target);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::optional<threads::Placement> pool;
    if (argc > 2) pool = threads::Placement{threads::Placement::Kind::Count, uint64_t(std::max(1, std::atoi(argv[2])))};
    threads::run_with(pool, [&] {
        std::printf("workers: %zu\n", parallel::current_num_threads());
        measure("500 qubits, 100 layers, 16 measured, 1e6 shots", layered(500, 100, 0, 16, 1), 1000000, repeats, 0.2);
        measure("100-qubit GHZ, 1e6 shots", ghz(100), 1000000, repeats, 0);
        measure("5000 qubits, 20 layers, 200 mid-circuit, 1e4", layered(5000, 20, 200, 0, 2), 10000, repeats, 0);
    });
    return 0;
}
