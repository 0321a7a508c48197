// The state-vector method's memory, counted in the process's ledger: a run counts its state and
// records before it touches them and is refused with its texts when they would pass the limit,
// and a state moved out gives its memory back as the copy is written.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "circuit.hpp"
#include "ledger.hpp"
#include "statevector/run.hpp"
#include "statevector/state.hpp"
#include "state_helpers.hpp"
#include "ledger_helpers.hpp"

namespace {

using ledger_helpers::AllowanceGuard;
using ledger_helpers::growth;
using ledger_helpers::MIB;

using circuit::Gate;
using circuit::GateKind;

using Pass = std::vector<std::pair<uint64_t, uint64_t>>;

// A state of 22 qubits (64 MiB) is moved out in windows of 16 MiB; each case leaves a different
// qubit map behind, as the cache-blocked driver does. The copy equals copy_to's, the output is
// counted in full, the state's count is given back, and at no point does the count hold more
// than the state and one window (or one group when a window does not fit).
TEST(StatevectorMemory, AStateMovedOutGivesItsMemoryBackAsItGoes) {
    struct Case {
        const char* name;
        uint64_t qubits;
        std::vector<Pass> passes;  // swap passes that shape the qubit map
        uint64_t room_beside_state;
        uint64_t most_beside_state;  // the largest count beside the state while moving
    };
    const Case cases[] = {
        {"in place, one range", 12, {}, 64 * MIB, 2 * MIB},
        {"in place, four windows", 22, {}, 64 * MIB, 16 * MIB},
        {"a low logical bit far up: groups of two ranges", 22, {{{7, 20}}}, 64 * MIB, 16 * MIB},
        {"every low logical bit far up: a swap pass first",
         22,
         {{{2, 16}, {3, 17}, {4, 18}, {5, 19}, {6, 20}, {7, 21}}},
         64 * MIB,
         16 * MIB},
        {"no room for a window: one group at a time", 22, {{{7, 20}}}, 5 * MIB, 4 * MIB},
    };
    const AllowanceGuard guard;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t state_bytes = state::StateVector<double>::mapped_bytes(c.qubits);
        ledger::testing_hooks::set_allowance(state_bytes + c.room_beside_state);
        const ledger::Scope scope;
        const uint64_t start = ledger::in_use();
        auto s = state_helpers::make_zero<double>(c.qubits);
        std::mt19937_64 rng(c.qubits);
        std::uniform_real_distribution<double> value(-1.0, 1.0);
        for (std::size_t i = 0; i < s.buffer.len; ++i) s.data()[i] = value(rng);
        for (const Pass& pass : c.passes) s.swap_physical(pass);
        const std::vector<matrix::Complex> expected = s.to_vec();

        std::vector<matrix::Complex> out(expected.size());
        ledger::Reserved written;
        std::move(s).move_to(out.data(), written);
        EXPECT_TRUE(out == expected);
        EXPECT_EQ(written.bytes(), expected.size() * sizeof(matrix::Complex));
        EXPECT_EQ(s.buffer.ptr, nullptr);
        EXPECT_EQ(ledger::in_use(), start + written.bytes());
        EXPECT_LE(growth(), state_bytes + c.most_beside_state);
    }
}

TEST(StatevectorMemory, AMoveWithoutRoomForOneGroupIsRefused) {
    const AllowanceGuard guard;
    const uint64_t state_bytes = state::StateVector<double>::mapped_bytes(20);
    ledger::testing_hooks::set_allowance(state_bytes + MIB);
    const ledger::Scope scope;
    auto s = state_helpers::make_zero<double>(20);
    std::vector<matrix::Complex> out(s.len());
    ledger::Reserved written;
    EXPECT_THROW(std::move(s).move_to(out.data(), written), std::bad_alloc);
    EXPECT_EQ(written.bytes(), 0u);
}

circuit::Circuit measured_layers(uint64_t n, bool per_shot) {
    circuit::Circuit c;
    c.num_qubits = n;
    c.num_clbits = n;
    for (uint64_t q = 0; q < n; ++q) c.push(Gate::simple(GateKind::H), {q});
    if (per_shot) {
        c.measure(0, 0);
        c.push(Gate::with_angle(GateKind::RX, 0.4), {0});
    }
    for (uint64_t q = 0; q + 1 < n; ++q) c.push(Gate::simple(GateKind::CX), {q, q + 1});
    for (uint64_t q = 0; q < n; ++q) c.measure(q, q);
    return c;
}

