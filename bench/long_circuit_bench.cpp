// Long circuits on few qubits through the statevector run driver, where the work and memory that
// grow with the number of gates (reading the gates, fusing them, building plans, cache-blocking
// passes) matter more than the sweeps over a small state:
//   layers16   random layers (a random rotation on every qubit, then CZ on alternating pairs) on
//              16 qubits, unblocked, 100 shots sampled from the final state;
//   layers20   the same on 20 qubits, cache-blocked;
//   measured16 the layers of layers16 with one qubit measured after each, run shot by shot (one
//              stretch of prepared plans per measurement), 20 shots;
//   repeated16 a layer of RX on every other qubit and CX on the pairs, repeated to 10^6 gates on
//              16 qubits (fusion folds it into a few ops), 100 shots.
// For each: the wall time of the run, its gate seconds, and how far the process's resident
// memory rose above what it held with the circuit built (peak minus start, from
// /proc/self/status after resetting the peak). The state of 16 qubits takes 2 MiB and that of 20
// qubits 8 MiB; beside it the run should hold much less than its circuit does (~130 bytes a
// gate): at most ~20 bytes a gate of its own lists, plus, shot by shot, the plans it keeps from
// one shot to the next (measured16: ~12 KiB for each of its ~4500 fused ops). Time should grow
// with the gates, not with their square: a profile of layers16 and layers20 should show the
// kernels' sweeps first, not fusion or the driver's scans; and the gate seconds should stay
// within 10 % of the wall.
//
// Usage: long_circuit_bench [case ...]   (default: every case; layer count per case fixed)
#include <malloc.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "base/records.hpp"
#include "circuit.hpp"
#include "simulator/run.hpp"

namespace {

using circuit::Gate;
using circuit::GateKind;

circuit::Circuit random_layers(uint64_t n, int layers, bool measure_each, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> angle(-M_PI, M_PI);
    circuit::Circuit c;
    c.num_qubits = n;
    c.num_clbits = n;
    for (int layer = 0; layer < layers; ++layer) {
        for (uint64_t q = 0; q < n; ++q) c.push(Gate::u(angle(rng), angle(rng), angle(rng)), {q});
        for (uint64_t q = layer % 2; q + 1 < n; q += 2) c.push(Gate::simple(GateKind::CZ), {q, q + 1});
        if (measure_each) c.measure(layer % n, layer % n);
    }
    for (uint64_t q = 0; q < n; ++q) c.measure(q, q);
    return c;
}

circuit::Circuit repeated_layer(uint64_t n, uint64_t gates) {
    circuit::Circuit c;
    c.num_qubits = n;
    c.num_clbits = n;
    for (uint64_t k = 0; k < gates; k += 2) {
        const uint64_t q = k % n;
        c.push(Gate::with_angle(GateKind::RX, 0.001 * static_cast<double>(k % 97)), {q});
        c.push(Gate::simple(GateKind::CX), {q, (q + 1) % n});
    }
    for (uint64_t q = 0; q < n; ++q) c.measure(q, q);
    return c;
}

// A field of /proc/self/status in bytes.
uint64_t status_bytes(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string key;
    while (f >> key) {
        uint64_t kib = 0;
        if (key == field && f >> kib) return kib << 10;
        std::getline(f, key);
    }
    return 0;
}

void reset_peak() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

void figure(const char* name, const circuit::Circuit& c, uint64_t shots) {
    simulator::Options options;
    options.seed = 2026;
    options.backend = simulator::Backend::Statevector;
    uint64_t gates = 0;
    for (const auto& inst : c.instructions) gates += std::holds_alternative<circuit::Instruction::Gate>(inst.step);
    // Memory the C library keeps from building the circuit would hide the run's own growth.
    malloc_trim(0);
    reset_peak();
    const uint64_t start_rss = status_bytes("VmRSS:");
    const double start = simulator::monotonic_seconds();
    auto out = simulator::run<float>(c, shots, options);
    const double wall = simulator::monotonic_seconds() - start;
    const uint64_t peak = status_bytes("VmHWM:");
    if (!std::holds_alternative<simulator::RunResult>(out)) {
        std::fprintf(stderr, "%s failed: %s\n", name, std::get<simulator::RunError>(out).text().c_str());
        std::exit(1);
    }
    const auto& r = std::get<simulator::RunResult>(out);
    const double growth = peak > start_rss ? static_cast<double>(peak - start_rss) : 0.0;
    std::printf("%-11s %2" PRIu64 "q %8" PRIu64 " gates %4" PRIu64 " shots  wall %8.3f s  gates %8.3f s"
                "  %6.3g gates/s  fused %8" PRIu64 "  passes %8" PRIu64 "  peak rise %8.1f MiB (%.1f B/gate)\n",
                name, c.num_qubits, gates, shots, wall, r.stats.gate_seconds,
                static_cast<double>(r.stats.gates) / wall, r.stats.fused_ops, r.stats.passes,
                growth / (1 << 20), growth / static_cast<double>(gates));
}

void run_case(const std::string& name) {
    if (name == "layers16") return figure("layers16", random_layers(16, 1000, false, 1), 100);
    if (name == "layers20") return figure("layers20", random_layers(20, 1000, false, 2), 100);
    if (name == "measured16") return figure("measured16", random_layers(16, 1000, true, 3), 20);
    if (name == "repeated16") return figure("repeated16", repeated_layer(16, 1000000), 100);
    std::fprintf(stderr, "unknown case %s\n", name.c_str());
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) run_case(argv[i]);
    } else {
        for (const char* name : {"layers16", "layers20", "measured16", "repeated16"}) run_case(name);
    }
    return 0;
}
