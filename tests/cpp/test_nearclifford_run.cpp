// The near-Clifford run: edge cases of the branching and terminal samplers, the dry run, a
// deep chain of splitting measurements on a thread with a small stack, and the bound that the
// memory sets on the copies of the state alive at once.
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "counts_helpers.hpp"
#include "ledger_helpers.hpp"
#include "nearclifford/dense.hpp"
#include "nearclifford/run.hpp"
#include "nearclifford/terminal.hpp"
#include "simulator/rule.hpp"
#include "stabilizer/tableau.hpp"
#include "threads.hpp"

namespace {

using circuit::Gate;
using circuit::GateKind;
using Counts = counts_helpers::CountMap;
using counts_helpers::as_map;

constexpr double PI = 3.141592653589793;

circuit::Circuit make(uint64_t qubits, uint64_t clbits, const std::function<void(circuit::Circuit&)>& build) {
    circuit::Circuit c;
    c.num_qubits = qubits;
    c.num_clbits = clbits;
    build(c);
    return c;
}

simulator::RunResult run_ok(const circuit::Circuit& c, uint64_t shots, uint64_t seed) {
    auto out = nearclifford::run(c, shots, seed);
    if (auto* e = std::get_if<simulator::RunError>(&out)) ADD_FAILURE() << e->text();
    return std::get<simulator::RunResult>(out);
}

TEST(NearCliffordRun, CountBelowDrawsWhatTheGeneratorDraws) {
    for (double p1 : {0.0, 1e-5, 0.3, 0.5, 1.0}) {
        simulator::RandomGenerator a = simulator::RandomGenerator::from_seed(7), b = a;
        uint64_t want = 0;
        for (int i = 0; i < 1000; ++i) want += a.next_f64() < p1;
        EXPECT_EQ(nearclifford::count_below(b, 1000, p1), want) << p1;
        EXPECT_EQ(a.next_u64(), b.next_u64());
    }
}

TEST(NearCliffordRun, EdgeCases) {
    const Gate h = Gate::simple(GateKind::H), t = Gate::simple(GateKind::T), x = Gate::simple(GateKind::X);
    struct Case {
        const char* name;
        circuit::Circuit circuit;
        uint64_t shots;
        Counts counts;  // empty: only the total is checked
        uint64_t peak;
    };
    const std::vector<Case> cases = {
        {"no shots", make(2, 1, [&](auto& c) { c.push(h, {0}); c.push(t, {0}); c.measure(0, 0); }), 0, {}, 0},
        {"no measurements", make(2, 2, [&](auto& c) { c.push(h, {0}); c.push(t, {0}); }), 5, {{"00", 5}}, 1},
        {"no classical bits", make(1, 0, [&](auto& c) { c.push(h, {0}); c.push(t, {0}); }), 5, {{"", 5}}, 1},
        {"reset of |1> reads 0", make(1, 1, [&](auto& c) { c.push(x, {0}); c.reset(0); c.measure(0, 0); }), 9, {{"0", 9}}, 0},
        {"measure twice", make(1, 2, [&](auto& c) { c.push(x, {0}); c.measure(0, 0); c.measure(0, 1); }), 4, {{"11", 4}}, 0},
        // H T H leaves q1 dense and undetermined; q0 is 1. The later write into c0 is q1's,
        // whichever of the two the sampler resolves first, at the end and mid-circuit.
        {"later write wins at the end",
         make(2, 1, [&](auto& c) { c.push(x, {0}); c.push(h, {1}); c.push(t, {1}); c.push(h, {1});
                                   c.measure(0, 0); c.measure(1, 0); }), 4000, {}, 1},
        {"later write wins mid-circuit",
         make(2, 1, [&](auto& c) { c.push(x, {0}); c.push(h, {1}); c.push(t, {1}); c.push(h, {1});
                                   c.measure(0, 0); c.measure(1, 0); c.push(x, {1}); }), 4000, {}, 1},
    };
    for (const Case& c : cases) {
        const simulator::RunResult r = run_ok(c.circuit, c.shots, 11);
        ASSERT_TRUE(r.stats.peak_active_qubits) << c.name;
        EXPECT_EQ(*r.stats.peak_active_qubits, c.peak) << c.name;
        EXPECT_EQ(r.counts.total_shots(), c.shots) << c.name;
        if (!c.counts.empty()) {
            EXPECT_EQ(as_map(r.counts), c.counts) << c.name;
        }
        EXPECT_EQ(r.stats.backend, simulator::BACKEND_NOT_RECORDED);
        EXPECT_FALSE(r.stats.fidelity);
    }
    for (int i = 5; i <= 6; ++i) {
        // P(q1 = 1) = sin^2(pi/8) = 0.146.
        const simulator::RunResult r = run_ok(cases[i].circuit, 4000, 11);
        ASSERT_EQ(r.counts.size(), 2u) << cases[i].name;
        EXPECT_NEAR(double(as_map(r.counts).at("1")) / 4000, 0.146, 0.03) << cases[i].name;
    }
    EXPECT_EQ(run_ok(cases[0].circuit, 0, 1).stats.gates, 2u);
}

TEST(NearCliffordRun, RefusalsAndTheDryRun) {
    const circuit::Circuit two_qubit_unitary =
        make(2, 0, [](auto& c) { c.push(Gate::from_matrix(matrix::Matrix::identity(2)), {0, 1}); });
    auto out = nearclifford::run(two_qubit_unitary, 10, 1);
    ASSERT_TRUE(std::holds_alternative<simulator::RunError>(out));
    EXPECT_EQ(std::get<simulator::RunError>(out).text(), "the circuit has gates the near-Clifford backend does not support");
    EXPECT_FALSE(nearclifford::peak_active_qubits(two_qubit_unitary));

    // A dense vector that outgrows the memory ends the run with a message, in the prefix and
    // in a branch alike.
    for (bool mid : {false, true}) {
        const circuit::Circuit wide = make(20, 1, [&](auto& c) {
            if (mid) c.measure(19, 0);
            for (uint64_t q = 0; q < 20; ++q) c.push(Gate::simple(GateKind::H), {q});
            for (uint64_t q = 0; q < 20; ++q) c.push(Gate::simple(GateKind::T), {q});
        });
        // Room for the tableau, the records and 2^12 amplitudes with their doubling.
        auto refused = nearclifford::run(wide, 100, 1, 131072);
        ASSERT_TRUE(std::holds_alternative<simulator::RunError>(refused)) << mid;
        EXPECT_EQ(std::get<simulator::RunError>(refused).text(),
                  "the `near_clifford` method cannot fit the dense vector of 13 active qubits in the 131072 bytes "
                  "of memory available");
    }

    EXPECT_EQ(nearclifford::peak_active_qubits(circuit::Circuit{}), 0u);
    const circuit::Circuit clifford = make(3, 0, [](auto& c) {
        c.push(Gate::simple(GateKind::H), {0});
        c.push(Gate::simple(GateKind::CX), {0, 1});
    });
    EXPECT_EQ(nearclifford::peak_active_qubits(clifford), 0u);
    // Three T-rotated qubits, a random measurement between them: the dry run decides it by a
    // fixed generator, so the answer never changes.
    const circuit::Circuit rotations = make(3, 1, [](auto& c) {
        for (uint64_t q = 0; q < 3; ++q) {
            c.push(Gate::simple(GateKind::H), {q});
            c.push(Gate::simple(GateKind::T), {q});
        }
        c.measure(0, 0);
        c.push(Gate::simple(GateKind::H), {0});
        c.push(Gate::simple(GateKind::T), {0});
    });
    const auto peak = nearclifford::peak_active_qubits(rotations);
    ASSERT_TRUE(peak);
    EXPECT_EQ(*peak, 3u);
    for (uint64_t seed = 0; seed < 3; ++seed) {
        run_ok(rotations, 10, seed);
        EXPECT_EQ(nearclifford::peak_active_qubits(rotations), peak);
    }
}

// The dry run's peak decides between the methods: below 29 active qubits the near-Clifford
// method is taken when no dense state fits (the 4 GiB vector of 28 active qubits does fit in
// 100 GB); from 29 on it never is.
TEST(NearCliffordRun, TheAutomaticRuleTakesTheDryRunPeak) {
    for (uint64_t active : {28u, 29u}) {
        const circuit::Circuit c = make(40, 0, [&](auto& c) {
            for (uint64_t q = 0; q < active; ++q) c.push(Gate::simple(GateKind::H), {q});
            for (uint64_t q = 0; q < active; ++q) c.push(Gate::simple(GateKind::T), {q});
        });
        EXPECT_EQ(nearclifford::peak_active_qubits(c), active);
        EXPECT_EQ(simulator::choose_backend_for_memory(c, true, 1e11),
                  active < 29 ? simulator::Backend::NearClifford : simulator::Backend::Mps);
        // When the state fits, the costs decide: 2^40 * 2 * active gates against 2^active * 32 * active.
        EXPECT_EQ(simulator::choose_backend_for_memory(c, true, 1e15),
                  active < 29 ? simulator::Backend::NearClifford : simulator::Backend::Statevector);
    }
}

// Each round splits a shot or two off the main group. The side with fewer shots nests, the
// other continues in place, so the stack stays shallow however many rounds split.
TEST(NearCliffordRun, DeepChainsOfSplitsKeepTheStackShallow) {
#if defined(__SANITIZE_ADDRESS__)
    // Larger frames and slower steps: a shorter chain on a larger stack.
    constexpr uint64_t shots = 10000, rounds = 800, stack = 768 << 10;
#else
    constexpr uint64_t shots = 10000, rounds = 1500, stack = 256 << 10;
#endif
    const double theta = 2 * std::asin(std::sqrt(1.0 / shots));
    const circuit::Circuit c = make(1, 1, [&](auto& c) {
        for (uint64_t i = 0; i < rounds; ++i) {
            c.push(Gate::with_angle(GateKind::RY, theta), {0});
            c.measure(0, 0);
            c.reset(0);
        }
    });
    struct Job {
        const circuit::Circuit* circuit;
        simulator::RunResult result;
    } job{&c, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        j->result = std::get<simulator::RunResult>(nearclifford::run(*j->circuit, shots, 5));
        return nullptr;
    }, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.result.counts.total_shots(), shots);
    EXPECT_EQ(job.result.counts, run_ok(c, shots, 5).counts);
}

