#include <gtest/gtest.h>

#include <cmath>

#include "circuit.hpp"
#include "counts_helpers.hpp"
#include "ledger.hpp"
#include "ledger_helpers.hpp"
#include "nearclifford/run.hpp"
#include "simulator/rule.hpp"
#include "simulator/run.hpp"
#include "stabilizer/clifford.hpp"
#include "stabilizer/tableau.hpp"
#include "statevector/run.hpp"
#include "statevector/state.hpp"
#include "state_helpers.hpp"

namespace {

using circuit::Gate;
using circuit::GateKind;
using simulator::Backend;

circuit::Circuit rotation_circuit(uint64_t n, int gates) {
    circuit::Circuit c;
    c.num_qubits = n;
    for (int i = 0; i < gates && n > 0; ++i) c.push(Gate::with_angle(GateKind::RX, 0.3), {0});
    return c;
}

// A circuit whose only gate is a two-qubit unitary: neither Clifford nor near-Clifford.
circuit::Circuit undecomposable_circuit(uint64_t n) {
    circuit::Circuit c;
    c.num_qubits = n;
    c.push(Gate::from_matrix(matrix::Matrix::identity(2)), {0, 1});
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
        {1024, false, 1.7e308, Backend::Mps},  // 2^1024 is infinite and never fits
        {2, false, 39.0, Backend::Mps},
        {2, false, 40.0, Backend::Statevector},
    };
    for (const Case& c : cases)
        EXPECT_EQ(simulator::choose_backend_for_memory(undecomposable_circuit(c.qubits),
                                                       c.double_precision, c.memory),
                  c.expected)
            << c.qubits << " qubits, double " << c.double_precision << ", memory " << c.memory;
}

TEST(AutomaticRule, CliffordCircuitsGoToTheStabilizerMethod) {
    struct Case {
        Gate gate;
        bool clifford;
    };
    const double q = M_PI / 2;
    const Case gates[] = {
        {Gate::simple(GateKind::H), true},           {Gate::simple(GateKind::SXdg), true},
        {Gate::simple(GateKind::T), false},          {Gate::simple(GateKind::CH), false},
        {Gate::simple(GateKind::CCX), false},        {Gate::with_angle(GateKind::RZ, -q), true},
        {Gate::with_angle(GateKind::RZ, 3 * M_PI), true}, {Gate::with_angle(GateKind::RX, 0.0), true},
        {Gate::with_angle(GateKind::RZ, q + 1e-10), true}, {Gate::with_angle(GateKind::RZ, q + 2e-9), false},
        {Gate::with_angle(GateKind::RY, NAN), false}, {Gate::with_angle(GateKind::RZZ, INFINITY), false},
        {Gate::with_angle(GateKind::CP, M_PI), true}, {Gate::with_angle(GateKind::CP, -M_PI), true},
        {Gate::with_angle(GateKind::CP, 2 * M_PI), true}, {Gate::with_angle(GateKind::CP, q), false},
        {Gate::with_angle(GateKind::CRZ, 0.0), false}, {Gate::u(q, 0.0, M_PI), true},
        {Gate::u(q, 0.1, M_PI), false},
        {Gate::from_matrix(Gate::simple(GateKind::H).matrix()), false},
    };
    for (const Case& c : gates) {
        circuit::Circuit circ;
        circ.num_qubits = 3;
        circ.push(Gate::simple(GateKind::H), {0});
        std::vector<uint64_t> qubits = {0, 1, 2};
        qubits.resize(c.gate.arity());
        EXPECT_EQ(stabilizer::lower(c.gate, qubits).has_value(), c.clifford) << c.gate.debug();
        circ.push(c.gate, qubits);
        EXPECT_EQ(simulator::choose_backend_for_memory(circ, false, 1e12),
                  c.clifford ? Backend::Stabilizer : Backend::Statevector)
            << c.gate.debug();
    }
    // No gates at all: Clifford, even when no state would fit (the tableau takes 3 MiB).
    circuit::Circuit measures_only;
    measures_only.num_qubits = 2000;
    measures_only.num_clbits = 1;
    measures_only.measure(0, 0);
    EXPECT_EQ(simulator::choose_backend_for_memory(measures_only, true, 16e6), Backend::Stabilizer);
}

