#include <gtest/gtest.h>

#include <cmath>

#include "circuit.hpp"
#include "simulator/rule.hpp"
#include "simulator/run.hpp"

namespace {

using circuit::Gate;
using circuit::GateKind;
using simulator::Backend;

circuit::Circuit rotation_circuit(uint64_t n, int gates) {
    circuit::Circuit c;
    c.num_qubits = n;
    for (int i = 0; i < gates; ++i) c.push(Gate::with_angle(GateKind::RX, 0.3), {0});
    return c;
}

TEST(AutomaticRule, MemoryDecidesBetweenStatevectorAndMps) {
    struct Case {
        uint64_t qubits;
        bool double_precision;
        double memory;
        Backend expected;
    };
    const double gib = 1024.0 * 1024.0 * 1024.0;
    const Case cases[] = {
        {10, false, 16 * gib, Backend::Statevector},
        {30, false, 10 * gib, Backend::Statevector},  // 8 GiB = 0.8 * 10 GiB still fits
        {30, true, 10 * gib, Backend::Mps},           // 16 GiB does not fit
        {30, false, 9.9 * gib, Backend::Mps},
        {1023, true, 1e308, Backend::Mps},
        {1024, false, INFINITY, Backend::Mps},  // 2^1024 is infinite and never fits
        {0, false, 0.0, Backend::Mps},
        {0, false, 64.0, Backend::Statevector},
    };
    for (const Case& c : cases)
        EXPECT_EQ(simulator::choose_backend_for_memory(rotation_circuit(c.qubits, 1),
                                                       c.double_precision, c.memory),
                  c.expected)
            << c.qubits << " qubits, double " << c.double_precision << ", memory " << c.memory;
}

TEST(AutomaticRule, MachineMemoryIsKnownAndSmallCircuitsFit) {
    EXPECT_GT(simulator::physical_memory(), 0.0);
    for (bool dp : {false, true})
        EXPECT_EQ(simulator::choose_backend(rotation_circuit(12, 3), dp), Backend::Statevector);
}

TEST(AutomaticRule, NearCliffordCostComparison) {
    // One gate, at least one rotation: 2^peak * 32 against 2^n.
    EXPECT_TRUE(simulator::near_clifford_is_cheaper(rotation_circuit(10, 1), 1));   // 64 <= 1024
    EXPECT_FALSE(simulator::near_clifford_is_cheaper(rotation_circuit(4, 1), 1));   // 64 > 16
    EXPECT_TRUE(simulator::near_clifford_is_cheaper(rotation_circuit(6, 1), 1));    // 64 <= 64
    EXPECT_TRUE(simulator::near_clifford_is_cheaper(rotation_circuit(4, 4), 0));    // 32 <= 64
}

}  // namespace