// A budget too small for the records of all shots: they run in consecutive batches, each from
// the root with its own seed. The counts still sum to the shots, agree in distribution with a
// single batch and do not depend on the pool; a budget below 64 shots' records is a clear error.
TEST(NearCliffordRun, ShotsBeyondTheBudgetRunInBatches) {
    const Gate h = Gate::simple(GateKind::H), t = Gate::simple(GateKind::T), x = Gate::simple(GateKind::X);
    // q0 is measured mid-circuit (P(1) = sin^2(pi/8)); at the end q1 depends on the dense part
    // and q2 is random through a dormant X part.
    const circuit::Circuit c = make(3, 3, [&](auto& c) {
        for (uint64_t q : {0u, 1u}) {
            c.push(h, {q});
            c.push(t, {q});
            c.push(h, {q});
        }
        c.measure(0, 0);
        c.push(x, {0});
        c.push(h, {2});
        c.measure(1, 1);
        c.measure(2, 2);
    });
    constexpr uint64_t shots = 20000, seed = 17;
    constexpr double budget = 20000;  // room for a batch of a few words of 64 shots
    auto batched = [&] {
        auto out = nearclifford::run(c, shots, seed, 1e9, budget);
        if (auto* e = std::get_if<simulator::RunError>(&out)) ADD_FAILURE() << e->text();
        return std::get<simulator::RunResult>(out);
    };
    const simulator::RunResult whole = run_ok(c, shots, seed);
    std::vector<simulator::RunResult> runs;
    for (std::size_t workers : {1, 2, 8})
        threads::run_with(threads::Placement{threads::Placement::Kind::Count, workers}, [&] { runs.push_back(batched()); });
    for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_EQ(runs[i].counts, runs[0].counts) << "seed " << seed << ", pool " << i;
    const simulator::RunResult& r = runs[0];
    EXPECT_NE(r.counts, whole.counts) << "seed " << seed << ": the budget should have split the shots";
    EXPECT_EQ(r.stats.peak_active_qubits, whole.stats.peak_active_qubits);
    EXPECT_EQ(r.counts.total_shots(), shots);
    ASSERT_EQ(whole.counts.size(), 8u);
    const Counts batched_counts = as_map(r.counts);
    for (const auto& [key, n] : as_map(whole.counts)) {
        const auto it = batched_counts.find(key);
        const double batched_share = it == batched_counts.end() ? 0.0 : double(it->second) / shots;
        EXPECT_NEAR(batched_share, double(n) / shots, 0.02) << key << ", seed " << seed;
    }

    struct Refusal {
        circuit::Circuit circuit;
        double budget;
        std::string text;
    };
    const circuit::Circuit wide_record = make(1, uint64_t{1} << 40, [](auto& c) { c.measure(0, 0); });
    const std::vector<Refusal> refusals = {
        {c, 100,
         "the `near_clifford` method cannot fit the records of 64 shots on 3 qubits and 3 classical bits in the 100 "
         "bytes it allows a batch of shots"},
        {wide_record, nearclifford::SHOT_RECORD_BYTES,
         "the `near_clifford` method cannot fit the records of 64 shots on 1 qubits and 1099511627776 classical bits "
         "in the 1073741824 bytes it allows a batch of shots"},
    };
    for (const Refusal& refusal : refusals) {
        auto out = nearclifford::run(refusal.circuit, 100, 1, 1e9, refusal.budget);
        ASSERT_TRUE(std::holds_alternative<simulator::RunError>(out)) << refusal.text;
        EXPECT_EQ(std::get<simulator::RunError>(out).text(), refusal.text);
    }
    // Memory decides only whether a batch can run, never how many shots it takes.
    auto small_machine = nearclifford::run(c, shots, seed, 1e6, budget);
    ASSERT_TRUE(std::holds_alternative<simulator::RunResult>(small_machine));
    EXPECT_EQ(std::get<simulator::RunResult>(small_machine).counts, r.counts);
    auto tight = nearclifford::run(c, shots, seed, 3e3, budget);
    ASSERT_TRUE(std::holds_alternative<simulator::RunError>(tight));
    EXPECT_TRUE(std::get<simulator::RunError>(tight).text().starts_with("the `near_clifford` method cannot fit the records of "));
    EXPECT_TRUE(std::get<simulator::RunError>(tight).text().ends_with(
        " shots on 3 qubits and 3 classical bits beside its tableau in the 3000 bytes of memory available"));
    // Through the default budget too, as the run driver calls it.
    auto out = nearclifford::run(wide_record, 100, 1);
    ASSERT_TRUE(std::holds_alternative<simulator::RunError>(out));
    EXPECT_EQ(std::get<simulator::RunError>(out).text(), refusals[1].text);
}