// A Clifford circuit whose tableau does not fit goes on to the other methods instead of to a
// method that would refuse it.
TEST(AutomaticRule, CliffordCircuitsWhoseTableauDoesNotFitGoOn) {
    circuit::Circuit ghz;
    ghz.num_qubits = 10000;  // a tableau of 72 MiB
    ghz.num_clbits = 1;
    ghz.push(Gate::simple(GateKind::H), {0});
    for (uint64_t q = 1; q < ghz.num_qubits; ++q) ghz.push(Gate::simple(GateKind::CX), {q - 1, q});
    ghz.measure(0, 0);
    const std::optional<uint64_t> tableau = stabilizer::tableau::memory_bytes(ghz.num_qubits);
    ASSERT_TRUE(tableau);
    const double just_fits = static_cast<double>(*tableau) / 0.8;
    EXPECT_EQ(simulator::choose_backend_for_memory(ghz, false, just_fits), Backend::Stabilizer);
    EXPECT_EQ(simulator::choose_backend_for_memory(ghz, false, just_fits * 0.99), Backend::Mps);
    EXPECT_FALSE(nearclifford::peak_active_qubits(ghz, just_fits * 0.99));
}

// The near-Clifford method is taken only when one shot of it fits: the dense vector at the dry
// run's peak with the one it grows from (1.5 * 16 * 2^peak bytes), beside a tableau and a shot's
// records of a few kilobytes. Otherwise the rule goes on as if the method were not there.
TEST(AutomaticRule, NearCliffordOnlyWhenItsDenseVectorFits) {
    // `rotated` of `n` qubits carry H and T; `cliffords` X pairs make the dense vector cheaper
    // than the state.
    auto rotated = [](uint64_t n, uint64_t rotated, uint64_t cliffords) {
        circuit::Circuit c;
        c.num_qubits = c.num_clbits = n;
        for (uint64_t q = 0; q < n; ++q) c.push(Gate::simple(GateKind::H), {q});
        for (uint64_t q = 0; q < rotated; ++q) c.push(Gate::simple(GateKind::T), {q});
        for (uint64_t i = 0; i < cliffords; ++i) c.push(Gate::simple(GateKind::X), {i % n});
        for (uint64_t q = 0; q < n; ++q) c.measure(q, q);
        return c;
    };
    const double mib = 1024.0 * 1024.0;
    struct Case {
        const char* name;
        circuit::Circuit circuit;
        double memory;
        Backend expected;
    };
    const Case cases[] = {
        // 2^40 amplitudes never fit; a peak of 20 is a 16 MiB vector.
        {"no state fits, the vector does", rotated(40, 20, 0), 1.6 * 16 * mib / 0.8, Backend::NearClifford},
        {"no state fits, nor the vector with its doubling", rotated(40, 20, 0), 1.4 * 16 * mib / 0.8, Backend::Mps},
        {"no state fits, nor the vector", rotated(40, 20, 0), 0.9 * 16 * mib / 0.8, Backend::Mps},
        // A peak of 10 on 10 qubits: 2^10 * 10 rotations * 32 <= 2^10 * 340 gates, so the dense
        // vector is the cheaper, but it needs more room than the 16 KiB state.
        {"cheaper and fits", rotated(10, 10, 320), 1e6, Backend::NearClifford},
        {"cheaper, only the state fits", rotated(10, 10, 320), 20.0 * 1024 / 0.8, Backend::Statevector},
        {"nothing fits", rotated(10, 10, 320), 12.0 * 1024 / 0.8, Backend::Mps},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(simulator::choose_backend_for_memory(c.circuit, true, c.memory), c.expected) << c.name;
        // What the rule picks runs a shot within that memory.
        if (c.expected == Backend::NearClifford) {
            EXPECT_TRUE(std::holds_alternative<simulator::RunResult>(nearclifford::run(c.circuit, 1, 7, c.memory)))
                << c.name;
        }
    }
}

// The dry run's step lists and tableau are counted: when the room other runs leave cannot hold
// them, the method could not run either, and the rule goes on without it.
TEST(AutomaticRule, ADryRunTheLedgerRefusesRulesTheMethodOut) {
    circuit::Circuit c;
    c.num_qubits = c.num_clbits = 40;
    for (uint64_t q = 0; q < 40; ++q) c.push(Gate::simple(GateKind::H), {q});
    c.push(Gate::simple(GateKind::T), {0});
    for (uint64_t q = 0; q < 40; ++q) c.measure(q, q);
    const ledger_helpers::AllowanceGuard guard;
    const double memory = 1e9;
    for (const auto& [allowance, expected] : {std::pair{uint64_t{1} << 30, Backend::NearClifford},
                                              std::pair{uint64_t{1} << 10, Backend::Mps}}) {
        ledger::testing_hooks::set_allowance(allowance);
        const ledger::Scope scope;
        EXPECT_EQ(simulator::choose_backend_for_memory(c, false, memory), expected) << allowance;
    }
}