// The run counts its 8 MiB state and then its records before it maps anything; with room for
// neither, for the state alone, or for both beside what another run holds, it ends with the
// matching text, naming the room the count had left.
TEST(StatevectorMemory, ARunIsRefusedWhenItsStateOrRecordsWouldPassTheLimit) {
    struct Case {
        const char* name;
        bool per_shot;
        uint64_t shots;
        uint64_t allowance;
        uint64_t held_elsewhere;  // counted by another scope before the run starts
        std::string expected;     // the error text, or empty when the run goes
    };
    const uint64_t state_bytes = state::StateVector<float>::mapped_bytes(20);
    ASSERT_EQ(state_bytes, 8 * MIB);
    const std::string state_text = "the `statevector` method cannot fit the state of 20 qubits in the ";
    auto records_text = [&](uint64_t shots, uint64_t room) {
        return "the `statevector` method cannot fit the records of " + std::to_string(shots) +
               " shots and 20 classical bits beside the state of 20 qubits in the " +
               std::to_string(state_bytes + room) + " bytes of memory available";
    };
    const Case cases[] = {
        {"no room for the state", false, 3000, state_bytes - 1, 0, state_text + "8388607 bytes of memory available"},
        {"room for the state, not its records", false, 3000, state_bytes + 1000, 0, records_text(3000, 1000)},
        {"room for both", false, 3000, state_bytes + MIB, 0, ""},
        {"room for both, shot by shot", true, 8, state_bytes + MIB, 0, ""},
        {"room for the state, not its records, shot by shot", true, 8, state_bytes + 100, 0, records_text(8, 100)},
        {"another run holds the room", false, 3000, state_bytes + MIB, 2 * MIB,
         state_text + std::to_string(state_bytes - MIB) + " bytes of memory available"},
    };
    const AllowanceGuard guard;
    simulator::Options options;
    options.seed = 11;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ledger::testing_hooks::set_allowance(c.allowance);
        const ledger::Scope other;
        const ledger::Reserved held(c.held_elsewhere);
        const uint64_t start = ledger::in_use();
        {
            auto out = statevector::run<float>(measured_layers(20, c.per_shot), c.shots, options);
            if (c.expected.empty()) {
                ASSERT_TRUE(std::holds_alternative<simulator::RunResult>(out)) << std::get<simulator::RunError>(out).text();
                EXPECT_EQ(std::get<simulator::RunResult>(out).counts.total_shots(), c.shots);
                EXPECT_GE(growth(), c.held_elsewhere + state_bytes);
            } else {
                ASSERT_TRUE(std::holds_alternative<simulator::RunError>(out));
                EXPECT_EQ(std::get<simulator::RunError>(out).text(), c.expected);
            }
        }
        // Everything the run counted is given back once its result is gone.
        EXPECT_EQ(ledger::in_use(), start);
    }
}

// `gates` gates on `n` qubits, RX on an even qubit and CX onto the next, then every qubit
// measured; with `measured_first`, qubit 0 is measured before them, so the run goes shot by shot.
circuit::Circuit long_chain(uint64_t n, uint64_t gates, bool measured_first) {
    circuit::Circuit c;
    c.num_qubits = n;
    c.num_clbits = n;
    if (measured_first) {
        c.push(Gate::simple(GateKind::H), {0});
        c.measure(0, 0);
    }
    for (uint64_t k = 0; k < gates; k += 2) {
        const uint64_t q = k % n;
        c.push(Gate::with_angle(GateKind::RX, 0.001 * static_cast<double>(k % 97)), {q});
        c.push(Gate::simple(GateKind::CX), {q, (q + 1) % n});
    }
    for (uint64_t q = 0; q < n; ++q) c.measure(q, q);
    return c;
}

