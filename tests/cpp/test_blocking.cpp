/*
 * Tests the cache-blocking planner and the blocked statevector driver. is_diagonal and plan_swaps
 * are checked on fixed cases, where plan_swaps picks pairs of positions to exchange so that the
 * dense targets of pending ops land inside a region. The driver tests load a random state through
 * state_helpers, run statevector::apply_ops with or without region_bits, and compare the logical
 * amplitudes with op_reference's scalar model or with the unblocked path, often bit for bit. Later
 * tests check the same driver on gates read from a circuit and on plans from prepare_ops that are
 * applied again, with equal amplitudes and counters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <optional>
#include <random>

#include "statevector/blocking.hpp"
#include "circuit.hpp"
#include "error.hpp"
#include "matrix_helpers.hpp"
#include "op_reference.hpp"
#include "statevector/ops.hpp"
#include "base/records.hpp"
#include "statevector/state.hpp"
#include "state_helpers.hpp"

namespace {

using circuit::Gate;
using circuit::GateKind;
using fusion::Op;
using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;

// An op for an angle-free gate; for controlled kinds, gate_op puts the first qubit in `controls`
// (OutsideControlsTouchOnlyTheSelectedRegions edits controls[0] of a CX made here).
Op gate(GateKind kind, std::vector<uint64_t> qubits) {
    return statevector::gate_op(Gate::simple(kind), qubits);
}

// Position q holds logical qubit q, so positions and logical qubits agree unless a case swaps
// entries.
std::vector<uint64_t> identity_map(unsigned n) {
    std::vector<uint64_t> map(n);
    std::iota(map.begin(), map.end(), 0);
    return map;
}

// is_diagonal tests each off-diagonal entry's squared magnitude against exact zero, with no
// tolerance.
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
    // 1e-150 squares to about 1e-300, still a normal double, so this entry counts and the matrix
    // is not diagonal.
    m.at(0, 1) = {1e-150, 0.0};
    EXPECT_FALSE(blocking::is_diagonal(m));
    m.at(0, 1) = {NAN, 0.0};
    EXPECT_FALSE(blocking::is_diagonal(m));
    // A 1x1 matrix has no off-diagonal entries, so a bare phase is diagonal.
    EXPECT_TRUE(blocking::is_diagonal(Matrix::from_entries({{0.0, 1.0}})));
}

// The driver's flags for `ops` on `qubits` qubits with the entries `done` applied already.
blocking::EntryFlags flags_of(const std::vector<Op>& ops, const std::vector<bool>& done, uint64_t qubits) {
    // `done` must have an entry for every op: it is indexed by op number. Reach comes from
    // fusion::qubit_reach over all ops.
    blocking::EntryFlags flags;
    flags.reach = fusion::qubit_reach(ops, std::nullopt, qubits);
    for (std::size_t i = 0; i < ops.size(); ++i) {
        flags.done.push_back(done[i]);
        flags.diagonal.push_back(blocking::is_diagonal(ops[i].matrix));
    }
    return flags;
}

// One plan_swaps case: `expected` lists (inside position, outside position) pairs in the order the
// planner makes them.
struct SwapCase {
    const char* name;
    std::vector<Op> ops;
    std::vector<bool> done;  // empty: none done
    std::vector<uint64_t> map;
    // Positions below lane_bits are lanes; positions below region_qubits lie inside a region.
    unsigned lane_bits;
    unsigned region_qubits;
    Pairs expected;
};

TEST(PlanSwaps, Cases) {
    // With region_qubits 16 below, positions 0 to 15 are inside and 16 to 25 outside.
    const unsigned n = 26;
    std::vector<uint64_t> swapped = identity_map(n);
    std::swap(swapped[3], swapped[20]);  // logical 3 at position 20, logical 20 at 3
    std::mt19937_64 rng(1);
    // A dense op on three positions above the lanes, used in the 8-qubit budget case where only
    // positions 2 and 3 are free.
    const Op three_targets = statevector::gate_op(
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
    // Position 15 is a target of the SWAP itself, so the next lower free position, 14, takes 20.
    cases.push_back({"the highest position is needed itself",
                     {gate(GateKind::SWAP, {15, 20})}, {}, identity_map(n), 2, 16, {{14, 20}}});
    // Free inside positions are handed out from the top down: 15 to the first outside target, 14
    // to the next.
    cases.push_back({"outside positions paired in order",
                     {gate(GateKind::H, {18}), gate(GateKind::H, {25})}, {}, identity_map(n), 2, 16,
                     {{15, 18}, {14, 25}}});
    cases.push_back({"done ops are skipped",
                     {gate(GateKind::H, {18}), gate(GateKind::H, {25})}, {true, false}, identity_map(n),
                     2, 16, {{15, 25}}});
    // Under `swapped`, logical 3 sits at position 20 (outside) and logical 20 at position 3
    // (inside), so only position 20 moves.
    cases.push_back({"positions, not logical qubits, decide",
                     {gate(GateKind::H, {3}), gate(GateKind::H, {20})}, {}, swapped, 2, 16, {{15, 20}}});
    // Target 0 is a lane position and is served without a swap; only 21 needs one.
    cases.push_back({"lane targets are never needed",
                     {gate(GateKind::SWAP, {0, 21})}, {}, identity_map(n), 2, 16, {{15, 21}}});
    // Budget 2 (R = 4, lane bits 2): the first op needs three block positions and is blocked,
    // with the later op on its qubit 5; H 6 is still admitted.
    cases.push_back({"over budget blocks the op and its followers",
                     {three_targets, gate(GateKind::H, {5}), gate(GateKind::H, {6})},
                     {}, identity_map(8), 2, 4, {{3, 6}}});
    // The done CX holds qubit 9, yet the later H 9 is inside and the H 20 and H 21 still get 15
    // and 14.
    cases.push_back({"done ops block nothing",
                     {gate(GateKind::CX, {9, 0}), gate(GateKind::H, {20}), gate(GateKind::H, {9}),
                      gate(GateKind::H, {21})},
                     {true, false, false, false}, identity_map(n), 2, 16, {{15, 20}, {14, 21}}});
    // Three lane bits and 17 inside positions: the highest free position is 16.
    cases.push_back({"single precision lanes",
                     {gate(GateKind::H, {2}), gate(GateKind::H, {19})}, {}, identity_map(n), 3, 17,
                     {{16, 19}}});

    for (SwapCase& c : cases) {
        // An empty `done` is filled with false to the op count before flags_of reads it.
        if (c.done.empty()) c.done.assign(c.ops.size(), false);
        blocking::EntryFlags flags = flags_of(c.ops, c.done, c.map.size());
        EXPECT_EQ(blocking::plan_swaps(c.ops, flags, c.map, c.lane_bits, c.region_qubits), c.expected)
            << c.name;
    }
}

TEST(PlanSwaps, BudgetExhaustedStillAdmitsLaterSmallOps) {
    // Budget 2: H 4 and H 5 fill it; H 6 does not fit; H 1 is a lane target and fits.
    std::vector<Op> ops = {gate(GateKind::H, {4}), gate(GateKind::H, {5}), gate(GateKind::H, {6}),
                           gate(GateKind::H, {1})};
    std::vector<bool> done(ops.size(), false);
    blocking::EntryFlags flags = flags_of(ops, done, 8);
    // Budget here is region_qubits minus lane_bits, 4 - 2 = 2: H 4 takes 3 and H 5 takes 2,
    // leaving nothing for H 6.
    EXPECT_EQ(blocking::plan_swaps(ops, flags, identity_map(8), 2, 4), (Pairs{{3, 4}, {2, 5}}));
}

TEST(PlanSwaps, QubitBeyondTheMapIsAnInternalError) {
    std::vector<Op> ops = {gate(GateKind::H, {9})};
    std::vector<bool> done(1, false);
    // Building the flags and planning both sit inside the try, so the error is caught whichever of
    // them raises it.
    try {
        blocking::EntryFlags flags = flags_of(ops, done, 4);
        blocking::plan_swaps(ops, flags, identity_map(4), 2, 3);
        FAIL() << "no error";
    } catch (const error::InternalError& e) {
        EXPECT_STREQ(e.what(), "index out of bounds: the len is 4 but the index is 9");
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The cache-blocked driver

namespace {

using state_helpers::load;
using state_helpers::make_zero;
using state_helpers::read;

// Each typed test runs once in single and once in double precision.
template <class Float>
class BlockedDriver : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(BlockedDriver, Precisions);

// No region_bits selects the whole-state path; `fused` sets the widest op fusion may make.
simulator::Options with_regions(std::optional<uint32_t> region_bits, uint64_t fused = 4) {
    simulator::Options o;
    o.region_bits = region_bits;
    o.max_fused_qubits = fused;
    return o;
}

// Random op lists on states with small regions (so that many regions, swaps and fallbacks
// occur), against the scalar model applied op by op.
TYPED_TEST(BlockedDriver, RandomListsMatchTheScalarModel) {
    using Float = TypeParam;
    // A fixed seed, printed on failure, so a failing trial can be replayed.
    const uint64_t seed = 77;
    std::mt19937_64 rng(seed);
    for (int trial = 0; trial < 40; ++trial) {
        const unsigned region_bits = 1 + static_cast<unsigned>(rng() % 3);
        // n is lane bits + region bits + 2 to 5, so at least two positions always lie outside a
        // region and swaps occur.
        const unsigned n = kernels::LANE_BITS<Float> + region_bits + 2 + static_cast<unsigned>(rng() % 4);
        std::vector<Op> ops;
        const int count = 1 + static_cast<int>(rng() % 30);
        for (int i = 0; i < count; ++i) ops.push_back(op_reference::random_op(n, 4, 2, rng));
        std::vector<matrix::Complex> expected = op_reference::random_state(n, rng);
        auto s = make_zero<Float>(n);
        load(s, expected);
        // The expected state is the scalar model applied op by op in list order.
        for (const Op& op : ops) op_reference::apply(expected, op);
        simulator::Stats stats;
        // The fusion width varies from 1 to 4 per trial, so fused and unfused plans both meet the
        // regions.
        statevector::apply_ops(s, ops, with_regions(region_bits, 1 + rng() % 4), stats);
        EXPECT_EQ(stats.gates, ops.size());
        EXPECT_LE(op_reference::max_distance(read(s), expected), state_helpers::tolerance<Float>)
            << "seed " << seed << " trial " << trial << " n " << n << " B " << region_bits;
    }
}

// Bit patterns agree when both paths do the same arithmetic in the same order: no fusion (every
// op has width 2, the fusion width is 1), every op shares a qubit with the one before (so none
// can overtake another), and dense targets lie inside a region (so no relabelling changes a
// kernel's shape). Diagonal ops and controls may lie anywhere: they are split or select regions.
TYPED_TEST(BlockedDriver, UnfusedChainBlockedEqualsUnblockedBitForBit) {
    using Float = TypeParam;
    const uint64_t seed = 99;
    std::mt19937_64 rng(seed);
    const unsigned region_bits = 3;
    const unsigned inside = kernels::LANE_BITS<Float> + region_bits;
    const unsigned n = inside + 5;
    // A random qubit below `below` other than `avoid`; it loops until they differ, so `below` must
    // be at least 2.
    auto pick = [&](unsigned below, uint64_t avoid) {
        uint64_t q = rng() % below;
        while (q == avoid) q = rng() % below;
        return q;
    };
    std::vector<Op> ops;
    // A qubit of the previous op; every new op includes it, which keeps the chain so no op can
    // overtake another.
    uint64_t kept = 0;
    for (int i = 0; i < 80; ++i) {
        Op op;
        switch (rng() % 3) {
            case 0: {  // diagonal on two targets anywhere
                std::vector<matrix::Complex> d(4);
                for (auto& z : d) z = {std::cos(double(rng() % 100)), std::sin(double(rng() % 100))};
                op = Op{{kept, pick(n, kept)}, {}, matrix::Matrix::diagonal(d)};
                break;
            }
            case 1:  // dense on two inner targets, or on one inner target under a control
                // When the shared qubit lies inside a region, a dense two-target op stays inside;
                // otherwise the controlled single-target form is used.
                if (kept < inside) {
                    op = Op{{kept, pick(inside, kept)}, {}, op_reference::random_matrix(2, rng)};
                    break;
                }
                [[fallthrough]];
            default: {
                // If the shared qubit is inside it becomes the target and the control may lie
                // anywhere; else it becomes the control and the target is drawn inside.
                const uint64_t target = kept < inside ? kept : pick(inside, kept);
                const uint64_t control = kept < inside ? pick(n, kept) : kept;
                op = Op{{target}, {{control, (rng() & 1) != 0}}, op_reference::random_matrix(1, rng)};
            }
        }
        const std::vector<uint64_t> qubits = op.qubits();
        // The next shared qubit may be a target or a control of this op.
        kept = qubits[rng() % qubits.size()];
        ops.push_back(std::move(op));
    }
    const std::vector<matrix::Complex> start = op_reference::random_state(n, rng);
    auto blocked = make_zero<Float>(n);
    auto plain = make_zero<Float>(n);
    load(blocked, start);
    load(plain, start);
    simulator::Stats a, b;
    statevector::apply_ops(blocked, ops, with_regions(region_bits, 1), a);
    statevector::apply_ops(plain, ops, with_regions(std::nullopt, 1), b);
    // With fusion width 1 every op is its own pass on the whole-state path, so passes equal the op
    // count there.
    EXPECT_GT(a.passes, 0u);
    EXPECT_EQ(b.passes, ops.size());
    const auto x = read(blocked), y = read(plain);
    for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(std::bit_cast<uint64_t>(x[i].re), std::bit_cast<uint64_t>(y[i].re)) << i;
        ASSERT_EQ(std::bit_cast<uint64_t>(x[i].im), std::bit_cast<uint64_t>(y[i].im)) << i;
    }
}

TEST(BlockedDriver, PathChoiceAndStatistics) {
    // One path-choice case on double states with 14 region bits: expected fused-op and pass
    // counts, and whether the qubit map is still the identity.
    struct Case {
        const char* name;
        unsigned qubits;
        std::vector<Op> ops;
        uint64_t fused_ops, passes;
        bool identity_map_after;
    };
    std::vector<Case> cases;
    cases.push_back({"empty list", 18, {}, 0, 0, true});
    // Two H on 17 qubits fuse into one op in one pass, with no swap.
    cases.push_back({"17 qubits run unblocked", 17, {gate(GateKind::H, {16}), gate(GateKind::H, {0})},
                     1, 1, true});
    // One swap pass brings position 17 inside, then one region pass applies the H, leaving the map
    // changed.
    cases.push_back({"H on 17: one swap pass, one region pass", 18, {gate(GateKind::H, {17})}, 1, 2, false});
    // The CX's control 17 selects regions instead of being swapped in, so the map stays the
    // identity.
    cases.push_back({"outside control needs no swap", 18, {gate(GateKind::CX, {17, 0})}, 1, 1, true});
    cases.push_back({"diagonal gates never swap", 19,
                     {gate(GateKind::CZ, {18, 17}), statevector::gate_op(Gate::with_angle(GateKind::RZZ, 0.4),
                                                                       std::vector<uint64_t>{3, 18})},
                     2, 1, true});
    for (const Case& c : cases) {
        auto s = make_zero<double>(c.qubits);
        simulator::Stats stats;
        statevector::apply_ops(s, c.ops, with_regions(14), stats);
        EXPECT_EQ(stats.gates, c.ops.size()) << c.name;
        EXPECT_EQ(stats.fused_ops, c.fused_ops) << c.name;
        EXPECT_EQ(stats.passes, c.passes) << c.name;
        // Only a lower bound: timings vary from run to run.
        EXPECT_GE(stats.gate_seconds, 0.0) << c.name;
        bool identity = true;
        for (std::size_t q = 0; q < s.qubit_map.size(); ++q) identity &= s.qubit_map[q] == q;
        EXPECT_EQ(identity, c.identity_map_after) << c.name;
    }
    // The swap of the H on 17 exchanged positions 15 and 17.
    auto s = make_zero<double>(18);
    simulator::Stats stats;
    statevector::apply_ops(s, std::vector<Op>{gate(GateKind::H, {17})}, with_regions(14), stats);
    // Logical 17 now sits at position 15, as the one swap pair (15, 17) predicts.
    EXPECT_EQ(s.qubit_map[17], 15u);
    EXPECT_EQ(s.qubit_map[15], 17u);
    // amplitude() reads by logical index through the map, so the H on logical 17 still shows at
    // index 1 << 17.
    EXPECT_NEAR(s.amplitude(0).re, 1 / std::sqrt(2.0), 1e-15);
    EXPECT_NEAR(s.amplitude(uint64_t{1} << 17).re, 1 / std::sqrt(2.0), 1e-15);
}

TEST(BlockedDriver, OutsideControlsTouchOnlyTheSelectedRegions) {
    // CX with control 17 (value true) or control value false, target 0, on 18 qubits: only
    // regions whose bit 1 matches are written; the others keep their exact bit patterns.
    for (bool value : {true, false}) {
        std::mt19937_64 rng(3);
        const std::vector<matrix::Complex> start = op_reference::random_state(18, rng);
        auto s = make_zero<double>(18);
        load(s, start);
        Op op = gate(GateKind::CX, {17, 0});
        op.controls[0].second = value;
        simulator::Stats stats;
        statevector::apply_ops(s, std::vector<Op>{op}, with_regions(14), stats);
        const auto after = read(s);
        for (uint64_t i = 0; i < after.size(); ++i) {
            const bool selected = ((i >> 17) & 1) == value;
            // Selected amplitudes hold the start value at the index with bit 0 flipped (the CX
            // target); all others keep their own.
            const uint64_t source = selected ? i ^ 1 : i;
            ASSERT_EQ(std::bit_cast<uint64_t>(after[i].re), std::bit_cast<uint64_t>(start[source].re)) << i;
        }
    }
}

TEST(BlockedDriver, DiagonalOnSevenQubitsRunsOnlyWhenEnoughTargetsAreOutside) {
    // Seven targets of a diagonal: five of them select regions (R = 4 with two region bits in
    // double precision), so each region plan has two targets; unblocked, the plan is refused.
    std::vector<matrix::Complex> d(128);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = {std::cos(0.1 * i), std::sin(0.1 * i)};
    // With 2 lane and 2 region bits, positions 0 to 3 are inside: targets 0 and 3 stay in each
    // region's plan, and 4 to 8 select regions.
    const Op wide{{0, 4, 5, 6, 7, 8, 3}, {}, matrix::Matrix::diagonal(d)};
    std::mt19937_64 rng(8);
    std::vector<matrix::Complex> expected = op_reference::random_state(9, rng);
    auto s = make_zero<double>(9);
    load(s, expected);
    op_reference::apply(expected, wide);
    simulator::Stats stats;
    statevector::apply_ops(s, std::vector<Op>{wide}, with_regions(2), stats);
    EXPECT_LE(op_reference::max_distance(read(s), expected), 1e-14);
    // The wide diagonal needs no swap and runs in a single pass.
    EXPECT_EQ(stats.passes, 1u);
    auto plain = make_zero<double>(9);
    // On the whole-state path the same op reaches the kernel limit and raises this exact message.
    EXPECT_EQ(state_helpers::internal_error([&] {
                  statevector::apply_ops(plain, std::vector<Op>{wide}, with_regions(std::nullopt), stats);
              }),
              "gates on more than 6 qubits (including controls on qubits below 2) are not supported");
}

TEST(BlockedDriver, GlobalPhaseAndWidthZeroFusion) {
    // A 1x1 unitary on no qubits multiplies every amplitude on the blocked path, like the
    // whole-state path does.
    for (std::optional<uint32_t> regions : {std::optional<uint32_t>(2), std::optional<uint32_t>()}) {
        auto s = make_zero<double>(8);
        const Op phase{{}, {}, matrix::Matrix::from_entries({{0.0, 1.0}})};
        simulator::Stats stats;
        // Fusion width 0 here: the H on qubit 7 and the phase are applied in turn.
        statevector::apply_ops(s, std::vector<Op>{gate(GateKind::H, {7}), phase}, with_regions(regions, 0), stats);
        // The H spreads 1 over indices 0 and 128 as 1/√2 each, and the phase i moves that into the
        // imaginary part.
        EXPECT_NEAR(s.amplitude(0).im, 1 / std::sqrt(2.0), 1e-15);
        EXPECT_NEAR(s.amplitude(128).im, 1 / std::sqrt(2.0), 1e-15);
    }
    // max_fused_qubits 0 behaves as 1.
    std::vector<Op> ops = {gate(GateKind::H, {0}), gate(GateKind::T, {0}), gate(GateKind::H, {1})};
    auto a = make_zero<double>(4), b = make_zero<double>(4);
    simulator::Stats sa, sb;
    statevector::apply_ops(a, ops, with_regions(std::nullopt, 0), sa);
    statevector::apply_ops(b, ops, with_regions(std::nullopt, 1), sb);
    // H and T on qubit 0 fuse into one op and H on qubit 1 makes another: 2 either way.
    EXPECT_EQ(sa.fused_ops, 2u);
    EXPECT_EQ(sb.fused_ops, 2u);
}

}  // namespace

namespace {

// Gates read from a circuit, barriers among them, drive the state as their made ops do, bit for
// bit and with the same counters: cache-blocked with small regions, on the whole state, and
// through prepared plans.
TYPED_TEST(BlockedDriver, GatesReadFromACircuitDriveTheStateAsTheirMadeOps) {
    using Float = TypeParam;
    const uint64_t seed = 31;
    std::mt19937_64 rng(seed);
    // Compares the logical amplitudes of two states bit for bit, through each state's own map.
    auto same_bits = [](const state::StateVector<Float>& a, const state::StateVector<Float>& b) {
        const auto x = read(a), y = read(b);
        return std::equal(x.begin(), x.end(), y.begin(), matrix_helpers::same_bits);
    };
    for (int trial = 0; trial < 30; ++trial) {
        const unsigned region_bits = 1 + static_cast<unsigned>(rng() % 3);
        const unsigned n = kernels::LANE_BITS<Float> + region_bits + 2 + static_cast<unsigned>(rng() % 4);
        const auto [c, made] = op_reference::random_circuit(n, 1 + static_cast<unsigned>(rng() % 60), rng);
        // The op list read from the whole circuit, barriers included, against the ops made gate by
        // gate in `made`.
        const fusion::OpList from_circuit = fusion::OpList::instructions(c, 0, c.instructions.size());
        const std::vector<matrix::Complex> start = op_reference::random_state(n, rng);
        for (const auto& options : {with_regions(region_bits), with_regions(std::nullopt)}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " trial " << trial << " blocked "
                                            << options.region_bits.has_value());
            auto a = make_zero<Float>(n), b = make_zero<Float>(n);
            load(a, start);
            load(b, start);
            simulator::Stats sa, sb;
            statevector::apply_ops(a, from_circuit, options, sa);
            statevector::apply_ops(b, made, options, sb);
            // Barriers are not counted as gates: the count equals the made ops, one per gate.
            EXPECT_EQ(sa.gates, made.size());
            EXPECT_EQ(sa.fused_ops, sb.fused_ops);
            EXPECT_EQ(sa.passes, sb.passes);
            EXPECT_TRUE(same_bits(a, b));
            // Prepared plans are checked on the whole-state path only, since prepare_ops refuses
            // states that run cache-blocked.
            if (options.region_bits) continue;
            auto p = make_zero<Float>(n);
            load(p, start);
            const auto prepared = statevector::prepare_ops(p, from_circuit, options);
            ASSERT_TRUE(prepared.has_value());
            // This adds to sa after its checks; only the amplitudes are compared from here on.
            statevector::apply_prepared(p, *prepared, sa);
            EXPECT_TRUE(same_bits(p, b));
        }
    }
}

// Plans prepared once and applied again give the amplitudes and counters of apply_ops itself.
TYPED_TEST(BlockedDriver, PreparedOpsEqualTheDriver) {
    using Float = TypeParam;
    const uint64_t seed = 55;
    std::mt19937_64 rng(seed);
    for (int trial = 0; trial < 20; ++trial) {
        // One to ten qubits and possibly no ops at all, so empty lists and tiny states are
        // covered.
        const unsigned n = 1 + static_cast<unsigned>(rng() % 10);
        std::vector<Op> ops;
        const int count = static_cast<int>(rng() % 12);
        for (int i = 0; i < count; ++i) ops.push_back(op_reference::random_op(n, 3, 2, rng));
        const std::vector<matrix::Complex> start = op_reference::random_state(n, rng);
        auto a = make_zero<Float>(n), b = make_zero<Float>(n);
        load(a, start);
        load(b, start);
        simulator::Stats sa, sb;
        // These states are small enough not to run cache-blocked with 14 region bits, so a plan is
        // expected.
        const auto prepared = statevector::prepare_ops(b, ops, with_regions(14));
        ASSERT_TRUE(prepared.has_value()) << "seed " << seed << " trial " << trial;
        // The second round applies the same prepared plan again, which checks that a plan can be
        // reused.
        for (int round = 0; round < 2; ++round) {
            statevector::apply_ops(a, ops, with_regions(14), sa);
            statevector::apply_prepared(b, *prepared, sb);
        }
        const auto x = read(a), y = read(b);
        for (std::size_t i = 0; i < x.size(); ++i)
            ASSERT_TRUE(matrix_helpers::same_bits(x[i], y[i]))
                << "seed " << seed << " trial " << trial << " index " << i;
        EXPECT_EQ(sa.gates, sb.gates);
        EXPECT_EQ(sa.fused_ops, sb.fused_ops);
        EXPECT_EQ(sa.passes, sb.passes);
    }
    // States that run cache-blocked, and ops without targets, are left to apply_ops.
    auto wide = make_zero<Float>(kernels::LANE_BITS<Float> + 16);
    EXPECT_FALSE(statevector::prepare_ops(wide, std::vector<Op>{gate(GateKind::H, {0})}, with_regions(14)));
    auto small = make_zero<Float>(3);
    const Op phase{{}, {}, matrix::Matrix::from_entries({{0.0, 1.0}})};
    // An op with no targets is refused too, leaving it to apply_ops.
    EXPECT_FALSE(statevector::prepare_ops(small, std::vector<Op>{phase}, with_regions(14)));
}

}  // namespace