// `rounds` rounds of H T H and a measurement on qubit round % width, each followed by a CX so
// that it splits the shots mid-circuit; then H T H on the first `rotated_at_end` qubits and a
// measurement of each at the end, which terminal sampling splits.
circuit::Circuit splitting_rounds(uint64_t qubits, uint64_t width, uint64_t rounds, uint64_t rotated_at_end) {
    const Gate h = Gate::simple(GateKind::H), t = Gate::simple(GateKind::T), cx = Gate::simple(GateKind::CX);
    return make(qubits, width, [&](auto& c) {
        for (uint64_t round = 0; round < rounds; ++round) {
            const uint64_t q = round % width;
            c.push(h, {q});
            c.push(t, {q});
            c.push(h, {q});
            c.measure(q, q);
            c.push(cx, {q, (q + 1) % width});
        }
        for (uint64_t q = 0; q < rotated_at_end; ++q) {
            c.push(h, {q});
            c.push(t, {q});
            c.push(h, {q});
        }
        for (uint64_t q = 0; q < rotated_at_end; ++q) c.measure(q, q);
    });
}

// H on every qubit, T on the first `rotated` (each makes one qubit active), then optionally a
// measurement of qubit 0 that splits the shots mid-circuit, after which H T on it makes it active
// again; every qubit measured at the end when `measured`.
circuit::Circuit rotated_layer(uint64_t qubits, uint64_t rotated, bool split_mid, bool measured = true) {
    const Gate h = Gate::simple(GateKind::H), t = Gate::simple(GateKind::T);
    return make(qubits, qubits, [&](auto& c) {
        for (uint64_t q = 0; q < qubits; ++q) c.push(h, {q});
        for (uint64_t q = 0; q < rotated; ++q) c.push(t, {q});
        if (split_mid) {
            c.measure(0, 0);
            c.push(h, {0});
            c.push(t, {0});
        }
        if (measured)
            for (uint64_t q = 0; q < qubits; ++q) c.measure(q, q);
    });
}

