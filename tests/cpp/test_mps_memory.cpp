// The MPS method's memory, counted in the process's ledger: a run refuses exactly the allocation that would pass its limit,
// a run within it gives the counts of a run without one, on every pool, and parallel tasks that do
// not fit at once take turns.
#include "ledger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <random>
#include <thread>

#include <oneapi/tbb/task_arena.h>

#include "base/counts.hpp"
#include "circuit.hpp"
#include "mps/run.hpp"
#include "ledger_helpers.hpp"

namespace {

using ledger_helpers::AllowanceGuard;
using ledger_helpers::growth;

using circuit::Circuit;
using circuit::Gate;
using circuit::GateKind;

// Brickwork of random rotations and CX on `n` qubits, then every qubit measured. With `per_shot`
// set, qubit 0 is measured before a last layer of rotations, so every shot copies the chain and
// simulates the rest.
Circuit brickwork(uint64_t n, uint64_t layers, bool per_shot, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> angle(0.0, 6.283185307179586);
    Circuit c;
    c.num_qubits = n;
    c.num_clbits = n;
    for (uint64_t layer = 0; layer < layers; ++layer) {
        for (uint64_t q = 0; q < n; ++q) c.push(Gate::u(angle(rng), angle(rng), angle(rng)), {q});
        for (uint64_t q = layer % 2; q + 1 < n; q += 2) c.push(Gate::simple(GateKind::CX), {q, q + 1});
    }
    if (per_shot) {
        c.measure(0, 0);
        for (uint64_t q = 0; q < n; ++q) c.push(Gate::u(angle(rng), angle(rng), angle(rng)), {q});
    }
    for (uint64_t q = 0; q < n; ++q) c.measure(q, q);
    return c;
}

std::variant<simulator::RunResult, simulator::RunError> run_on(int workers, const Circuit& c,
                                                                uint64_t shots) {
    simulator::Options options;
    options.seed = 77;
    options.max_bond_dimension = 24;
    oneapi::tbb::task_arena arena(workers);
    std::variant<simulator::RunResult, simulator::RunError> out;
    arena.execute([&] { out = mps::run(c, shots, options); });
    return out;
}

// With one worker a run's allocations come in one order: a limit just at its peak lets it run,
// one byte less refuses it. Eight workers hold more at once (several blocks of a layer, several
// chunks of shots); under a limit a quarter above one worker's peak their tasks take turns, and
// the counts are those of the run without a limit.
TEST(MpsMemory, ARunIsRefusedExactlyWhenItsCountWouldPassTheLimit) {
    const AllowanceGuard guard;
    struct Case {
        const char* name;
        Circuit circuit;
        uint64_t shots;
    };
    const Case cases[] = {
        {"terminal sampling", brickwork(12, 10, false, 5), 2000},
        {"per-shot", brickwork(16, 8, true, 6), 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Once without a limit first, which also loads the library before the count starts; then
        // under a limit that leaves room for one buffer but no more, and plenty for data, to see
        // what the run holds at most.
        const auto free = run_on(1, c.circuit, c.shots);
        ASSERT_TRUE(std::holds_alternative<simulator::RunResult>(free));
        const simulator::Counts& want = std::get<simulator::RunResult>(free).counts;
        ledger::testing_hooks::set_allowance(uint64_t{200} << 20);
        ASSERT_TRUE(std::holds_alternative<simulator::RunResult>(run_on(1, c.circuit, c.shots)));
        const uint64_t one = growth();
        // Eight workers left alone hold more than that limit on an idle machine (not asserted: on
        // a busy one fewer of them may run at once), so there their tasks take turns under it.

        struct Limited {
            uint64_t allowance;
            int workers;
        };
        for (const Limited& l : {Limited{one, 1}, Limited{one + one / 4, 8}}) {
            ledger::testing_hooks::set_allowance(l.allowance);
            const auto out = run_on(l.workers, c.circuit, c.shots);
            ASSERT_TRUE(std::holds_alternative<simulator::RunResult>(out)) << l.workers << " workers";
            EXPECT_EQ(std::get<simulator::RunResult>(out).counts, want) << l.workers << " workers";
        }
        ledger::testing_hooks::set_allowance(one - 1);
        const auto short_by_one = run_on(1, c.circuit, c.shots);
        ASSERT_TRUE(std::holds_alternative<simulator::RunError>(short_by_one));
        EXPECT_EQ(std::get<simulator::RunError>(short_by_one).text(),
                  "the `mps` method ran out of memory for " + std::to_string(c.circuit.num_qubits) +
                      " qubits, " + std::to_string(c.circuit.num_clbits) + " classical bits and " +
                      std::to_string(c.shots) + " shots");
        ledger::testing_hooks::set_allowance(std::nullopt);
    }
}

// The library's 128 MiB work buffers are let go when a run ends, as its data is: kept counted,
// they took their size off the room of every later run, whatever its method. Once a run is over
// the process counts only what it keeps for good (a few hundred bytes), whatever ran before.
TEST(MpsMemory, ARunGivesBackItsLibraryBuffersWhenItEnds) {
    const Circuit c = brickwork(12, 10, false, 5);
    for (int workers : {1, 8}) {
        ASSERT_TRUE(std::holds_alternative<simulator::RunResult>(run_on(workers, c, 100)));
        EXPECT_LT(ledger::in_use(), uint64_t{1} << 20) << workers << " workers";
    }
}

TEST(MpsMemory, TasksThatDoNotFitAtOnceTakeTurns) {
    const AllowanceGuard guard;
    constexpr std::size_t BLOCK = std::size_t{1} << 20;  // bytes each task holds
    constexpr std::size_t TASKS = 12;
    auto task = [](std::size_t i) {
        ledger::Vector<uint64_t> held(BLOCK / sizeof(uint64_t), i);
        // Long enough for the others to ask for theirs meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::accumulate(held.begin(), held.end(), uint64_t{0});
    };
    struct Case {
        uint64_t allowance;
        bool fits;
    };
    // Two and a half blocks: tasks run two at a time. Half a block: not even one fits.
    for (const Case& c : {Case{5 * BLOCK / 2, true}, Case{BLOCK / 2, false}}) {
        ledger::testing_hooks::set_allowance(c.allowance);
        const ledger::Scope scope;
        oneapi::tbb::task_arena arena(4);
        arena.execute([&] {
            if (!c.fits) {
                EXPECT_THROW(ledger::map_collect<uint64_t>(TASKS, task), std::bad_alloc);
                return;
            }
            const std::vector<uint64_t> sums = ledger::map_collect<uint64_t>(TASKS, task);
            for (std::size_t i = 0; i < TASKS; ++i) EXPECT_EQ(sums[i], i * (BLOCK / sizeof(uint64_t))) << i;
        });
        EXPECT_LE(growth(), c.allowance);
    }
}

}  // namespace
