#include "simulator/rule.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>

#include "ledger.hpp"
#include "nearclifford/decompose.hpp"
#include "nearclifford/run.hpp"
#include "stabilizer/clifford.hpp"
#include "stabilizer/tableau.hpp"
#include "system.hpp"

namespace simulator {
namespace {

// 2^n in double precision; infinite from n = 1024 on.
double power_of_two(uint64_t n) {
    return std::ldexp(1.0, static_cast<int>(std::min<uint64_t>(n, 4096)));
}

uint64_t gate_instructions(const circuit::Circuit& circuit) {
    uint64_t g = 0;
    for (const circuit::Instruction& inst : circuit.instructions)
        g += std::holds_alternative<circuit::Instruction::Gate>(inst.step);
    return g;
}

}  // namespace

double physical_memory() { return system_info::physical_memory(); }

bool near_clifford_is_cheaper(const circuit::Circuit& circuit, uint64_t peak) {
    uint64_t k = 0;
    for (const circuit::Instruction& inst : circuit.instructions)
        if (const auto* g = std::get_if<circuit::Instruction::Gate>(&inst.step))
            k += nearclifford::rotation_count(g->gate, g->qubits);
    const double rotations = static_cast<double>(std::max<uint64_t>(k, 1));
    const double gates = static_cast<double>(std::max<uint64_t>(gate_instructions(circuit), 1));
    const double near_clifford_cost = power_of_two(peak) * rotations * 8.0 * 4.0;
    const double statevector_cost = power_of_two(circuit.num_qubits) * gates;
    return statevector_cost >= near_clifford_cost;
}

bool state_fits(const circuit::Circuit& circuit, bool double_precision, double memory_bytes) {
    const double state_bytes = power_of_two(circuit.num_qubits) * 2.0 * (double_precision ? 8.0 : 4.0);
    return memory_bytes * system_info::USABLE_SHARE >= state_bytes;
}

Backend choose_backend_for_memory(const circuit::Circuit& circuit, bool double_precision,
                                  double memory_bytes) {
    // A Clifford circuit whose tableau does not fit goes on to the methods below, which may
    // still hold it (a wide GHZ state is a chain of bond 2).
    if (stabilizer::is_clifford(circuit.instructions) && stabilizer::tableau::fits(circuit.num_qubits, memory_bytes))
        return Backend::Stabilizer;
    const bool fits = state_fits(circuit, double_precision, memory_bytes);
    // The near-Clifford method is taken only when it would run the circuit for one shot, with
    // its own arithmetic for the dense vector at the peak beside its tableau and records. Its dry
    // run holds the decomposed steps of every gate and a tableau; when the ledger refuses them,
    // the run itself, which holds them and more, could not go either.
    std::optional<uint64_t> peak;
    try {
        peak = nearclifford::peak_active_qubits(circuit, memory_bytes);
    } catch (const std::bad_alloc&) {
        peak = std::nullopt;
    }
    if (peak && *peak < 29 &&
        nearclifford::one_shot_fits(circuit.num_qubits, circuit.num_clbits, *peak, memory_bytes)) {
        if (!fits) return Backend::NearClifford;
        return near_clifford_is_cheaper(circuit, *peak) ? Backend::NearClifford
                                                        : Backend::Statevector;
    }
    return fits ? Backend::Statevector : Backend::Mps;
}

Backend choose_backend(const circuit::Circuit& circuit, bool double_precision) {
    // The dry run's arrays are counted; inside a scope the ledger can refuse them. What the
    // scope leaves is read once by it, not read again for the decision.
    const ledger::Scope scope;
    return choose_backend_for_memory(circuit, double_precision, ledger::budget_left());
}

}  // namespace simulator