simulator::RunResult run_on(std::size_t workers, const circuit::Circuit& c, uint64_t shots, uint64_t seed,
                            double memory_bytes) {
    std::variant<simulator::RunResult, simulator::RunError> out;
    threads::run_with(threads::Placement{threads::Placement::Kind::Count, workers},
                      [&] { out = nearclifford::run(c, shots, seed, memory_bytes); });
    if (auto* e = std::get_if<simulator::RunError>(&out)) ADD_FAILURE() << e->text();
    return std::get<simulator::RunResult>(out);
}

// Where a side runs depends on the room the memory leaves for copies of the state, the draws do
// not. At the least memory the run accepts, the root's chain of copies fills the budget and the
// other sides wait for the room it gives back as it moves on.
TEST(NearCliffordRun, SeededCountsDoNotDependOnTheCopiesAlive) {
    // Twelve splitting rounds, more than 2000 shots can halve, so the root's chain may need as
    // many copies as the shots allow; three active qubits split the groups again at the end.
    // Then dense vectors of 10 active qubits that dwarf the tableaux, split before the end and
    // at it.
    const circuit::Circuit circuits[] = {splitting_rounds(6, 6, 12, 3), rotated_layer(12, 10, true)};
    constexpr uint64_t shots = 2000, seed = 23;
    for (const circuit::Circuit& c : circuits) {
        double refused = 1, least = 1e12;
        while (least - refused > 1e-6 * least) {
            const double middle = (refused + least) / 2;
            const bool accepted = std::holds_alternative<simulator::RunResult>(nearclifford::run(c, shots, seed, middle));
            (accepted ? least : refused) = middle;
        }
        const simulator::RunResult ample = run_on(8, c, shots, seed, 1e12);
        EXPECT_GT(ample.counts.size(), 8u);
        for (std::size_t workers : {1, 2, 8}) {
            EXPECT_EQ(run_on(workers, c, shots, seed, least).counts, ample.counts)
                << "seed " << seed << ", pool " << workers << ", " << c.num_qubits << " qubits";
            EXPECT_EQ(run_on(workers, c, shots, seed, 1e12).counts, ample.counts)
                << "seed " << seed << ", pool " << workers << ", " << c.num_qubits << " qubits";
        }
    }
}