// Layers of a random rotation on every qubit and CZ on alternating pairs, every qubit measured
// at the end; with `measure_each`, one qubit is measured after each layer as well.
circuit::Circuit random_layers(uint64_t n, int layers, bool measure_each, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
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

// A diagonal gate on eight qubits (a matrix of 1 MiB), three of them beyond a cache-blocking
// region of 17 qubits so that single precision can apply it, then every qubit in superposition.
circuit::Circuit wide_diagonal() {
    circuit::Circuit c;
    c.num_qubits = 20;
    c.num_clbits = 20;
    std::vector<matrix::Complex> phases(256);
    for (std::size_t i = 0; i < phases.size(); ++i) phases[i] = {std::cos(0.1 * i), std::sin(0.1 * i)};
    c.push(Gate::from_matrix(matrix::Matrix::diagonal(std::move(phases))), {0, 1, 2, 3, 4, 17, 18, 19});
    for (uint64_t q = 0; q < 20; ++q) c.push(Gate::simple(GateKind::H), {q});
    for (uint64_t q = 0; q < 20; ++q) c.measure(q, q);
    return c;
}

// What grows with a run's gates is counted beside its state and records: with room for those
// and the lists of a short circuit, a circuit of 10^6 gates is refused with the method's text
// instead of holding memory no count sees. Where some of the room runs out, for the plans of
// a cache-blocked pass or for the plans kept from shot to shot, the run holds fewer of them at a
// time and ends with the counts of a run without a limit.
TEST(StatevectorMemory, WhatGrowsWithTheGatesIsCounted) {
    struct Case {
        const char* name;
        circuit::Circuit circuit;
        uint64_t room;          // beside the state
        std::string expected;   // the error text, or empty: the counts of an unlimited run
        bool more_passes;       // the limited run sweeps more passes than the unlimited one
    };
    const uint64_t shots = 10;
    const auto refused = [&](uint64_t n) {
        return "the `statevector` method ran out of memory for " + std::to_string(n) + " qubits, " +
               std::to_string(n) + " classical bits and 10 shots";
    };
    const Case cases[] = {
        {"10^6 gates sampled from the final state", long_chain(16, 1000000, false), 64 * 1024, refused(16), false},
        {"10^6 gates shot by shot", long_chain(16, 1000000, true), 64 * 1024, refused(16), false},
        {"10^6 gates cache-blocked", long_chain(20, 1000000, false), 64 * 1024, refused(20), false},
        {"a short circuit in the same room", long_chain(16, 1000, true), 64 * 1024, "", false},
        {"a cache-blocked pass with plans beyond the room", random_layers(20, 40, false, 1), 256 * 1024, "", true},
        {"shot by shot with plans beyond half the room", random_layers(16, 200, true, 2), MIB, "", false},
        {"a gate on eight qubits made in the room", wide_diagonal(), 2 * MIB, "", false},
        {"a gate on eight qubits whose matrix the room cannot hold", wide_diagonal(), MIB / 2, refused(20), false},
    };
    const AllowanceGuard guard;
    simulator::Options options;
    options.seed = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ledger::testing_hooks::set_allowance(std::nullopt);
        std::optional<simulator::RunResult> unlimited;
        if (c.expected.empty()) {
            auto out = statevector::run<float>(c.circuit, shots, options);
            ASSERT_TRUE(std::holds_alternative<simulator::RunResult>(out)) << std::get<simulator::RunError>(out).text();
            unlimited = std::move(std::get<simulator::RunResult>(out));
        }
        ledger::testing_hooks::set_allowance(state::StateVector<float>::mapped_bytes(c.circuit.num_qubits) + c.room);
        const uint64_t start = ledger::in_use();
        {
            auto out = statevector::run<float>(c.circuit, shots, options);
            const auto* error = std::get_if<simulator::RunError>(&out);
            if (!c.expected.empty()) {
                EXPECT_EQ(error ? error->text() : "(counts)", c.expected);
            } else if (error) {
                ADD_FAILURE() << error->text();
            } else {
                const auto& limited = std::get<simulator::RunResult>(out);
                EXPECT_TRUE(limited.counts == unlimited->counts);
                EXPECT_EQ(limited.stats.passes > unlimited->stats.passes, c.more_passes)
                    << limited.stats.passes << " passes, unlimited " << unlimited->stats.passes;
            }
        }
        EXPECT_EQ(ledger::in_use(), start);
    }
}

// An export's own lists are counted as a run's are.
TEST(StatevectorMemory, AFinalStateOfALongCircuitIsRefusedWhenItsListsDoNotFit) {
    const AllowanceGuard guard;
    circuit::Circuit c = long_chain(20, 1000000, false);
    c.instructions.resize(c.instructions.size() - 20);  // no measurements
    c.num_clbits = 0;
    ledger::testing_hooks::set_allowance(state::StateVector<double>::mapped_bytes(20) + 64 * 1024);
    auto made = statevector::final_state(c, simulator::Options{});
    ASSERT_TRUE(std::holds_alternative<simulator::RunError>(made));
    EXPECT_EQ(std::get<simulator::RunError>(made).text(),
              "the `statevector` method ran out of memory for 20 qubits, 0 classical bits and 0 shots");
}

