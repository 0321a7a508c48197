// The stabilizer run: edge cases, error texts, seeds on every pool, shot groups, and counts
// against the statevector method on random Clifford circuits with mid-circuit measurements.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/counts.hpp"
#include "counts_helpers.hpp"
#include "simulator/run.hpp"
#include "stabilizer/run.hpp"
#include "threads.hpp"

namespace {

using circuit::Gate;
using circuit::GateKind;
using Counts = counts_helpers::CountMap;
using counts_helpers::as_map;

// Builds a circuit with the given qubit and classical-bit counts, then hands it by reference to
// the body callable, which pushes the gates and measurements.
circuit::Circuit make(uint64_t qubits, uint64_t clbits, auto&& body) {
    circuit::Circuit c;
    c.num_qubits = qubits;
    c.num_clbits = clbits;
    body(c);
    return c;
}

// Pushes a gate that takes no parameters onto the listed qubits.
void gate(circuit::Circuit& c, GateKind kind, std::vector<uint64_t> qubits) { c.push(Gate::simple(kind), qubits); }

// A string alternative from the run is an error text. It is reported as a non-fatal failure and an
// empty map is returned, so the caller's comparison also fails instead of the later std::get
// throwing.
Counts counts_of(const circuit::Circuit& c, uint64_t shots, uint64_t seed) {
    auto out = stabilizer::run(c, shots, seed);
    if (auto* message = std::get_if<std::string>(&out)) {
        ADD_FAILURE() << *message;
        return {};
    }
    return as_map(std::get<simulator::RunResult>(out).counts);
}

// Uses seed 1 and returns the error text. On a successful run it returns the "<no message>"
// sentinel, so an expected-text comparison fails with a readable value.
std::string message_of(const circuit::Circuit& c, uint64_t shots) {
    auto out = stabilizer::run(c, shots, 1);
    if (auto* message = std::get_if<std::string>(&out)) return *message;
    return "<no message>";
}

TEST(StabilizerRun, EdgeCases) {
    struct Case {
        const char* name;
        circuit::Circuit circuit;
        uint64_t shots;
        Counts want;
    };
    // Unmeasured classical bits read 0 in every shot, so 2 qubits and 3 clbits give "000" 100
    // times. Zero clbits give the empty key, and zero shots give no keys at all. The one-entry
    // matrix goes on no qubits, and the run must accept it with qubit 0 still measuring 0.
    const std::vector<Case> cases = {
        {"no shots", make(1, 1, [](auto& c) { gate(c, GateKind::H, {0}); c.measure(0, 0); }), 0, {}},
        {"no measurement", make(2, 3, [](auto& c) { gate(c, GateKind::H, {0}); }), 100, {{"000", 100}}},
        {"no clbits", make(2, 0, [](auto& c) { gate(c, GateKind::H, {0}); }), 100, {{"", 100}}},
        {"no qubits", make(0, 2, [](auto&) {}), 7, {{"00", 7}}},
        {"x then measure", make(1, 1, [](auto& c) { gate(c, GateKind::X, {0}); c.measure(0, 0); }), 65, {{"1", 65}}},
        {"reset after h", make(1, 1, [](auto& c) { gate(c, GateKind::H, {0}); c.reset(0); c.measure(0, 0); }), 300, {{"0", 300}}},
        {"unitary phase", make(1, 1, [](auto& c) { c.push(Gate::from_matrix(matrix::Matrix::from_entries({{0.0, 1.0}})), {}); c.measure(0, 0); }), 3, {{"0", 3}}},
    };
    // Every case runs with seed 5, so a failure repeats exactly.
    for (const Case& c : cases) EXPECT_EQ(counts_of(c.circuit, c.shots, 5), c.want) << c.name;

    // For 10000 fair shots the standard deviation is sqrt(10000 * 0.25) = 50, so the 300 tolerance
    // is six deviations around 5000.
    const Counts half = counts_of(make(1, 1, [](auto& c) { gate(c, GateKind::H, {0}); c.measure(0, 0); }), 10000, 5);
    ASSERT_EQ(half.size(), 2u);
    EXPECT_NEAR(double(half.at("0")), 5000.0, 300.0);
    // The Bell pair's two bits always agree, so only "00" and "11" may appear.
    const Counts bell = counts_of(make(2, 2, [](auto& c) {
        gate(c, GateKind::H, {0});
        gate(c, GateKind::CX, {0, 1});
        c.measure(0, 0);
        c.measure(1, 1);
    }), 1000, 5);
    for (const auto& [key, count] : bell) EXPECT_TRUE(key == "00" || key == "11") << key;
    // Qubit 2 is measured twice with an H on qubit 0 in between. The second result must repeat the
    // first, so clbits 1 and 0 agree.
    const Counts twice = counts_of(make(3, 2, [](auto& c) {
        gate(c, GateKind::H, {2});
        c.measure(2, 0);
        gate(c, GateKind::H, {0});
        c.measure(2, 1);
    }), 1000, 5);
    for (const auto& [key, count] : twice) EXPECT_TRUE(key == "00" || key == "11") << key;
    auto result = stabilizer::run(make(2, 1, [](auto& c) {
        gate(c, GateKind::I, {0});
        c.push(Gate::with_angle(GateKind::RZ, 0.0), {1});
        c.measure(0, 0);
    }), 10, 1);
    const auto& stats = std::get<simulator::RunResult>(result).stats;
    EXPECT_EQ(stats.gates, 2u);
    EXPECT_EQ(stats.backend, simulator::BACKEND_NOT_RECORDED);
    EXPECT_FALSE(stats.fidelity || stats.max_bond_dimension || stats.peak_active_qubits);
}

TEST(StabilizerRun, ErrorTexts) {
    // Zero shots does not skip the Clifford check.
    EXPECT_EQ(message_of(make(1, 0, [](auto& c) { gate(c, GateKind::T, {0}); }), 0), "T is not a Clifford gate");
    // The angle appears in the text, so a non-Clifford rotation is named as RZ(0.1).
    EXPECT_EQ(message_of(make(2, 0, [](auto& c) {
                  gate(c, GateKind::H, {0});
                  c.push(Gate::with_angle(GateKind::RZ, 0.1), {1});
              }), 10),
              "RZ(0.1) is not a Clifford gate");
    const std::string prefix = "the `stabilizer` method cannot fit the tableau of ";
    // Checks only that the text starts with the prefix, the qubit count and " qubits in the ",
    // because rfind at position 0 is a starts-with test. The rest of the text is not compared.
    for (uint64_t qubits : {uint64_t{1} << 22, uint64_t{1} << 40, ~uint64_t{0}}) {
        circuit::Circuit wide;
        wide.num_qubits = qubits;
        EXPECT_EQ(message_of(wide, 1).rfind(prefix + std::to_string(qubits) + " qubits in the ", 0), 0u) << qubits;
    }
    // A record no vector can hold is a message too, not a crash.
    circuit::Circuit tall;
    tall.num_qubits = 1;
    // 2^61 classical bits is 2305843009213693952, and the message lists the qubits, the clbits and
    // the shots.
    tall.num_clbits = uint64_t{1} << 61;
    EXPECT_EQ(message_of(tall, 1), "the `stabilizer` method ran out of memory for 1 qubits, 2305843009213693952 classical bits and 1 shots");
    // Through the driver the message becomes a RunError.
    simulator::Options named;
    named.backend = simulator::Backend::Stabilizer;
    // Picks the stabilizer backend explicitly. With float precision the driver passes the same
    // text on inside a RunError.
    auto out = simulator::run<float>(make(1, 0, [](auto& c) { gate(c, GateKind::T, {0}); }), 1, named);
    ASSERT_TRUE(std::holds_alternative<simulator::RunError>(out));
    EXPECT_EQ(std::get<simulator::RunError>(out).text(), "T is not a Clifford gate");
}

// Layers of 64 or more Pauli gates meeting a positive balance: the circuit whose layouts (and
// so whose seeded outcomes) once depended on the pool size.
circuit::Circuit pauli_layers() {
    // 100 qubits and 40 clbits over four rounds, and round r writes clbits 10r to 10r+9. Eight
    // measurements follow a full H layer. One follows 100 Pauli gates, X where q % 3 is nonzero
    // and Z on multiples of 3. One follows 50 CX gates on the pairs (0,1), (2,3) and onward.
    return make(100, 40, [](auto& c) {
        for (int round = 0; round < 4; ++round) {
            for (uint64_t q = 0; q < 100; ++q) gate(c, GateKind::H, {q});
            for (uint64_t q = 0; q < 8; ++q) c.measure(q + 10 * round, q + 10 * round);
            for (uint64_t q = 0; q < 100; ++q) gate(c, q % 3 ? GateKind::X : GateKind::Z, {q});
            c.measure(8 + 10 * round, 8 + 10 * round);
            for (uint64_t q = 0; q < 99; q += 2) gate(c, GateKind::CX, {q, q + 1});
            c.measure(9 + 10 * round, 9 + 10 * round);
        }
    });
}

TEST(StabilizerRun, SeedGivesTheSameCountsOnEveryPool) {
    const circuit::Circuit c = pauli_layers();
    for (uint64_t seed : {3, 11, 2026}) {
        std::vector<Counts> runs;
        for (std::size_t workers : {1, 2, 3, 8}) {
            // run_with runs the callback under a pool of the given worker count, so each counts_of
            // call sees 1, 2, 3 and then 8 workers.
            threads::run_with(threads::Placement{threads::Placement::Kind::Count, workers},
                              [&] { runs.push_back(counts_of(c, 3000, seed)); });
        }
        // i indexes the list of pools, not a worker count. Every run must equal the single-worker
        // one.
        for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_EQ(runs[i], runs[0]) << "seed " << seed << ", pool " << i;
    }
}

TEST(StabilizerRun, ShotGroupsGiveTheSameCounts) {
    const circuit::Circuit c = pauli_layers();
    auto grouped = [&](uint64_t group_words) {
        // The same seed 42 and 1000 shots at each grouping argument. A grouping of 1000 is the
        // reference the smaller groupings must reproduce.
        auto out = stabilizer::run_in_groups(c, 1000, 42, group_words);
        return as_map(std::get<simulator::RunResult>(out).counts);
    };
    const Counts whole = grouped(1000);
    EXPECT_EQ(grouped(1), whole);
    EXPECT_EQ(grouped(3), whole);
    // More than 128 classical bits are counted as keys of three words, also in groups.
    const circuit::Circuit wide = make(2, 130, [](auto& c) {
        gate(c, GateKind::H, {0});
        c.measure(0, 129);
        c.measure(0, 0);
    });
    auto strings = [&](uint64_t group_words) {
        return as_map(std::get<simulator::RunResult>(stabilizer::run_in_groups(wide, 200, 4, group_words)).counts);
    };
    // The map is ordered, so begin() is the all-zero key. The highest clbit is written leftmost,
    // so the other key is "1", 128 zeros and "1".
    const Counts all = strings(10);
    EXPECT_EQ(strings(1), all);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all.begin()->first, std::string(130, '0'));
    EXPECT_EQ(all.rbegin()->first, "1" + std::string(128, '0') + "1");
}