// Under a ledger limit, sides that run apart reserve their copies from the room the limit leaves
// while the counts of the groups that end are made beside them. Whether a run gives its counts
// depends on the limit alone: not on the workers, nor on which sides hold room when the counts
// grow, and a larger limit never takes counts away.
TEST(NearCliffordRun, AnyLimitAboveOneThatFitsARunGivesItsCounts) {
    const ledger_helpers::AllowanceGuard guard;
    struct Case {
        const char* name;
        circuit::Circuit circuit;
        uint64_t shots;
        uint64_t from, step;  // the smallest allowance tried, and the steps up from it
    };
    const Case cases[] = {
        // Dense vectors of 12 active qubits (64 KiB), split at the end by every measured one.
        {"splits at the end", rotated_layer(24, 12, false), 600, 200 << 10, 8 << 10},
        // A split before the end too, whose sides run apart while the other side samples.
        {"a split before the end", rotated_layer(24, 12, true), 600, 200 << 10, 8 << 10},
    };
    for (const Case& c : cases) {
        std::optional<simulator::Counts> counts;
        uint64_t first_fit = 0;
        for (uint64_t allowance = c.from; allowance < c.from + 48 * c.step; allowance += c.step) {
            ledger::testing_hooks::set_allowance(allowance);
            std::vector<bool> fits;
            for (std::size_t workers : {1, 4}) {
                std::variant<simulator::RunResult, simulator::RunError> out;
                threads::run_with(threads::Placement{threads::Placement::Kind::Count, workers},
                                  [&] { out = nearclifford::run(c.circuit, c.shots, 7); });
                fits.push_back(std::holds_alternative<simulator::RunResult>(out));
                if (const auto* r = std::get_if<simulator::RunResult>(&out)) {
                    if (!counts) counts = r->counts, first_fit = allowance;
                    EXPECT_EQ(r->counts, *counts) << c.name << ", allowance " << allowance << ", pool " << workers;
                    continue;
                }
                EXPECT_FALSE(counts) << c.name << ": " << std::get<simulator::RunError>(out).text() << " at "
                                     << allowance << " bytes on " << workers << " workers, though " << first_fit
                                     << " fit";
            }
            EXPECT_EQ(fits[0], fits[1]) << c.name << ", allowance " << allowance << ": one worker against four";
        }
        // The steps cross the least allowance that fits.
        EXPECT_TRUE(counts && first_fit > c.from) << c.name << ": the first fit is at " << first_fit;
    }
}

// The copies a run reserves give their vectors' bytes back as they go. Vectors of 16 and 17
// active qubits (1 and 2 MiB) are mapped on their own and unmapped when freed: their bytes leave
// the count at once, where memory freed to the C library stays in it, loose, until the library
// is asked for its free pages. Three measurements before the end split the shots and each side
// grows its vector back; the measurements at the end read dormant qubits only. What goes loose
// is the tableaux and the small vectors a chain may have grown through, a small share of what the
// run's copies held at their peak; given back loose, the vectors alone passed that peak. An
// outer scope keeps the run's own scope from asking the library at its end.
TEST(NearCliffordRun, UnmappedVectorsLeaveTheCountAsTheCopiesGo) {
    if (!ledger::MAP_BLOCKS) GTEST_SKIP() << "every block comes from the C library in this build";
    const Gate h = Gate::simple(GateKind::H), t = Gate::simple(GateKind::T);
    const circuit::Circuit c = make(20, 20, [&](auto& c) {
        for (uint64_t q = 0; q < 20; ++q) c.push(h, {q});
        for (uint64_t q = 0; q < 17; ++q) c.push(t, {q});
        for (uint64_t q = 0; q < 3; ++q) {
            c.measure(q, q);
            c.push(h, {q});
            c.push(t, {q});
        }
        for (uint64_t q = 17; q < 20; ++q) c.measure(q, q);
    });
    const ledger_helpers::AllowanceGuard guard;
    ledger::testing_hooks::set_allowance(uint64_t{1} << 33);
    for (std::size_t workers : {1, 8}) {
        threads::run_with(threads::Placement{threads::Placement::Kind::Count, workers}, [&] {
            const ledger::Scope outer;
            const uint64_t loose = ledger::loose();
            const auto out = nearclifford::run(c, 1000, 3);
            ASSERT_TRUE(std::holds_alternative<simulator::RunResult>(out)) << std::get<simulator::RunError>(out).text();
            EXPECT_LT(ledger::loose() - loose, ledger_helpers::growth() / 8) << "pool " << workers;
        });
    }
}