// The rule sizes the state with the room its scope read, the room the run will be held to, not a
// second reading of the budget: 8 MiB of single-precision state fit only the larger allowance.
TEST(AutomaticRule, TheChoiceFollowsTheRoomItsScopeRead) {
    const ledger_helpers::AllowanceGuard guard;
    for (const auto& [allowance, expected] : {std::pair{uint64_t{1} << 30, Backend::Statevector},
                                              std::pair{uint64_t{1} << 20, Backend::Mps}}) {
        ledger::testing_hooks::set_allowance(allowance);
        EXPECT_EQ(simulator::choose_backend(undecomposable_circuit(20), false), expected) << allowance;
    }
}

TEST(AutomaticRule, MachineMemoryIsKnownAndSmallCircuitsFit) {
    EXPECT_GT(simulator::physical_memory(), 0.0);
    for (bool dp : {false, true})
        EXPECT_EQ(simulator::choose_backend(undecomposable_circuit(12), dp), Backend::Statevector);
}

TEST(AutomaticRule, NearCliffordCostComparison) {
    // One gate, at least one rotation: 2^peak * 32 against 2^n.
    EXPECT_TRUE(simulator::near_clifford_is_cheaper(rotation_circuit(10, 1), 1));   // 64 <= 1024
    EXPECT_FALSE(simulator::near_clifford_is_cheaper(rotation_circuit(4, 1), 1));   // 64 > 16
    EXPECT_TRUE(simulator::near_clifford_is_cheaper(rotation_circuit(6, 1), 1));    // 64 <= 64
    EXPECT_FALSE(simulator::near_clifford_is_cheaper(rotation_circuit(4, 4), 0));   // 128 > 64
    EXPECT_TRUE(simulator::near_clifford_is_cheaper(rotation_circuit(6, 4), 0));    // 128 <= 256
}

// Small circuits with certain outcomes, through both measurement modes and both precisions.
struct RunCase {
    const char* name;
    circuit::Circuit circuit;
    uint64_t shots;
    std::map<std::string, uint64_t> counts;
    uint64_t gates;
};

circuit::Circuit make(uint64_t qubits, uint64_t clbits, auto&& build) {
    circuit::Circuit c;
    c.num_qubits = qubits;
    c.num_clbits = clbits;
    build(c);
    return c;
}

std::vector<RunCase> run_cases() {
    const Gate x = Gate::simple(GateKind::X);
    std::vector<RunCase> cases;
    cases.push_back({"measure, X, measure keeps the last outcome",
                     make(1, 1, [&](auto& c) { c.measure(0, 0); c.push(x, {0}); c.measure(0, 0); }), 20,
                     {{"1", 20}}, 20});
    cases.push_back({"the later pair into a bit wins (sampled)",
                     make(2, 1, [&](auto& c) { c.push(x, {0}); c.measure(0, 0); c.measure(1, 0); }), 9,
                     {{"0", 9}}, 1});
    cases.push_back({"reset brings |1> back to |0>; its X is not counted",
                     make(1, 1, [&](auto& c) { c.push(x, {0}); c.reset(0); c.measure(0, 0); }), 7,
                     {{"0", 7}}, 7});
    cases.push_back({"unwritten bits read 0", make(2, 3, [&](auto& c) { c.push(x, {1}); c.measure(1, 2); }), 5,
                     {{"100", 5}}, 1});
    cases.push_back({"no classical bits", make(3, 0, [&](auto& c) { c.push(x, {2}); }), 4, {{"", 4}}, 1});
    cases.push_back({"no qubits", make(0, 0, [](auto&) {}), 3, {{"", 3}}, 0});
    cases.push_back({"only measurements", make(2, 2, [](auto& c) { c.measure(0, 0); c.measure(1, 1); }), 6,
                     {{"00", 6}}, 0});
    cases.push_back({"zero shots sampled: gates applied once", make(2, 1, [&](auto& c) { c.push(x, {0}); c.measure(0, 0); }),
                     0, {}, 1});
    cases.push_back({"zero shots per shot: nothing runs",
                     make(2, 1, [&](auto& c) { c.measure(0, 0); c.push(x, {0}); }), 0, {}, 0});
    cases.push_back({"130 classical bits are counted as strings",
                     make(2, 130, [&](auto& c) { c.push(x, {1}); c.measure(1, 129); c.measure(0, 0); c.push(x, {0}); c.measure(0, 1); }),
                     3, {{"1" + std::string(127, '0') + "10", 3}}, 6});
    // Blocked per-shot runs leave the map permuted; the next shot must start from |0...0>.
    cases.push_back({"per-shot runs on a blocked state start afresh",
                     make(20, 2, [&](auto& c) {
                         c.push(x, {19});
                         c.push(Gate::simple(GateKind::CX), {19, 0});
                         c.measure(0, 0);
                         c.push(x, {18});
                         c.measure(18, 1);
                     }),
                     3, {{"11", 3}}, 9});
    return cases;
}

