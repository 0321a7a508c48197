// End-to-end figures of the statevector method, in one process:
//   (a) a 28-qubit random circuit of 20 layers (a random rotation on every qubit, then CZ on
//       neighbouring pairs with alternating offset), single and double precision;
//   (b) a 26-qubit QFT, single and double precision;
//   (c) 10^6 shots sampled and counted from a 24-qubit state;
//   (d) the random circuit of (a), every qubit measured, as a whole run of 1000 shots through the
//       run driver in single precision: its wall time next to its gate seconds. The rest (state
//       mapping and first touch, the memory count, sampling and counting) should cost at most 10 %
//       of the gates: ratio at most 1.1.
// Each gate figure is printed next to the time of one streaming read+write of the same state on
// the same threads, the memory-bound limit of one pass over it. Two ratios follow:
//   per pass   = seconds / (passes x stream): how far a pass is from a plain copy; with fused
//                four-qubit dense ops a pass is bound by their arithmetic, not by memory;
//   per op     = seconds / (fused ops x stream): what one fused op costs inside a region pass.
// Targets: per op at most 2.0 (the four-qubit dense kernel alone costs about 2 streams, see
// kernels_bench), and passes at most about one per two layers of the random circuit. The 28-qubit
// random circuit on 8 threads: at most 8 s in single and 16 s in double precision.
// `cpu/threads` is the process CPU time of the gates over the worker count: what the wall time
// would be if no other process took cores away (other load inflates the wall figure, not this).
//
// Usage: run_bench [qubits_a] [qubits_b] [qubits_c]   (defaults 28 26 24)
#include <immintrin.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <variant>

#include "circuit.hpp"
#include "parallel.hpp"
#include "statevector/ops.hpp"
#include "base/records.hpp"
#include "simulator/run.hpp"
#include "statevector/state.hpp"

namespace {

using circuit::Gate;
using circuit::GateKind;

template <class Float>
state::StateVector<Float> zero_state(uint64_t n) {
    auto made = state::StateVector<Float>::zero(n);
    if (std::holds_alternative<int>(made)) {
        std::fprintf(stderr, "cannot map a %" PRIu64 "-qubit state (errno %d)\n", n, std::get<int>(made));
        std::exit(1);
    }
    return std::move(std::get<state::StateVector<Float>>(made));
}

// One read and one write of every byte of the buffer, on the current pool: the least a pass
// over the state can cost.
template <class Float>
double stream_seconds(state::StateVector<Float>& s) {
    volatile float one_source = 1.0f;
    const __m256 one = _mm256_set1_ps(one_source);
    float* data = reinterpret_cast<float*>(s.data());
    const std::size_t vectors = s.buffer.len * sizeof(Float) / 32;
    double best = INFINITY;
    for (int rep = 0; rep < 3; ++rep) {
        const double start = simulator::monotonic_seconds();
        parallel::for_ranges(vectors, 1 << 14, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i)
                _mm256_store_ps(data + 8 * i, _mm256_mul_ps(_mm256_load_ps(data + 8 * i), one));
        });
        best = std::min(best, simulator::monotonic_seconds() - start);
    }
    return best;
}

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

circuit::Circuit random_layers(uint64_t n, int layers, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> angle(-M_PI, M_PI);
    circuit::Circuit c;
    c.num_qubits = n;
    for (int layer = 0; layer < layers; ++layer) {
        for (uint64_t q = 0; q < n; ++q) c.push(Gate::u(angle(rng), angle(rng), angle(rng)), {q});
        for (uint64_t q = layer % 2; q + 1 < n; q += 2) c.push(Gate::simple(GateKind::CZ), {q, q + 1});
    }
    return c;
}

circuit::Circuit qft(uint64_t n) {
    circuit::Circuit c;
    c.num_qubits = n;
    for (uint64_t t = n; t-- > 0;) {
        c.push(Gate::simple(GateKind::H), {t});
        for (uint64_t k = t; k-- > 0;)
            c.push(Gate::with_angle(GateKind::CP, M_PI / std::ldexp(1.0, static_cast<int>(t - k))), {k, t});
    }
    for (uint64_t q = 0; q < n / 2; ++q) c.push(Gate::simple(GateKind::SWAP), {q, n - 1 - q});
    return c;
}