// A run's outcome in a table of cases: counts when `text` is empty, else that refusal.
void expect_outcome(const std::variant<simulator::RunResult, simulator::RunError>& out, const char* name,
                    const std::string& text) {
    if (text.empty()) {
        EXPECT_TRUE(std::holds_alternative<simulator::RunResult>(out))
            << name << ": " << std::get<simulator::RunError>(out).text();
    } else {
        ASSERT_TRUE(std::holds_alternative<simulator::RunError>(out)) << name;
        EXPECT_EQ(std::get<simulator::RunError>(out).text(), text) << name;
    }
}

// A run in batches keeps the prefix state for the batches after the first, counted with the
// records for the whole run. Its dense vector of 19 active qubits (8 MiB) is mapped on its own
// and unmapped with the state, so its bytes leave the count at once when the run gives that count
// back, whether it ends with its counts or is refused once the count is taken (here the ledger's
// limit leaves no room for the root's chain of copies beside it); given back loose, they would
// stay held until the C library is next asked for its free pages. 500 shots run in batches of 128
// and the measurements at the end read dormant qubits only, so no split copies the state. An
// outer scope keeps the run's own scope from asking the library at its end.
TEST(NearCliffordRun, AKeptPrefixVectorLeavesTheCountWithTheRun) {
    if (!ledger::MAP_BLOCKS) GTEST_SKIP() << "every block comes from the C library in this build";
    const Gate h = Gate::simple(GateKind::H), t = Gate::simple(GateKind::T);
    const circuit::Circuit c = make(22, 3, [&](auto& c) {
        for (uint64_t q = 0; q < 22; ++q) c.push(h, {q});
        for (uint64_t q = 0; q < 19; ++q) c.push(t, {q});
        for (uint64_t q = 19; q < 22; ++q) c.measure(q, q - 19);
    });
    constexpr uint64_t shots = 500;
    constexpr double shot_bytes = 20000;  // two words of 64 shots
    const double vector = nearclifford::dense::bytes_for(19);
    struct Case {
        const char* name;
        uint64_t allowance;
        std::string text;  // empty: the run ends with its counts
    };
    const std::vector<Case> cases = {
        {"the run ends", uint64_t{1} << 33, ""},
        {"refused beside the kept state", 24 * ledger_helpers::MIB,
         "the `near_clifford` method ran out of memory for 22 qubits, 3 classical bits and 500 shots"},
    };
    const ledger_helpers::AllowanceGuard guard;
    for (const Case& k : cases) {
        for (std::size_t workers : {1, 8}) {
            // A scope under a small allowance asks the C library for its free pages as it ends, so
            // that what earlier runs left loose is not trimmed away during the one measured.
            ledger::testing_hooks::set_allowance(ledger_helpers::MIB);
            { const ledger::Scope settle; }
            ledger::testing_hooks::set_allowance(k.allowance);
            threads::run_with(threads::Placement{threads::Placement::Kind::Count, workers}, [&] {
                const ledger::Scope outer;
                const double loose = static_cast<double>(ledger::loose());
                const auto out = nearclifford::run(c, shots, 3, 1e9, shot_bytes);
                expect_outcome(out, k.name, k.text);
                if (const auto* r = std::get_if<simulator::RunResult>(&out)) {
                    EXPECT_EQ(r->stats.peak_active_qubits, 19u) << k.name;
                }
                // The count held the kept vector before it was given back.
                EXPECT_GE(static_cast<double>(ledger_helpers::growth()), vector) << k.name;
                EXPECT_LT(static_cast<double>(ledger::loose()) - loose, vector) << k.name << ", pool " << workers;
            });
        }
    }
}