TEST(StatevectorRun, OutcomesAndStatistics) {
    for (bool dp : {false, true}) {
        for (const RunCase& c : run_cases()) {
            simulator::Options options;
            options.seed = 42;
            options.backend = Backend::Statevector;
            auto out = dp ? simulator::run<double>(c.circuit, c.shots, options)
                          : simulator::run<float>(c.circuit, c.shots, options);
            ASSERT_TRUE(std::holds_alternative<simulator::RunResult>(out)) << c.name;
            const auto& r = std::get<simulator::RunResult>(out);
            EXPECT_EQ(counts_helpers::as_map(r.counts), c.counts) << c.name << " double " << dp;
            EXPECT_EQ(r.stats.gates, c.gates) << c.name;
            EXPECT_EQ(r.stats.backend, 1u) << c.name;
            EXPECT_FALSE(r.stats.fidelity || r.stats.max_bond_dimension || r.stats.peak_active_qubits);
        }
    }
}

TEST(StatevectorRun, StatesWithoutANormFailWithAMessage) {
    for (double angle : {double(NAN), double(INFINITY)}) {
        for (bool per_shot : {false, true}) {
            circuit::Circuit c = make(2, 2, [&](auto& c) {
                c.push(Gate::simple(GateKind::H), {1});
                c.push(Gate::with_angle(GateKind::RX, angle), {0});
                if (per_shot) c.reset(1);
                c.measure(0, 0);
            });
            simulator::Options options;
            options.seed = 1;
            options.backend = Backend::Statevector;
            for (bool dp : {false, true}) {
                auto out = dp ? simulator::run<double>(c, 10, options) : simulator::run<float>(c, 10, options);
                ASSERT_TRUE(std::holds_alternative<simulator::RunError>(out)) << angle << per_shot << dp;
                EXPECT_NE(std::get<simulator::RunError>(out).text().find("no valid norm"), std::string::npos);
            }
        }
    }
}

TEST(StatevectorRun, AutomaticRunRecordsTheMethodThatRan) {
    // The rule sends a Clifford circuit to the stabilizer method, and the result says so.
    circuit::Circuit bell = make(2, 2, [](auto& c) {
        c.push(Gate::simple(GateKind::H), {0});
        c.push(Gate::simple(GateKind::CX), {0, 1});
        c.measure(0, 0);
        c.measure(1, 1);
    });
    EXPECT_EQ(simulator::choose_backend(bell, false), Backend::Stabilizer);
    simulator::Options automatic;
    automatic.seed = 3;
    auto out = simulator::run<float>(bell, 100, automatic);
    ASSERT_TRUE(std::holds_alternative<simulator::RunResult>(out));
    const auto& r = std::get<simulator::RunResult>(out);
    EXPECT_EQ(r.stats.backend, uint8_t(Backend::Stabilizer));
    for (const auto& [key, count] : counts_helpers::as_map(r.counts)) EXPECT_TRUE(key == "00" || key == "11") << key;
}

TEST(Statevector, FinalStateAndRefusals) {
    circuit::Circuit c = make(2, 1, [](auto& c) {
        c.push(Gate::simple(GateKind::H), {0});
        c.instructions.push_back({circuit::Instruction::Barrier{{0, 1}}});
    });
    auto out = statevector::final_state(c, simulator::Options{});
    ASSERT_TRUE(std::holds_alternative<state::StateVector<double>>(out));
    const auto amps = std::get<state::StateVector<double>>(out).to_vec();
    ASSERT_EQ(amps.size(), 4u);
    EXPECT_EQ(amps[0].re, 0.7071067811865476);
    EXPECT_EQ(amps[1].re, 0.7071067811865476);
    EXPECT_EQ(amps[2].re, 0.0);
    c.measure(0, 0);
    EXPECT_EQ(state_helpers::internal_error([&] { (void)statevector::final_state(c, simulator::Options{}); }),
              "statevector() needs a unitary circuit, found Measure { qubit: 0, clbit: 0 }");
    circuit::Circuit r = make(1, 0, [](auto& c) { c.reset(0); });
    EXPECT_EQ(state_helpers::internal_error([&] { (void)statevector::final_state(r, simulator::Options{}); }),
              "statevector() needs a unitary circuit, found Reset { qubit: 0 }");
    simulator::Options named;
    named.backend = Backend::Statevector;
    EXPECT_EQ(state_helpers::internal_error([&] { (void)simulator::run<float>(make(56, 0, [](auto&) {}), 1, named); }),
              "too many qubits");
}

}  // namespace