template <class Float>
void gates_figure(const char* name, const circuit::Circuit& c) {
    auto s = zero_state<Float>(c.num_qubits);
    const double stream = stream_seconds(s);
    auto fresh = zero_state<Float>(c.num_qubits);
    s = std::move(fresh);
    // The gates are read from the circuit as a run reads them.
    const fusion::OpList ops = fusion::OpList::instructions(c, 0, c.instructions.size());
    simulator::Stats stats;
    const double cpu0 = process_cpu_seconds();
    statevector::apply_ops(s, ops, simulator::Options{}, stats);
    const double cpu = process_cpu_seconds() - cpu0;
    const char* precision = sizeof(Float) == 8 ? "double" : "single";
    const double amplitude_gates = static_cast<double>(stats.gates) * std::ldexp(1.0, static_cast<int>(c.num_qubits));
    std::printf("%-24s %-6s %8.3f s  %7.3g gates/s (%.3g amplitude-gates/s)  %3" PRIu64 " passes  %4" PRIu64
                " fused ops  stream %.3f s  per pass %.2f  per op %.2f  cpu/threads %.3f s\n",
                name, precision, stats.gate_seconds, stats.gates / stats.gate_seconds,
                amplitude_gates / stats.gate_seconds, stats.passes,
                stats.fused_ops, stream, stats.gate_seconds / (stream * stats.passes),
                stats.gate_seconds / (stream * stats.fused_ops),
                cpu / static_cast<double>(parallel::current_num_threads()));
}

// The random circuit of `layers` layers on n qubits, every qubit measured at the end.
circuit::Circuit measured_layers(uint64_t n, uint64_t layers, uint64_t seed) {
    circuit::Circuit c = random_layers(n, layers, seed);
    for (uint64_t q = 0; q < n; ++q) c.measure(q, q);
    c.num_clbits = n;
    return c;
}

// A seeded state-vector run of `c`; the benchmark ends when it fails.
template <class Float>
simulator::RunResult run_or_exit(const circuit::Circuit& c, uint64_t shots, const char* what) {
    simulator::Options options;
    options.seed = 2026;
    options.backend = simulator::Backend::Statevector;
    auto out = simulator::run<Float>(c, shots, options);
    if (!std::holds_alternative<simulator::RunResult>(out)) {
        std::fprintf(stderr, "%s run failed: %s\n", what, std::get<simulator::RunError>(out).text().c_str());
        std::exit(1);
    }
    return std::get<simulator::RunResult>(std::move(out));
}

void sampling_figure(uint64_t n) {
    const circuit::Circuit c = measured_layers(n, 3, 7);
    const uint64_t shots = 1000000;
    const simulator::RunResult r = run_or_exit<double>(c, shots, "sampling");
    auto s = zero_state<double>(n);
    const double stream = stream_seconds(s);
    std::printf("sample %" PRIu64 " shots, %" PRIu64 " qubits  double %8.3f s  %10.3g shots/s  %zu outcomes"
                "  (gates %.3f s)  stream %.3f s\n",
                shots, n, r.stats.measure_seconds, shots / r.stats.measure_seconds, r.counts.size(),
                r.stats.gate_seconds, stream);
}

void whole_run_figure(uint64_t n) {
    const circuit::Circuit c = measured_layers(n, 20, 1);
    const double start = simulator::monotonic_seconds();
    const simulator::RunResult r = run_or_exit<float>(c, 1000, "whole");
    const double wall = simulator::monotonic_seconds() - start;
    std::printf("run %" PRIu64 "q random, 20 layers, 1000 shots  single %8.3f s  gates %.3f s  measure %.3f s"
                "  ratio %.2f (goal <= 1.1)\n",
                n, wall, r.stats.gate_seconds, r.stats.measure_seconds, wall / r.stats.gate_seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t a = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 28;
    const uint64_t b = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 26;
    const uint64_t c = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 24;
    std::printf("threads %zu\n", parallel::current_num_threads());
    const circuit::Circuit layers = random_layers(a, 20, 1);
    const std::string layers_name = std::to_string(a) + "q random, 20 layers";
    gates_figure<float>(layers_name.c_str(), layers);
    gates_figure<double>(layers_name.c_str(), layers);
    const circuit::Circuit fourier = qft(b);
    const std::string qft_name = std::to_string(b) + "q QFT";
    gates_figure<float>(qft_name.c_str(), fourier);
    gates_figure<double>(qft_name.c_str(), fourier);
    sampling_figure(c);
    whole_run_figure(a);
    return 0;
}