// The export's state is counted as a run's is, and stays counted while the caller holds it.
TEST(StatevectorMemory, AFinalStateStaysCountedWhileItLives) {
    const AllowanceGuard guard;
    const uint64_t state_bytes = state::StateVector<double>::mapped_bytes(20);
    circuit::Circuit c;
    c.num_qubits = 20;
    c.push(Gate::simple(GateKind::H), {19});
    ledger::testing_hooks::set_allowance(state_bytes - 1);
    {
        const ledger::Scope scope;
        auto refused = statevector::final_state(c, simulator::Options{});
        ASSERT_TRUE(std::holds_alternative<simulator::RunError>(refused));
        EXPECT_EQ(std::get<simulator::RunError>(refused).text(),
                  "the `statevector` method cannot fit the state of 20 qubits in the " +
                      std::to_string(state_bytes - 1) + " bytes of memory available");
    }
    // Room beside the state for the driver's own lists, given back when it returns.
    ledger::testing_hooks::set_allowance(state_bytes + MIB);
    const ledger::Scope scope;
    const uint64_t start = ledger::in_use();
    auto made = statevector::final_state(c, simulator::Options{});
    ASSERT_TRUE(std::holds_alternative<state::StateVector<double>>(made));
    EXPECT_EQ(ledger::in_use(), start + state_bytes);
    EXPECT_EQ(ledger::room_left().value_or(0), MIB);
    made = simulator::RunError::message("dropped");
    EXPECT_EQ(ledger::in_use(), start);
}

#if !defined(__SANITIZE_ADDRESS__)
// Lowers the address-space limit to what the process maps now plus `room`, and puts the limit
// back when it goes. (The address sanitizer maps more as it goes than such a limit leaves.)
struct AddressSpaceRoom {
    rlimit before{};
    explicit AddressSpaceRoom(uint64_t room) {
        EXPECT_EQ(getrlimit(RLIMIT_AS, &before), 0);
        std::ifstream statm("/proc/self/statm");
        uint64_t pages = 0;
        statm >> pages;
        rlimit lowered = before;
        lowered.rlim_cur = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + room;
        EXPECT_EQ(setrlimit(RLIMIT_AS, &lowered), 0);
    }
    ~AddressSpaceRoom() { setrlimit(RLIMIT_AS, &before); }
};

// The count has room for the state, the system refuses its mapping (the address space is used
// up by what the count does not see): the run and the export end with the method's text, naming
// the room the system left, not with the system's own.
TEST(StatevectorMemory, AStateTheSystemRefusesToMapIsRefusedWithTheMethodsText) {
    const AllowanceGuard guard;
    ledger::testing_hooks::set_allowance(uint64_t{1} << 30);
    auto expect_refused = [](const simulator::RunError& error) {
        const std::string message = error.text();
        const std::regex text("the `statevector` method cannot fit the state of 20 qubits in the ([0-9]+) bytes of "
                              "memory available");
        std::smatch room;
        ASSERT_TRUE(std::regex_match(message, room, text)) << message;
        EXPECT_LE(std::stoull(room[1].str()), MIB);
    };
    for (const bool per_shot : {false, true}) {
        SCOPED_TRACE(per_shot ? "a run shot by shot" : "a run sampled once");
        std::variant<simulator::RunResult, simulator::RunError> out = simulator::RunError::message("not run");
        {
            const AddressSpaceRoom room(MIB);
            out = statevector::run<float>(measured_layers(20, per_shot), 10, simulator::Options{});
        }
        ASSERT_TRUE(std::holds_alternative<simulator::RunError>(out));
        expect_refused(std::get<simulator::RunError>(out));
    }
    SCOPED_TRACE("an export");
    circuit::Circuit unitary;
    unitary.num_qubits = 20;
    unitary.push(Gate::simple(GateKind::H), {19});
    std::variant<state::StateVector<double>, simulator::RunError> made = simulator::RunError::message("not made");
    {
        const AddressSpaceRoom room(MIB);
        made = statevector::final_state(unitary, simulator::Options{});
    }
    ASSERT_TRUE(std::holds_alternative<simulator::RunError>(made));
    expect_refused(std::get<simulator::RunError>(made));
}
#endif

}  // namespace
