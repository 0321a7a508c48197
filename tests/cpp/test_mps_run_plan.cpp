// Gate planning on the chain: gathering by swaps, the site-order matrix, the operator-Schmidt
// rank, the bond forecast and the choice of the exact layers.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "circuit.hpp"
#include "matrix_helpers.hpp"
#include "mps/plan.hpp"

namespace {

using circuit::Gate;
using circuit::GateKind;
using mps::plan::GateRef;
using mps::state::Complex;
using mps::state::Mps;
using mps::state::SiteOp;

// Builds an MPS whose site order is the identity, so qubit q starts at site q; the cut threshold
// stays at 1e-16 while only the cap varies.
Mps chain(uint64_t n, uint64_t max_bond = 256) {
    std::vector<uint64_t> order(n);
    std::iota(order.begin(), order.end(), uint64_t{0});
    return Mps::create(order, {max_bond, 1e-16});
}

// What one plan produced: every op in planned order, plus the bond of each op that is the
// planner's own swap.
struct Planned {
    std::vector<uint64_t> swap_bonds;  // bonds of the planned swaps, in order
    mps::state::Vector<SiteOp> ops;
};

// Plans a single gate through a one-element span, and plan may rewrite state's qubit placement
// while gathering. Swaps are recognised by comparing the block's matrix handle with the shared
// SWAP() object, so a gate whose entries merely equal a swap is not counted.
Planned plan_one(Mps& state, const matrix::Matrix& m, std::vector<uint64_t> qubits) {
    const GateRef gate{&m, qubits};
    Planned out;
    out.ops = mps::plan::plan(state, std::span<const GateRef>(&gate, 1));
    for (const SiteOp& op : out.ops)
        if (const auto* b = op.block(); b && b->matrix == mps::state::SWAP())
            out.swap_bonds.push_back(b->first);
    return out;
}

// A swap on bond b exchanges sites b and b+1. For qubits at 0, 4 and 9 the middle one stays: bonds
// 0, 1, 2 walk qubit 0 to site 3, and bonds 8, 7, 6, 5 walk qubit 9 to site 5. The block then
// starts at 3 and spans three sites.
TEST(MpsPlan, GatherMovesTowardsTheMedian) {
    struct Case {
        const char* name;
        uint64_t n;
        std::vector<uint64_t> qubits;
        std::vector<uint64_t> swap_bonds;
        uint64_t first;
        std::vector<uint64_t> sites_after;  // site of each listed qubit after the gather
    };
    const matrix::Matrix cx = Gate::simple(GateKind::CX).matrix();
    const matrix::Matrix ccx = Gate::simple(GateKind::CCX).matrix();
    const Case cases[] = {
        {"two qubits at sites 2 and 7", 10, {2, 7}, {2, 3, 4, 5}, 6, {6, 7}},
        {"three qubits at 0, 4, 9", 10, {0, 4, 9}, {0, 1, 2, 8, 7, 6, 5}, 3, {3, 4, 5}},
        {"adjacent", 6, {3, 4}, {}, 3, {3, 4}},
        {"adjacent, listed the other way", 6, {4, 3}, {}, 3, {4, 3}},
    };
    for (const Case& c : cases) {
        Mps state = chain(c.n);
        // Two listed qubits take CX and three take CCX, so the block width must equal the qubit
        // count.
        const Planned p = plan_one(state, c.qubits.size() == 2 ? cx : ccx, c.qubits);
        EXPECT_EQ(p.swap_bonds, c.swap_bonds) << c.name;
        ASSERT_FALSE(p.ops.empty()) << c.name;
        // The gate comes after all of its swaps, so it is the last op.
        const SiteOp::Block* block = p.ops.back().block();
        ASSERT_NE(block, nullptr) << c.name;
        EXPECT_EQ(block->first, c.first) << c.name;
        EXPECT_EQ(block->width, c.qubits.size()) << c.name;
        for (uint64_t i = 0; i < c.qubits.size(); ++i)
            EXPECT_EQ(state.site_of[c.qubits[i]], c.sites_after[i]) << c.name;
        // Whatever the swaps did, site_of and qubit_at must remain inverse permutations.
        for (uint64_t s = 0; s < c.n; ++s) EXPECT_EQ(state.site_of[state.qubit_at[s]], s) << c.name;
    }
}

TEST(MpsPlan, SiteOrderMatrixPutsTheLeftSiteFirst) {
    // CX listed as (control at site 5, target at site 4): the target is the high bit.
    Mps state = chain(8);
    const Planned p = plan_one(state, Gate::simple(GateKind::CX).matrix(), {5, 4});
    ASSERT_EQ(p.ops.size(), 1u);
    const SiteOp::Block& block = *p.ops[0].block();
    EXPECT_EQ(block.first, 4u);
    mps::state::Vector<Complex> expected(16);
    // Row-major 4x4 with index 2 x (bit at site 4) + (bit at site 5). The control is the low bit,
    // so states 1 and 3 exchange while 0 and 2 stay.
    expected[0 * 4 + 0] = expected[2 * 4 + 2] = expected[1 * 4 + 3] = expected[3 * 4 + 1] = {1, 0};
    EXPECT_EQ(*block.matrix, expected);
    EXPECT_EQ(block.rank, 2u);
}

// CX, CZ and RXX split into two product terms across the two sites, a product of one-site gates
// into one, and SWAP into four. The zero matrix still reports 1.
TEST(MpsPlan, SchmidtRank) {
    const matrix::Matrix h = Gate::simple(GateKind::H).matrix();
    const matrix::Matrix t = Gate::simple(GateKind::T).matrix();
    struct Case {
        const char* name;
        matrix::Matrix m;
        uint64_t rank;
    };
    const Case cases[] = {
        {"CX", Gate::simple(GateKind::CX).matrix(), 2},
        {"CZ", Gate::simple(GateKind::CZ).matrix(), 2},
        {"H x T", h.embed(std::vector<uint64_t>{0}, std::vector<uint64_t>{0, 1})
                      .mul(t.embed(std::vector<uint64_t>{1}, std::vector<uint64_t>{0, 1})),
         1},
        {"SWAP gate", Gate::simple(GateKind::SWAP).matrix(), 4},
        {"RXX(0.3)", Gate::with_angle(GateKind::RXX, 0.3).matrix(), 2},
        {"zero", matrix::Matrix::from_entries(std::vector<Complex>(16)), 1},
    };
    for (const Case& c : cases) {
        Mps state = chain(2);
        const Planned p = plan_one(state, c.m, {0, 1});
        ASSERT_EQ(p.ops.size(), 1u) << c.name;
        EXPECT_EQ(p.ops[0].block()->rank, c.rank) << c.name;
        // A gate equal to the swap is not the shared swap object.
        EXPECT_NE(p.ops[0].block()->matrix, mps::state::SWAP()) << c.name;
    }
}

// The bond list holds three ones, a product state. fits turns false once the cap is below what a
// block would create, but cost ignores the cap: the rank-2 block costs 8 at cap 2 and at cap 1.
TEST(MpsPlan, Forecast) {
    auto block = [](uint64_t first, uint64_t width, uint64_t rank) {
        return SiteOp{SiteOp::Block{first, width, rank, mps::state::SWAP()}};
    };
    const SiteOp single{SiteOp::Single{2, {}}};
    struct Case {
        const char* name;
        std::vector<SiteOp> ops;
        uint64_t max_bond;
        std::vector<bool> fits;
        std::vector<double> costs;
    };
    const Case cases[] = {
        {"one site", {single}, 1, {true}, {0.0}},
        {"rank 2 on a product state, cap 2", {block(0, 2, 2)}, 2, {true}, {8.0}},
        {"rank 2 on a product state, cap 1", {block(0, 2, 2)}, 1, {false}, {8.0}},
        // The first block leaves bond 0 at 2, so the second block reads L = 2.
        {"predictions carry over", {block(0, 2, 2), block(1, 2, 4)}, 4, {true, true},
         {8.0, std::pow(8.0, 1.5)}},
        {"three sites fit a cap of 2", {block(1, 3, UINT64_MAX)}, 2, {true}, {std::pow(8.0, 1.5)}},
        {"three sites, cap 1", {block(1, 3, UINT64_MAX)}, 1, {false}, {std::pow(8.0, 1.5)}},
    };
    for (const Case& c : cases) {
        const auto got = mps::plan::forecast(c.ops, mps::state::Vector<uint64_t>(3, 1), 4, c.max_bond);
        ASSERT_EQ(got.size(), c.ops.size()) << c.name;
        for (uint64_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].fits, c.fits[i]) << c.name << " op " << i;
            EXPECT_DOUBLE_EQ(got[i].cost, c.costs[i]) << c.name << " op " << i;
        }
    }
}