// A split needs both sides alive, so the root's chain of copies cannot wait for room: when it
// does not fit beside the records, the run is refused before it starts. The chain is as deep as
// the shots can halve and as the measurements and resets ahead (mid-circuit, or at the end on
// qubits that rotations may make active) can split.
TEST(NearCliffordRun, ChainsOfCopiesThatDoNotFitAreRefused) {
    const Gate h = Gate::simple(GateKind::H), x = Gate::simple(GateKind::X);
    struct Case {
        const char* name;
        circuit::Circuit circuit;
        uint64_t shots;
        double memory_bytes;
        double shot_bytes;
        std::string text;  // empty: accepted
    };
    const circuit::Circuit one_split = make(150000, 1, [&](auto& c) {
        c.push(h, {0});
        c.measure(0, 0);
        c.push(x, {0});
    });
    // A tableau of 1000 qubits takes 784,000 bytes.
    const circuit::Circuit twenty_splits = splitting_rounds(1000, 20, 20, 0);
    const circuit::Circuit rotated_at_end = splitting_rounds(1000, 3, 0, 3);
    const circuit::Circuit clifford_at_end = make(1000, 3, [&](auto& c) {
        for (uint64_t q = 0; q < 3; ++q) c.push(h, {q});
        for (uint64_t q = 0; q < 3; ++q) c.measure(q, q);
    });
    const circuit::Circuit small_split = make(1000, 1, [&](auto& c) {
        c.push(h, {0});
        c.measure(0, 0);
        c.push(x, {0});
    });
    const std::vector<Case> cases = {
        {"one split of a tableau that fits once", one_split, 1000, 0x1.0p34 * 1.25, nearclifford::SHOT_RECORD_BYTES,
         "the `near_clifford` method cannot fit the 2 copies of the tableau of 150000 qubits that splitting 1000 "
         "shots may hold at once beside their records in the 21474836480 bytes of memory available"},
        {"16 shots halve four times", twenty_splits, 16, 4e6, nearclifford::SHOT_RECORD_BYTES,
         "the `near_clifford` method cannot fit the 5 copies of the tableau of 1000 qubits that splitting 16 shots "
         "may hold at once beside their records in the 4000000 bytes of memory available"},
        {"8 shots halve three times", twenty_splits, 8, 4e6, nearclifford::SHOT_RECORD_BYTES, ""},
        {"three active qubits at the end", rotated_at_end, 1000, 3e6, nearclifford::SHOT_RECORD_BYTES,
         "the `near_clifford` method cannot fit the 4 copies of the tableau of 1000 qubits that splitting 1000 "
         "shots may hold at once beside their records in the 3000000 bytes of memory available"},
        {"no active qubits at the end", clifford_at_end, 1000, 3e6, nearclifford::SHOT_RECORD_BYTES, ""},
        {"one split in a single batch", small_split, 1000, 2.8e6, nearclifford::SHOT_RECORD_BYTES, ""},
        // Later batches start from the prefix state, kept beside the chain.
        {"one split in batches", small_split, 1000, 2.8e6, 40000,
         "the `near_clifford` method cannot fit the 3 copies of the tableau of 1000 qubits that splitting 64 shots "
         "may hold at once beside their records in the 2800000 bytes of memory available"},
    };
    for (const Case& c : cases) {
        expect_outcome(nearclifford::run(c.circuit, c.shots, 3, c.memory_bytes, c.shot_bytes), c.name, c.text);
    }
}

