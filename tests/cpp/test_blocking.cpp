#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "blocking.hpp"
#include "circuit.hpp"
#include "error.hpp"
#include "op_reference.hpp"
#include "simulator/ops.hpp"

namespace {

using circuit::Gate;
using circuit::GateKind;
using fusion::Op;
using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;

Op gate(GateKind kind, std::vector<uint64_t> qubits) {
    return simulator::gate_op(Gate::simple(kind), qubits);
}

std::vector<uint64_t> identity_map(unsigned n) {
    std::vector<uint64_t> map(n);
    std::iota(map.begin(), map.end(), 0);
    return map;
}

TEST(IsDiagonal, ExactTest) {
    using matrix::Matrix;
    EXPECT_TRUE(blocking::is_diagonal(Gate::simple(GateKind::Z).matrix()));
    EXPECT_TRUE(blocking::is_diagonal(Gate::with_angle(GateKind::RZZ, 0.3).matrix()));
    EXPECT_FALSE(blocking::is_diagonal(Gate::simple(GateKind::X).matrix()));
    Matrix m = Matrix::identity(1);
    m.at(0, 1) = {-0.0, 0.0};
    EXPECT_TRUE(blocking::is_diagonal(m));
    m.at(0, 1) = {1e-170, 0.0};  // squares to zero
    EXPECT_TRUE(blocking::is_diagonal(m));
    m.at(0, 1) = {1e-150, 0.0};
    EXPECT_FALSE(blocking::is_diagonal(m));
    m.at(0, 1) = {NAN, 0.0};
    EXPECT_FALSE(blocking::is_diagonal(m));
    EXPECT_TRUE(blocking::is_diagonal(Matrix::from_entries({{0.0, 1.0}})));
}

struct SwapCase {
    const char* name;
    std::vector<Op> ops;
    std::vector<bool> done;  // empty: none done
    std::vector<uint64_t> map;
    unsigned lane_bits;
    unsigned region_qubits;
    Pairs expected;
};

TEST(PlanSwaps, Cases) {
    const unsigned n = 26;
    std::vector<uint64_t> swapped = identity_map(n);
    std::swap(swapped[3], swapped[20]);  // logical 3 at position 20, logical 20 at 3
    std::mt19937_64 rng(1);
    const Op three_targets = simulator::gate_op(
        Gate::from_matrix(op_reference::random_matrix(3, rng)), std::vector<uint64_t>{4, 5, 7});

    std::vector<SwapCase> cases;
    cases.push_back({"no ops", {}, {}, identity_map(n), 2, 16, {}});
    cases.push_back({"only diagonal ops",
                     {gate(GateKind::Z, {20}), gate(GateKind::CZ, {0, 25})}, {}, identity_map(n), 2, 16, {}});
    cases.push_back({"inside targets need nothing",
                     {gate(GateKind::H, {0}), gate(GateKind::H, {9}), gate(GateKind::CX, {22, 1})},
                     {}, identity_map(n), 2, 16, {}});
    cases.push_back({"one outside target takes the highest free position",
                     {gate(GateKind::H, {20})}, {}, identity_map(n), 2, 16, {{15, 20}}});
    cases.push_back({"the highest position is needed itself",
                     {gate(GateKind::SWAP, {15, 20})}, {}, identity_map(n), 2, 16, {{14, 20}}});
    cases.push_back({"outside positions paired in order",
                     {gate(GateKind::H, {18}), gate(GateKind::H, {25})}, {}, identity_map(n), 2, 16,
                     {{15, 18}, {14, 25}}});
    cases.push_back({"done ops are skipped",
                     {gate(GateKind::H, {18}), gate(GateKind::H, {25})}, {true, false}, identity_map(n),
                     2, 16, {{15, 25}}});
    cases.push_back({"positions, not logical qubits, decide",
                     {gate(GateKind::H, {3}), gate(GateKind::H, {20})}, {}, swapped, 2, 16, {{15, 20}}});
    cases.push_back({"lane targets are never needed",
                     {gate(GateKind::SWAP, {0, 21})}, {}, identity_map(n), 2, 16, {{15, 21}}});
    // Budget 2 (R = 4, lane bits 2): the first op needs three block positions and is blocked,
    // with the later op on its qubit 5; H 6 is still admitted.
    cases.push_back({"over budget blocks the op and its followers",
                     {three_targets, gate(GateKind::H, {5}), gate(GateKind::H, {6})},
                     {}, identity_map(8), 2, 4, {{3, 6}}});
    cases.push_back({"done ops block nothing",
                     {gate(GateKind::CX, {9, 0}), gate(GateKind::H, {20}), gate(GateKind::H, {9}),
                      gate(GateKind::H, {21})},
                     {true, false, false, false}, identity_map(n), 2, 16, {{15, 20}, {14, 21}}});
    cases.push_back({"single precision lanes",
                     {gate(GateKind::H, {2}), gate(GateKind::H, {19})}, {}, identity_map(n), 3, 17,
                     {{16, 19}}});

    for (SwapCase& c : cases) {
        if (c.done.empty()) c.done.assign(c.ops.size(), false);
        EXPECT_EQ(blocking::plan_swaps(c.ops, c.done, c.map, c.lane_bits, c.region_qubits), c.expected)
            << c.name;
    }
}

TEST(PlanSwaps, BudgetExhaustedStillAdmitsLaterSmallOps) {
    // Budget 2: H 4 and H 5 fill it; H 6 does not fit; H 1 is a lane target and fits.
    std::vector<Op> ops = {gate(GateKind::H, {4}), gate(GateKind::H, {5}), gate(GateKind::H, {6}),
                           gate(GateKind::H, {1})};
    std::vector<bool> done(ops.size(), false);
    EXPECT_EQ(blocking::plan_swaps(ops, done, identity_map(8), 2, 4), (Pairs{{3, 4}, {2, 5}}));
}

TEST(PlanSwaps, QubitBeyondTheMapIsAnInternalError) {
    std::vector<Op> ops = {gate(GateKind::H, {9})};
    std::vector<bool> done(1, false);
    try {
        blocking::plan_swaps(ops, done, identity_map(4), 2, 3);
        FAIL() << "no error";
    } catch (const error::InternalError& e) {
        EXPECT_STREQ(e.what(), "index out of bounds: the len is 4 but the index is 9");
    }
}

}  // namespace
