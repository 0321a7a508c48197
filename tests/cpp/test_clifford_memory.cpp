// The stabilizer and near-Clifford methods in the process's ledger: a run plans with what other
// live runs leave it, its workers take turns when their frames do not fit at once, and what it
// counted is all given back when it ends.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "circuit.hpp"
#include "ledger.hpp"
#include "nearclifford/run.hpp"
#include "stabilizer/run.hpp"
#include "threads.hpp"
#include "ledger_helpers.hpp"

namespace {

using ledger_helpers::AllowanceGuard;
using ledger_helpers::MIB;

using circuit::Gate;
using circuit::GateKind;

// H on the first `random` of n qubits, CX chains that copy them across the rest, T on the first
// `rotated`, and the first `measured` qubits measured at the end.
circuit::Circuit spread(uint64_t n, uint64_t random, uint64_t rotated, uint64_t measured) {
    circuit::Circuit c;
    c.num_qubits = n;
    c.num_clbits = measured;
    for (uint64_t q = 0; q < random; ++q) c.push(Gate::simple(GateKind::H), {q});
    for (uint64_t q = random; q < n; ++q) c.push(Gate::simple(GateKind::CX), {q - random, q});
    for (uint64_t q = 0; q < rotated; ++q) c.push(Gate::simple(GateKind::T), {q});
    for (uint64_t q = 0; q < measured; ++q) c.measure(q, q);
    return c;
}

using Outcome = std::variant<simulator::RunResult, simulator::RunError>;

Outcome run_method(bool near_clifford, const circuit::Circuit& c, uint64_t shots, std::size_t workers) {
    Outcome out;
    threads::run_with(threads::Placement{threads::Placement::Kind::Count, workers}, [&] {
        if (near_clifford) {
            out = nearclifford::run(c, shots, 5);
            return;
        }
        auto done = stabilizer::run(c, shots, 5);
        if (auto* message = std::get_if<std::string>(&done)) out = simulator::RunError::message(*message);
        else out = std::move(std::get<simulator::RunResult>(done));
    });
    return out;
}

// A tableau of 4000 qubits takes 12.1 MB. Another run holds all but `room` of the allowance; a run
// then plans with that room (and names it, as the budget it is 80 % of), or runs with the counts
// it has alone. The last cases leave room for the tableau but not for eight workers' frames at
// once (2 MB each): they take turns where they overlap.
TEST(CliffordMemory, RunsPlanWithWhatOtherRunsLeave) {
    struct Case {
        const char* name;
        bool near_clifford;
        circuit::Circuit circuit;
        uint64_t shots;
        uint64_t room;
        std::string text;  // empty: the counts of the run without a limit
    };
    const std::string room_text = " in the 13107200 bytes of memory available";
    const Case cases[] = {
        {"stabilizer, tableau beside another run", false, spread(4000, 8, 0, 16), 1000, 10 * MIB,
         "the `stabilizer` method cannot fit the tableau of 4000 qubits" + room_text},
        {"near-Clifford, tableau beside another run", true, spread(4000, 8, 2, 16), 1000, 10 * MIB,
         "the `near_clifford` method cannot fit the tableau of 4000 qubits" + room_text},
        {"stabilizer, room enough", false, spread(4000, 8, 0, 16), 1000, 100 * MIB, ""},
        {"near-Clifford, room enough", true, spread(4000, 8, 2, 16), 1000, 100 * MIB, ""},
        {"stabilizer, frames take turns", false, spread(4000, 12, 0, 16), 64 * 32 * 16, 12 * MIB, ""},
    };
    const AllowanceGuard guard;
    for (const Case& c : cases) {
        ledger::testing_hooks::set_allowance(std::nullopt);
        const Outcome free = run_method(c.near_clifford, c.circuit, c.shots, 8);
        ASSERT_TRUE(std::holds_alternative<simulator::RunResult>(free)) << c.name;
        ledger::testing_hooks::set_allowance(200 * MIB);
        { const ledger::Scope let_go_kept_blocks; }
        const uint64_t before = ledger::in_use();
        {
            const ledger::Scope other_run;
            const ledger::Reserved held_by_other_run(200 * MIB - c.room);
            const Outcome out = run_method(c.near_clifford, c.circuit, c.shots, 8);
            if (!c.text.empty()) {
                ASSERT_TRUE(std::holds_alternative<simulator::RunError>(out)) << c.name;
                EXPECT_EQ(std::get<simulator::RunError>(out).text(), c.text) << c.name;
            } else {
                ASSERT_TRUE(std::holds_alternative<simulator::RunResult>(out))
                    << c.name << ": " << std::get<simulator::RunError>(out).text();
                EXPECT_EQ(std::get<simulator::RunResult>(out).counts, std::get<simulator::RunResult>(free).counts)
                    << c.name;
            }
        }
        EXPECT_EQ(ledger::in_use(), before) << c.name << ": the run should give back all it counted";
    }
}

}  // namespace