// For two blocks on a canonical state, the switch lies between cost 1.99e4 and 2e4. A
// non-canonical four-qubit state is refused at three blocks and accepted at four.
TEST(MpsPlan, WhenExactLayersPay) {
    struct Case {
        uint64_t blocks;
        double cost;
        bool canonical;
        uint64_t num_qubits;
        bool pays;
    };
    const Case cases[] = {
        {1, 1e12, true, 4, false},   // one block always runs as a step
        {2, 2e4, true, 4, true},
        {2, 1.99e4, true, 4, false},
        {3, 1e9, false, 4, false},   // not canonical: needs as many blocks as qubits
        {4, 1e9, false, 4, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mps::plan::exact_pays(c.blocks, c.cost, c.canonical, c.num_qubits), c.pays)
            << c.blocks << " blocks, cost " << c.cost << ", canonical " << c.canonical;
}

TEST(MpsPlan, GlobalPhaseIsSkippedAndWrongSizesAreRefused) {
    Mps state = chain(3);
    // A 1x1 matrix over no qubits, a pure phase, must produce no ops; a 2x2 matrix given two
    // qubits must raise the size error.
    const matrix::Matrix phase = matrix::Matrix::from_entries({{0.0, 1.0}});
    EXPECT_TRUE(plan_one(state, phase, {}).ops.empty());
    const matrix::Matrix x = Gate::simple(GateKind::X).matrix();
    const std::string text =
        matrix_helpers::internal_error_of([&] { plan_one(state, x, {0, 1}); });
    EXPECT_NE(text.find("matrix size does not match the qubits"), std::string::npos) << text;
}

}  // namespace