// Counting takes one of three roads by the number of distinct outcomes: a direct table (narrow
// outcomes), a small table of distinct keys, or a plain sort when a piece has too many.
TEST(StabilizerRun, CountingRoadsAgree) {
    struct Case {
        const char* road;
        uint64_t random_bits, copies;  // H on the first qubits; CX copies them onward
        uint64_t shots;
    };
    // Direct: 10 random bits, 1024 outcomes in 20000 shots. Distinct keys: 8 random bits copied
    // onto 9 more qubits, 256 outcomes on 17 bits. Sorted: 17 random bits, up to 131072 outcomes,
    // more than the 70000 shots.
    for (const Case& c : {Case{"direct", 10, 0, 20000}, Case{"distinct keys", 8, 9, 70000}, Case{"sorted", 17, 0, 70000}}) {
        const uint64_t width = c.random_bits + c.copies;
        const circuit::Circuit circ = make(width, width, [&](auto& k) {
            for (uint64_t q = 0; q < c.random_bits; ++q) gate(k, GateKind::H, {q});
            // Qubit q copies qubit q - random_bits. With more copies than random bits the control
            // can itself be a copy, as qubit 16 copies qubit 8, which copies qubit 0, so the
            // equality below still holds.
            for (uint64_t q = c.random_bits; q < width; ++q) gate(k, GateKind::CX, {q - c.random_bits, q});
            for (uint64_t q = 0; q < width; ++q) k.measure(q, q);
        });
        const Counts counts = counts_of(circ, c.shots, 9);
        uint64_t total = 0;
        std::vector<uint64_t> ones(width, 0);
        for (const auto& [key, count] : counts) {
            total += count;
            ASSERT_EQ(key.size(), width) << c.road;
            for (uint64_t q = 0; q < width; ++q) {
                // The key's rightmost character is clbit 0, so qubit q's bit sits at width - 1 -
                // q.
                const char bit = key[width - 1 - q];
                if (bit == '1') ones[q] += count;
                if (q >= c.random_bits) {
                    ASSERT_EQ(bit, key[width - 1 - (q - c.random_bits)]) << c.road << " " << key;
                }
            }
        }
        EXPECT_EQ(total, c.shots) << c.road;
        // With 10 or fewer random bits every outcome should appear: 1024 in 20000 shots, or 256 in
        // 70000. With 17 bits the shots cannot cover them all, so the size is not checked.
        if (c.random_bits <= 10) {
            EXPECT_EQ(counts.size(), uint64_t{1} << c.random_bits) << c.road;
        }
        // Copies are also fair bits, so every qubit, copied or random, must read 1 in 0.48 to 0.52
        // of the shots.
        for (uint64_t q = 0; q < width; ++q) EXPECT_NEAR(double(ones[q]) / double(c.shots), 0.5, 0.02) << c.road << " qubit " << q;
    }
}

