/*
 * Checks that `statevector::gate_op` turns each gate into an `Op`, made of targets, controls given
 * as (qubit, value) pairs, and a base matrix. It also checks that `fusion::fuse` and
 * `fusion::fuse_each` merge runs of ops into wider ops no wider than the limit. Matrices are
 * compared bit for bit against products built from `embedded` or against `full()` forms. The
 * random tests instead apply fused and unfused ops to `op_reference` states and compare the
 * amplitudes. Ops built from a circuit's instructions must fuse exactly like ops made one by one.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "circuit.hpp"
#include "statevector/fusion.hpp"
#include "op_reference.hpp"
#include "statevector/ops.hpp"

namespace {

using circuit::Gate;
using circuit::GateKind;
using fusion::Op;
using matrix::Matrix;

// Helpers that build the op of a gate on the given qubits, in instruction order.
Op on(Gate g, std::vector<uint64_t> qubits) { return statevector::gate_op(g, qubits); }
Op h(uint64_t q) { return on(Gate::simple(GateKind::H), {q}); }
Op x(uint64_t q) { return on(Gate::simple(GateKind::X), {q}); }
Op cx(uint64_t c, uint64_t t) { return on(Gate::simple(GateKind::CX), {c, t}); }

// Compares doubles by their bit patterns, so 0.0 and -0.0 differ. This is stricter than `==` and
// catches any change in the order of arithmetic.
bool same_bits(const Matrix& a, const Matrix& b) {
    if (a.dim != b.dim || a.entries.size() != b.entries.size()) return false;
    for (std::size_t i = 0; i < a.entries.size(); ++i)
        if (std::bit_cast<uint64_t>(a.entries[i].re) != std::bit_cast<uint64_t>(b.entries[i].re) ||
            std::bit_cast<uint64_t>(a.entries[i].im) != std::bit_cast<uint64_t>(b.entries[i].im))
            return false;
    return true;
}

bool same_op(const Op& a, const Op& b) {
    return a.targets == b.targets && a.controls == b.controls && same_bits(a.matrix, b.matrix);
}

// The matrix of `op` embedded on `region`, as the fusion builds it.
Matrix embedded(const Op& op, const std::vector<uint64_t>& region) {
    // `full()` folds the controls back in, returning every qubit and the whole matrix; `embed`
    // then widens that matrix to the region's qubits.
    auto [q, m] = op.full();
    return m.embed(q, region);
}

// Every gate kind: the op's full form is the gate's own matrix on the instruction's qubits,
// bit for bit, whether the kind splits into controls or not.
TEST(GateOp, FullFormIsTheGateMatrixForEveryKind) {
    std::vector<Gate> gates;
    // Covers every kind value except the last; a gate given by an explicit random matrix is added
    // after the loop.
    for (unsigned k = 0; k + 1 < circuit::NUM_GATE_KINDS; ++k) {
        auto kind = static_cast<GateKind>(k);
        // The number of angles picks the constructor: no angle uses `simple`, one uses
        // `with_angle`, and three use `u`.
        switch (circuit::num_angles(kind)) {
            case 0: gates.push_back(Gate::simple(kind)); break;
            case 1: gates.push_back(Gate::with_angle(kind, 0.7)); break;
            default: gates.push_back(Gate::u(0.3, -1.1, 2.5)); break;
        }
    }
    std::mt19937_64 rng(5);
    gates.push_back(Gate::from_matrix(op_reference::random_matrix(2, rng)));
    for (const Gate& g : gates) {
        // The qubits are cut to the gate's arity, so they are deliberately out of order, as in 7,
        // 2, 4. This checks that `full()` keeps instruction order rather than sorting.
        std::vector<uint64_t> qubits = {7, 2, 4};
        qubits.resize(g.arity());
        const Op op = statevector::gate_op(g, qubits);
        auto [q, m] = op.full();
        EXPECT_EQ(q, qubits) << g.debug();
        EXPECT_TRUE(same_bits(m, g.matrix())) << g.debug();
    }
}

TEST(GateOp, ControlledKindsSplitIntoControlsAndBase) {
    // CP on (3, 5) splits into qubit 3 as a control of value true, over a P base matrix on target
    // 5.
    const Op cp = on(Gate::with_angle(GateKind::CP, 0.25), {3, 5});
    EXPECT_EQ(cp.targets, (std::vector<uint64_t>{5}));
    EXPECT_EQ(cp.controls, (std::vector<fusion::Control>{{3, true}}));
    EXPECT_TRUE(same_bits(cp.matrix, Gate::with_angle(GateKind::P, 0.25).matrix()));

    const Op swap = on(Gate::simple(GateKind::SWAP), {1, 4});
    EXPECT_EQ(swap.targets, (std::vector<uint64_t>{1, 4}));
    EXPECT_TRUE(swap.controls.empty());

    const Op ccx = on(Gate::simple(GateKind::CCX), {0, 6, 2});
    EXPECT_EQ(ccx.targets, (std::vector<uint64_t>{2}));
    EXPECT_EQ(ccx.controls, (std::vector<fusion::Control>{{0, true}, {6, true}}));
    // Width counts controls and targets: 2 controls plus 1 target gives 3.
    EXPECT_EQ(ccx.width(), 3u);

    const Op cswap = on(Gate::simple(GateKind::CSWAP), {3, 1, 2});
    EXPECT_EQ(cswap.targets, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(cswap.controls, (std::vector<fusion::Control>{{3, true}}));
}

TEST(Fuse, EmptyAndSingleOpsPassThrough) {
    EXPECT_TRUE(fusion::fuse({}, 4).empty());
    Op op = cx(3, 1);
    // Sets the control's value to false, so an op that is not plainly active-on-one must still
    // come back unchanged.
    op.controls[0].second = false;
    std::vector<Op> one;
    one.push_back(op);
    const auto result = fusion::fuse(one, 4);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_TRUE(same_op(result[0], op));
}

TEST(Fuse, SecondScanMergesDisjointOpsThenTheBlockedOne) {
    std::vector<Op> ops;
    ops.push_back(cx(0, 1));
    ops.push_back(h(2));
    ops.push_back(cx(1, 2));
    const std::vector<Op> copy = ops;
    const auto result = fusion::fuse(ops, 4);
    ASSERT_EQ(result.size(), 1u);
    const std::vector<uint64_t> region = {0, 1, 2};
    EXPECT_EQ(result[0].targets, region);
    EXPECT_TRUE(result[0].controls.empty());
    // The fused matrix is the ops' product with the last op leftmost, each op embedded on region
    // {0, 1, 2}. The CX(1, 2) touches qubits of both earlier ops, so it can only join after they
    // have merged.
    const Matrix expected = embedded(copy[2], region)
                                .mul(embedded(copy[1], region)
                                         .mul(embedded(copy[0], region).mul(Matrix::identity(3))));
    EXPECT_TRUE(same_bits(result[0].matrix, expected));
}

TEST(Fuse, WidthLimitsGroups) {
    std::vector<Op> five;
    for (uint64_t q = 0; q < 5; ++q) five.push_back(h(q));
    auto result = fusion::fuse(five, 4);
    // At width 4, H0 to H3 fill one op; adding H4 would make the width 5, so H4 starts a second
    // op.
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].targets, (std::vector<uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(result[1].targets, (std::vector<uint64_t>{4}));

    // Width 1: nothing new may join; X 1 cannot pass the CX that blocks qubit 1.
    std::vector<Op> chain;
    chain.push_back(x(0));
    chain.push_back(cx(1, 0));
    chain.push_back(x(1));
    const std::vector<Op> copy = chain;
    result = fusion::fuse(chain, 1);
    ASSERT_EQ(result.size(), 3u);
    // Every op must come back unchanged, in its original order.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(same_op(result[i], copy[i])) << i;

    // Two ops on the one qubit merge even at width 1: second times first.
    std::vector<Op> pair;
    pair.push_back(h(2));
    pair.push_back(on(Gate::simple(GateKind::T), {2}));
    // Expected result: T times H times the identity, since the later op multiplies on the left.
    const Matrix expected = pair[1].matrix.mul(pair[0].matrix.mul(Matrix::identity(1)));
    result = fusion::fuse(pair, 1);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_TRUE(same_bits(result[0].matrix, expected));
}

TEST(Fuse, WideOpStaysAloneAndBlocksItsQubits) {
    std::vector<Op> ops;
    ops.push_back(h(0));
    ops.push_back(on(Gate::simple(GateKind::CCX), {0, 1, 2}));  // width 3 > 2
    ops.push_back(h(1));
    ops.push_back(h(3));
    const auto result = fusion::fuse(ops, 2);
    // H 0 may not take H 1 past the CCX, but takes H 3; the CCX stays; H 1 follows it.
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0].targets, (std::vector<uint64_t>{0, 3}));
    EXPECT_EQ(result[1].width(), 3u);
    EXPECT_EQ(result[2].targets, (std::vector<uint64_t>{1}));
}

TEST(Fuse, PickedOpsMarkedAloneStayAlone) {
    std::vector<Op> ops;
    ops.push_back(h(0));
    ops.push_back(h(1));
    ops.push_back(h(2));
    const std::size_t picks[] = {0, 1, 2};
    // `picks` lists which ops to fuse, and `alone` marks pick 1, so H1 must not join the others.
    // H0 and H2 merge, and H1 follows on its own.
    const ledger::Vector<bool> alone{false, true, false};
    std::vector<Op> result;
    fusion::fuse_each(ops, picks, alone, 4, [&](const Op& op) { result.push_back(op); });
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].targets, (std::vector<uint64_t>{0, 2}));
    EXPECT_EQ(result[1].targets, (std::vector<uint64_t>{1}));
}

// Gates read from a circuit, barriers among them, fuse into what their made ops fuse into, bit
// for bit, at every width.
TEST(Fuse, GatesReadFromACircuitFuseAsTheirMadeOps) {
    const uint64_t seed = 4242;
    std::mt19937_64 rng(seed);
    for (int trial = 0; trial < 40; ++trial) {
        const unsigned n = 2 + static_cast<unsigned>(rng() % 7);
        const auto [c, made] = op_reference::random_circuit(n, 1 + static_cast<unsigned>(rng() % 40), rng);
        // Reads the circuit's whole instruction range; barriers make no ops, so the op count must
        // match the made list.
        const fusion::OpList from_circuit = fusion::OpList::instructions(c, 0, c.instructions.size());
        EXPECT_EQ(from_circuit.ops, made.size());
        for (uint64_t width = 1; width <= 5; ++width) {
            const auto a = fusion::fuse(from_circuit, width);
            const auto b = fusion::fuse(made, width);
            ASSERT_EQ(a.size(), b.size()) << "seed " << seed << " trial " << trial << " width " << width;
            for (std::size_t i = 0; i < a.size(); ++i)
                EXPECT_TRUE(same_op(a[i], b[i])) << "seed " << seed << " trial " << trial << " op " << i;
        }
    }
}

// Fused against unfused on random op lists with controls of both values, for every width.
TEST(Fuse, RandomListsMatchUnfusedApplication) {
    const uint64_t seed = 20261212;
    std::mt19937_64 rng(seed);
    for (int trial = 0; trial < 60; ++trial) {
        const unsigned n = 2 + static_cast<unsigned>(rng() % 6);
        const uint64_t width = 1 + rng() % 5;
        std::vector<Op> ops;
        const int count = 1 + static_cast<int>(rng() % 25);
        for (int i = 0; i < count; ++i) ops.push_back(op_reference::random_op(n, 3, 2, rng));
        std::vector<matrix::Complex> expected = op_reference::random_state(n, rng);
        std::vector<matrix::Complex> actual = expected;
        // The reference applies each op in turn, while the fused list multiplies matrices first.
        // Rounding therefore differs slightly, which the 1e-12 tolerance allows for.
        for (const Op& op : ops) op_reference::apply(expected, op);
        const auto fused = fusion::fuse(ops, width);
        for (const Op& op : fused) op_reference::apply(actual, op);
        EXPECT_LE(op_reference::max_distance(actual, expected), 1e-12)
            << "seed " << seed << " trial " << trial;
    }
}

}  // namespace