// The dense vectors count with everything else, up front: the vector at the peak with the one it
// grows from must fit beside the tableau and a shot's records, and a chain of splits holds more.
// A split at the end copies the shared vector before both sides shrink (2.5 vectors of the
// largest size at once); one before the end leaves a side that may grow its vector back (one
// more). With 16 active qubits a vector takes 1 MiB.
TEST(NearCliffordRun, DenseVectorsThatDoNotFitAreRefused) {
    const double mib = 1024.0 * 1024.0;
    struct Case {
        const char* name;
        circuit::Circuit circuit;
        uint64_t shots;
        double memory_bytes;
        std::string text;  // empty: accepted
    };
    const std::string copies =
        "the `near_clifford` method cannot fit the 7 copies of the state of 20 qubits, with dense vectors of up to 16 "
        "active qubits, that splitting 100 shots may hold at once beside their records in the ";
    const std::vector<Case> cases = {
        {"one shot", rotated_layer(20, 16, false), 1, 2.5 * mib, ""},
        {"splits at the end", rotated_layer(20, 16, false), 100, 2.5 * mib, copies + "2621440 bytes of memory available"},
        {"room for splits at the end", rotated_layer(20, 16, false), 100, 3.75 * mib, ""},
        {"a split before the end", rotated_layer(20, 16, true), 100, 3.75 * mib, copies + "3932160 bytes of memory available"},
        {"room for a split before the end", rotated_layer(20, 16, true), 100, 5.0 * mib, ""},
        {"one shot, a vector too large", rotated_layer(20, 16, false), 1, 1.25 * mib,
         "the `near_clifford` method cannot fit the dense vector of 16 active qubits in the 1310720 bytes of memory "
         "available"},
        // Without a measurement one shot stands for all: no frames, bit rows or keys for 100000
        // shots (2.4 MB) beside the vector.
        {"no records per shot without a measurement", rotated_layer(20, 16, false, false), 100000, 4.5e6, ""},
    };
    for (const Case& c : cases) {
        expect_outcome(nearclifford::run(c.circuit, c.shots, 3, c.memory_bytes), c.name, c.text);
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// Runs `c` on 8 workers in a fresh child process, whose peak resident size (VmHWM) counts this run
// alone. Exits 0 when the run went and its peak stayed within `budget`, 1 when the peak passed
// it, 2 when the run was refused.
[[noreturn]] void run_within_budget(const circuit::Circuit& c, uint64_t shots, double budget) {
    // Blocks from a megabyte up are mapped on their own, so that a freed copy leaves the
    // resident set at once instead of staying in the allocator's heap.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    std::variant<simulator::RunResult, simulator::RunError> out;
    threads::run_with(threads::Placement{threads::Placement::Kind::Count, 8},
                      [&] { out = nearclifford::run(c, shots, 5, budget); });
    if (!std::holds_alternative<simulator::RunResult>(out)) std::_Exit(2);
    std::ifstream status("/proc/self/status");
    double peak = -1;
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) peak = std::atof(line.c_str() + 6) * 1024;
    std::fprintf(stderr, "peak resident size %.0f bytes, budget %.0f bytes\n", peak, budget);
    std::_Exit(peak > 0 && peak <= budget ? 0 : 1);
}

TEST(NearCliffordRunDeathTest, TheCopiesAliveStayWithinTheBudget) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        circuit::Circuit circuit;
        double budget;
        int exit_code;
    };
    const double tableau = static_cast<double>(*stabilizer::tableau::memory_bytes(6000));
    const double vector = nearclifford::dense::bytes_for(22);  // 64 MiB
    const Case cases[] = {
        // Eight splitting rounds on tableaux of 6000 qubits (27 MB) that dwarf everything else.
        // Unbounded, about 28 copies of the state are alive at the peak; the budget holds 15, 9
        // of which the root's chain may need.
        {"tableaux", splitting_rounds(6000, 8, 8, 0), 15 * tableau, 0},
        // Dense vectors of 22 active qubits dwarf the rest. Splits at the end hold 2.5 of them at
        // once, which two do not hold; a split before the end leaves a side that grows its
        // vector of 21 back, and both sides then split at the end.
        {"splits at the end, no room", rotated_layer(22, 22, false), 2 * vector, 2},
        {"splits at the end", rotated_layer(22, 22, false), 4 * vector, 0},
        {"a split before the end, no room", rotated_layer(22, 21, true), 1.25 * vector, 2},
        {"a split before the end", rotated_layer(22, 21, true), 2.5 * vector, 0},
    };
    for (const Case& c : cases)
        EXPECT_EXIT(run_within_budget(c.circuit, 1000, c.budget), testing::ExitedWithCode(c.exit_code), "") << c.name;
}
#endif

TEST(NearCliffordTerminal, FramesAndRowsSelectShotsInOrder) {
    nearclifford::ShotFrames f = nearclifford::ShotFrames::create(2, 100);
    EXPECT_EQ(f.words, 2u);
    // Shot t has an X part on qubit 1 when t is odd.
    for (uint64_t t = 1; t < 100; t += 2) f.x[1 * 2 + t / 64] |= uint64_t{1} << (t % 64);
    const std::vector<uint64_t> odd{0xAAAAAAAAAAAAAAAAull, 0xAAAAAAAAAull};
    const nearclifford::ShotFrames picked = f.select(odd, 2);
    EXPECT_EQ(picked.shots, 50u);
    EXPECT_EQ(picked.words, 1u);
    EXPECT_EQ(picked.x[1], (uint64_t{1} << 50) - 1);
    EXPECT_EQ(picked.x[0], 0u);
    const nearclifford::BitRows rows = nearclifford::select_rows(100, {{~0ull, 0xFFFFFFFFFull}}, odd);
    EXPECT_EQ(rows, (nearclifford::BitRows{{(uint64_t{1} << 50) - 1}}));
    EXPECT_EQ(nearclifford::select_rows(100, {{~0ull, 0xFFFFFFFFFull}}, std::vector<uint64_t>{0, 0}),
              (nearclifford::BitRows{{}}));
}

}  // namespace