// Random Clifford circuits with mid-circuit measurements and resets: the two methods' counts
// agree by a two-sample chi-square test.
TEST(StabilizerRun, CountsAgreeWithTheStatevectorMethod) {
    // The eleven kinds are indexed by pick values 0 to 10. Picks 11 to 13 choose a U gate, a
    // mid-circuit measurement and a reset.
    const GateKind kinds[] = {GateKind::H, GateKind::S, GateKind::Sdg, GateKind::X, GateKind::Y,
                              GateKind::Z, GateKind::SX, GateKind::CX, GateKind::CY, GateKind::CZ,
                              GateKind::SWAP};
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        std::mt19937_64 rng(seed);
        // n is 3, 4 or 5. The two extra clbits n and n+1 take the mid-circuit measurements.
        const uint64_t n = 3 + rng() % 3;
        const circuit::Circuit c = make(n, n + 2, [&](auto& c) {
            for (int i = 0; i < 30; ++i) {
                const unsigned pick = rng() % 14;
                // a + 1 + (0 to n-2), taken mod n, never equals a, so b is a different qubit.
                const uint64_t a = rng() % n, b = (a + 1 + rng() % (n - 1)) % n;
                if (pick < 11) {
                    const GateKind k = kinds[pick];
                    if (Gate::simple(k).arity() == 1) gate(c, k, {a});
                    else gate(c, k, {a, b});
                } else if (pick == 11) {
                    // counts_of fails the test on an error text, so the stabilizer run must accept
                    // this U gate.
                    c.push(Gate::u(M_PI / 2, M_PI, -M_PI / 2), {a});
                } else if (pick == 12) {
                    c.measure(a, n + (rng() % 2));
                } else {
                    c.reset(a);
                }
            }
            // The final measurements fill clbits 0 to n-1 and may be preceded by writes to the
            // same clbits.
            for (uint64_t q = 0; q < n; ++q) c.measure(q, q);
        });
        const uint64_t shots = 4000;
        const Counts stab = counts_of(c, shots, seed);
        simulator::Options options;
        options.seed = seed;
        options.backend = simulator::Backend::Statevector;
        // The statevector run uses the same seed and shot count. The two samplers differ, so only
        // the distributions are compared.
        const Counts dense = as_map(std::get<simulator::RunResult>(simulator::run<double>(c, shots, options)).counts);
        double chi2 = 0;
        std::size_t bins = 0;
        // Adding 0 inserts the keys only the statevector run produced, so the loop sees the union
        // of outcomes.
        Counts all = stab;
        for (const auto& [k, v] : dense) all[k] += 0;
        for (const auto& [key, unused] : all) {
            const double a = stab.count(key) ? double(stab.at(key)) : 0.0;
            const double b = dense.count(key) ? double(dense.at(key)) : 0.0;
            // With equal totals on both sides, (a - b)^2 / (a + b) per outcome is the two-sample
            // chi-square term.
            chi2 += (a - b) * (a - b) / (a + b);
            ++bins;
        }
        // A chi-square variable has variance 2 df, so the bound is seven deviations plus 10. With
        // 32 outcomes, df = 31 and the bound is 31 + 7 * sqrt(62) + 10, about 96.
        const double df = double(bins > 1 ? bins - 1 : 1);
        EXPECT_LT(chi2, df + 7 * std::sqrt(2 * df) + 10) << "seed " << seed << ", " << bins << " outcomes";
    }
}

}  // namespace
