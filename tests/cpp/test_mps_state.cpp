/*
 * Exercises the MPS state layer from the chain record upward: creation and its refusals, the keep
 * rule that sizes a truncation, and the cut that applies it while updating fidelity, weights and
 * the canonical flag. It also covers the SVD fallback chain, the Gram shortcut with its per-bond
 * cooldown, and the matrix products. Random site operations from random_ops run both through
 * run_step or run_exact and through a dense vector, and the two results are compared by distance.
 * Failures are forced through testing hooks held by InjectedFailures, and thread independence is
 * checked by running the same work on pools of one and eight workers and comparing bits.
 */
#include "mps/state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "matrix_helpers.hpp"
#include "test_mps_state_helpers.hpp"
#include "threads.hpp"

namespace {

using mps::state::Complex;
using mps::state::Mps;
using mps::state::Site;
using mps::state::SiteOp;
using mps::state::Truncation;
using matrix_helpers::internal_error_of;

// Each randomised test seeds its own generator with kSeed plus a distinct offset and records the
// seed in a trace, so a failure can be replayed.
constexpr uint64_t kSeed = 20261213;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Clears injected SVD failures when a test ends, however it ends.
struct InjectedFailures {
    // The mask picks what fails: 7 fails every svd method, 3 leaves only method 2 (the Gram
    // fallback), and 8 makes the Gram shortcut refuse.
    explicit InjectedFailures(unsigned mask) { mps::state::testing_hooks::fail_svd_methods(mask); }
    ~InjectedFailures() { mps::state::testing_hooks::fail_svd_methods(0); }
};

// Runs body on a pool of exactly workers threads, so one result can be compared across pool sizes.
void on_pool(std::size_t workers, const std::function<void()>& body) {
    threads::run_with(threads::Placement{threads::Placement::Kind::Count, workers}, body);
}

// Reads the first four entries as a row-major 2x2 matrix; m needs at least four and any extra
// entries are ignored.
SiteOp single(uint64_t site, const std::vector<Complex>& m) {
    return SiteOp{SiteOp::Single{site, {m[0], m[1], m[2], m[3]}}};
}

// The rank field is set to the largest uint64 value, and the entries are wrapped by
// make_block_matrix.
SiteOp block(uint64_t first, uint64_t width, const std::vector<Complex>& m) {
    return SiteOp{SiteOp::Block{first, width, std::numeric_limits<uint64_t>::max(),
                                mps::state::make_block_matrix(mps::state::Vector<Complex>(m.begin(), m.end()))}};
}

// Uses the shared SWAP() handle with rank 4, the form the planner emits for its swaps and that
// run_step applies by exchange.
SiteOp swap_op(uint64_t first) { return SiteOp{SiteOp::Block{first, 2, 4, mps::state::SWAP()}}; }

// The dense reference of an operation, in site order.
void apply_dense(std::vector<std::complex<double>>& psi, uint64_t n, const SiteOp& op) {
    if (const SiteOp::Single* s = op.single()) {
        mps_helpers::apply_dense(psi, n, s->site, 1, s->matrix);
    } else {
        const SiteOp::Block& b = *op.block();
        mps_helpers::apply_dense(psi, n, b.first, b.width, *b.matrix);
    }
}

// A random list of operations on n sites: one-site gates, two- and three-site unitaries and
// planned swaps.
std::vector<SiteOp> random_ops(std::mt19937_64& rng, uint64_t n, std::size_t count) {
    std::vector<SiteOp> ops;
    for (std::size_t i = 0; i < count; ++i) {
        // Kind 0 is a one-site gate, 1 a two-site unitary, 2 a three-site unitary (capped at n)
        // and 3 a swap. For example, kind 2 on six sites gives width 3, with first drawn from
        // 0..3.
        const uint64_t kind = rng() % 4;
        const uint64_t width = kind == 0 ? 1 : kind == 3 ? 2 : std::min<uint64_t>(kind + 1, n);
        // first ranges over 0..n - width, so the whole op lies on the chain.
        const uint64_t first = rng() % (n - width + 1);
        if (width == 1) {
            ops.push_back(single(first, mps_helpers::random_unitary(rng, 2)));
        } else if (kind == 3) {
            ops.push_back(swap_op(first));
        } else {
            ops.push_back(block(first, width, mps_helpers::random_unitary(rng, uint64_t{1} << width)));
        }
    }
    return ops;
}

// The dense |0...0> state, matching the product state that Mps::create starts from.
std::vector<std::complex<double>> zero_state(uint64_t n) {
    std::vector<std::complex<double>> psi(uint64_t{1} << n);
    psi[0] = 1.0;
    return psi;
}

// ---- The chain record ---------------------------------------------------------------------

TEST(MpsCreate, ProductStateOnTheGivenOrder) {
    // A lone site holds the |0> tensor. With no bond there are no weights and no cooldown
    // counters.
    Mps one = Mps::create({0}, Truncation{4, 0.0});
    ASSERT_EQ(one.sites.size(), 1u);
    EXPECT_EQ(one.sites[0].data, (mps::state::Vector<Complex>{{1.0, 0.0}, {0.0, 0.0}}));
    EXPECT_TRUE(one.weights.empty());
    EXPECT_TRUE(one.gram_cooldown.empty());

    // qubit_at copies the order and site_of inverts it: qubit 0 sits at site 1, qubit 1 at site 2
    // and qubit 2 at site 0, giving {1, 2, 0}. Each of the two bonds starts with the single weight
    // 1.
    Mps three = Mps::create({2, 0, 1}, Truncation{4, 0.0});
    EXPECT_EQ(three.qubit_at, (mps::state::Vector<uint64_t>{2, 0, 1}));
    EXPECT_EQ(three.site_of, (mps::state::Vector<uint64_t>{1, 2, 0}));
    EXPECT_EQ(three.weights, (mps::state::Vector<mps::state::Vector<double>>(2, {1.0})));
    EXPECT_EQ(three.center, 0u);
    EXPECT_EQ(three.fidelity, 1.0);
    EXPECT_EQ(three.largest_bond, 1u);
    EXPECT_TRUE(three.canonical);
}

// An empty order is reported ahead of a zero cap, as the second case shows.
TEST(MpsCreate, RefusesWhatIsNotAChain) {
    struct Case {
        std::vector<uint64_t> order;
        uint64_t max_bond;
        const char* message;
    };
    const Case cases[] = {
        {{}, 4, "an MPS needs at least one qubit"},
        {{}, 0, "an MPS needs at least one qubit"},
        {{0, 1}, 0, "assertion failed: truncation.max_bond >= 1"},
        {{0, 0}, 4, "order must be a permutation of the qubits"},
        {{0, 2}, 4, "order must be a permutation of the qubits"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(internal_error_of([&] { Mps::create(c.order, Truncation{c.max_bond, 0.0}); }), c.message);
    }
}

// ---- The keep rule and the cut ------------------------------------------------------------

TEST(KeepRule, Table) {
    struct Case {
        std::vector<double> s;
        uint64_t max_bond;
        double threshold;
        uint64_t keep;
    };
    // The cap bounds the count first; values are then dropped while the squared weight of all
    // dropped values stays at or below threshold times the total. For {1, 0.1, 0.01} at 0.02, the
    // total is 1.0101, the limit 0.0202, and dropping both costs 0.0101, so one value remains.
    const Case cases[] = {
        {{1.0, 0.5, 0.25}, 1, 1.0, 1},         // cap 1 keeps one value
        {{1.0, 0.5, 0.0, 0.0}, 10, 0.0, 2},    // threshold 0 drops only exact zeros
        {{1.0, 0.5, 0.1}, 10, 0.0, 3},
        {{1.0, 0.5, 0.0}, 10, -1.0, 3},        // a negative threshold drops nothing
        {{1.0, 0.5, 0.0}, 10, kNaN, 3},        // neither does NaN
        {{1.0, 0.5, 0.1}, 2, 1e-3, 2},         // beyond the cap already over threshold
        {{1.0, 0.1, 0.01}, 3, 0.02, 1},        // both small values fit in the threshold
        {{1.0, 0.1, 0.01}, 2, 0.0001, 2},      // the cap's own drop counts against it
        {{1.0, 1.0}, 5, 0.5, 1},               // discarded == threshold x total drops
        {{1.0, 1.0}, 5, 0.4999, 2},
        {{0.0}, 3, 0.0, 1},                    // never fewer than one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cap " << c.max_bond << " threshold " << c.threshold
                                        << " first " << c.s[0]);
        EXPECT_EQ(mps::state::keep_count(c.s, c.max_bond, c.threshold), c.keep);
    }
}

// A rows x cols block with prescribed singular values (diagonal, so u and v are permutations).
std::vector<Complex> diagonal_block(const std::vector<double>& s, uint64_t rows, uint64_t cols) {
    std::vector<Complex> a(rows * cols);
    for (std::size_t j = 0; j < s.size(); ++j) a[j * cols + j] = Complex{s[j], 0.0};
    return a;
}

// The cut renormalises the kept values to a unit squared sum and multiplies fidelity by the kept
// share. With 0.8, 0.6 at cap 1, a share of 0.64 stays, fidelity becomes 0.64 and the bond's
// weight is {1}.
TEST(Cut, BookkeepingFollowsTheKeptWeight) {
    struct Case {
        std::vector<double> s;
        uint64_t max_bond;
        double fidelity;
        bool canonical;
        uint64_t keep;
    };
    const Case cases[] = {
        {{0.8, 0.6}, 4, 1.0, true, 2},                       // keeps everything
        {{0.8, 0.6}, 1, 0.64, false, 1},                     // the cap drops 36 %
        {{1.0, 1e-7}, 1, 1.0 / (1.0 + 1e-14), true, 1},      // a drop below 1e-12 keeps the flag
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cap " << c.max_bond << " second value " << c.s[1]);
        // Only bond 1 is cut; bond 0 keeps its initial weight, as the last check confirms.
        Mps state = Mps::create({0, 1, 2}, Truncation{c.max_bond, 0.0});
        const std::vector<Complex> a = diagonal_block(c.s, 3, 3);
        mps::state::CutFactors f = mps::state::cut(state, 1, a, 3, 3);
        ASSERT_EQ(f.s.size(), c.keep);
        // u is rows x keep and vt is keep x cols, so both shrink with the cut.
        EXPECT_EQ(f.u.size(), 3 * c.keep);
        EXPECT_EQ(f.vt.size(), c.keep * 3);
        EXPECT_NEAR(state.fidelity, c.fidelity, 1e-15);
        EXPECT_EQ(state.canonical, c.canonical);
        // largest_bond follows the kept count but never falls below 1.
        EXPECT_EQ(state.largest_bond, std::max<uint64_t>(1, c.keep));
        EXPECT_EQ(state.weights[1], f.s);
        double sum = 0;
        for (double x : f.s) sum += x * x;
        EXPECT_NEAR(sum, 1.0, 1e-15);
        EXPECT_EQ(state.weights[0], mps::state::Vector<double>{1.0});
    }
}

// Four entries cannot fill a 2x3 shape, which trips the size assertion. A two-site chain has only
// bond 0, so cutting bond 1 must raise some error too.
TEST(Cut, RefusesABondOrSizeOutsideTheChain) {
    Mps state = Mps::create({0, 1}, Truncation{4, 0.0});
    const std::vector<Complex> a(4);
    EXPECT_EQ(internal_error_of([&] { mps::state::cut(state, 0, a, 2, 3); }), "assertion failed: size == Some(len)");
    EXPECT_NE(internal_error_of([&] { mps::state::cut(state, 1, a, 2, 2); }), "<no error>");
}

// Whichever method answers must give the reference singular values and rebuild the matrix; only
// when all methods fail does svd raise.
TEST(SvdChain, FallsBackMethodByMethodAndFailsWhenAllFail) {
    std::mt19937_64 rng(kSeed);
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    const uint64_t m = 6, n = 4;
    const std::vector<Complex> a = mps_helpers::random_matrix(rng, m, n);
    const mps::state::SvdFactors reference = mps::state::svd(a, m, n);
    for (unsigned mask : {0u, 1u, 3u}) {
        SCOPED_TRACE(testing::Message() << "failing methods mask " << mask);
        InjectedFailures inject(mask);
        const mps::state::SvdFactors f = mps::state::svd(a, m, n);
        ASSERT_EQ(f.s.size(), reference.s.size());
        for (std::size_t j = 0; j < f.s.size(); ++j) EXPECT_NEAR(f.s[j], reference.s[j], 1e-10);
        // u diag(s) vt gives the matrix back whichever method answered.
        for (uint64_t r = 0; r < m; ++r)
            for (uint64_t c = 0; c < n; ++c) {
                Complex sum{};
                // u is m x k and vt is k x n, both row-major, where k is the number of singular
                // values returned.
                for (uint64_t j = 0; j < f.k; ++j) sum = sum + matrix::scale(f.u[r * f.k + j], f.s[j]) * f.vt[j * n + c];
                EXPECT_NEAR(sum.re, a[r * n + c].re, 1e-10);
                EXPECT_NEAR(sum.im, a[r * n + c].im, 1e-10);
            }
    }
    InjectedFailures all(7u);
    EXPECT_EQ(internal_error_of([&] { mps::state::svd(a, m, n); }), "SVD failed on every method");
}

TEST(SvdChain, GramWithoutPositiveEigenvaluesIsAFailedMethod) {
    // A zero block leaves the Gram fallback nothing to keep; it must fail, never hand back an
    // empty list of values.
    const std::vector<Complex> zeros(12);
    // Method 2 on an all-zero block returns false instead of empty factors, so failing methods 0
    // and 1 leaves nothing to answer.
    EXPECT_FALSE(mps::state::svd_with(zeros, 3, 4, 2));
    InjectedFailures first_two(3u);
    EXPECT_EQ(internal_error_of([&] { mps::state::svd(zeros, 3, 4); }), "SVD failed on every method");
}

// An infinite entry makes each of the three methods return false.
TEST(SvdChain, NonFiniteInputFailsEveryMethod) {
    std::vector<Complex> a(4, Complex{1.0, 0.0});
    a[1] = Complex{std::numeric_limits<double>::infinity(), 0.0};
    for (int method = 0; method < 3; ++method) EXPECT_FALSE(mps::state::svd_with(a, 2, 2, method)) << method;
}

// ---- The Gram shortcut and its cooldown ---------------------------------------------------

TEST(GramShortcut, AgreesWithTheFullChainOnAWellConditionedBlock) {
    std::mt19937_64 rng(kSeed + 1);
    SCOPED_TRACE("seed " + std::to_string(kSeed + 1));
    const uint64_t cap = 40;
    // Both sides of the Gram matrix: rows < cols uses a a^H, rows > cols uses a^H a.
    for (auto [rows, cols] : {std::pair<uint64_t, uint64_t>{260, 300}, {300, 260}}) {
        SCOPED_TRACE(testing::Message() << rows << "x" << cols);
        const std::vector<Complex> a = mps_helpers::random_matrix(rng, rows, cols);
        Mps state = Mps::create({0, 1}, Truncation{cap, 0.0});
        mps::state::CutFactors f = mps::state::cut(state, 0, a, rows, cols);
        // A zero cooldown after the cut records that the shortcut did not refuse this block.
        EXPECT_EQ(state.gram_cooldown[0], 0);
        ASSERT_EQ(f.s.size(), cap);
        const mps::state::SvdFactors full = mps::state::svd(a, rows, cols);
        double kept = 0;
        for (uint64_t j = 0; j < cap; ++j) kept += full.s[j] * full.s[j];
        // Each kept value is the full singular value divided by the root of the kept squared
        // weight, the same renormalisation the cut applies.
        for (uint64_t j = 0; j < cap; ++j) EXPECT_NEAR(f.s[j], full.s[j] / std::sqrt(kept), 1e-10);
        // The kept columns are the leading singular vectors: u^H a vt^H = diag(s) (unnormalised).
        for (uint64_t j = 0; j < 3; ++j) {
            Complex proj{};
            for (uint64_t r = 0; r < rows; ++r)
                for (uint64_t c = 0; c < cols; ++c)
                    proj = proj + matrix::conj(f.u[r * cap + j]) * a[r * cols + c] * matrix::conj(f.vt[j * cols + c]);
            EXPECT_NEAR(proj.re, full.s[j], 1e-8);
            EXPECT_NEAR(proj.im, 0.0, 1e-8);
        }
    }
}

// Refusal sets the bond's cooldown to 32, and every later cut on that bond counts it down. While
// it is nonzero the shortcut is not attempted, so after 31 small cuts and one big one it reaches
// 0, and the next big cut tries, is refused and restarts at 32.
TEST(GramShortcut, RefusalCoolsTheBondDownFor32Cuts) {
    // Singular values falling by 10 per step: s[cap - 1] < 0.001 s[0], so the shortcut refuses.
    const uint64_t dim = 256, cap = 8;
    std::vector<double> s(dim);
    for (uint64_t j = 0; j < dim; ++j) s[j] = std::pow(10.0, -static_cast<double>(std::min<uint64_t>(j, 30)));
    const std::vector<Complex> big = diagonal_block(s, dim, dim);
    const std::vector<Complex> small = diagonal_block({0.8, 0.6}, 2, 2);
    Mps state = Mps::create({0, 1, 2}, Truncation{cap, 1e-16});
    mps::state::cut(state, 1, big, dim, dim);
    // Only the cut bond cools down; bond 0 stays at 0.
    EXPECT_EQ(state.gram_cooldown[1], 32);
    EXPECT_EQ(state.gram_cooldown[0], 0);
    for (int i = 0; i < 31; ++i) mps::state::cut(state, 1, small, 2, 2);  // small blocks count down too
    EXPECT_EQ(state.gram_cooldown[1], 1);
    mps::state::cut(state, 1, big, dim, dim);  // the 32nd cut after the refusal: no attempt
    EXPECT_EQ(state.gram_cooldown[1], 0);
    mps::state::cut(state, 1, big, dim, dim);  // the 33rd tries again and is refused again
    EXPECT_EQ(state.gram_cooldown[1], 32);
    // After the refusal, the full chain still keeps cap values: dropping s[7] = 1e-7 would cost
    // 1e-14, far above 1e-16 times the total.
    EXPECT_EQ(state.weights[1].size(), cap);
}

// The second element returned is true for the injected refusal and false both when the last
// argument disables the shortcut and for a 255-row block.
TEST(GramShortcut, InjectedRefusalFallsBackToTheFullChain) {
    std::mt19937_64 rng(kSeed + 2);
    SCOPED_TRACE("seed " + std::to_string(kSeed + 2));
    const std::vector<Complex> a = mps_helpers::random_matrix(rng, 256, 256);
    InjectedFailures gram(8u);
    auto [f, refused] = mps::state::truncating_svd(a, 256, 256, 16, true);
    EXPECT_TRUE(refused);
    // The fallback answers untruncated: 256 values, not the cap of 16.
    EXPECT_EQ(f.s.size(), 256u);
    auto [g, tried] = mps::state::truncating_svd(a, 256, 256, 16, false);
    EXPECT_FALSE(tried);
    auto [h, small] = mps::state::truncating_svd(std::span(a).first(255 * 256), 255, 256, 16, true);  // 255 < 256: no attempt
    EXPECT_FALSE(small);
}

// ---- Products -----------------------------------------------------------------------------

TEST(Products, MatmulOnBothSidesOfItsOwnLoopLimit) {
    std::mt19937_64 rng(kSeed + 3);
    SCOPED_TRACE("seed " + std::to_string(kSeed + 3));
    struct Case {
        uint64_t rows, inner, cols;
    };
    for (const Case& c : {Case{8, 8, 8}, Case{9, 57, 1}, Case{3, 5, 7}}) {  // 512, 513, 105
        const std::vector<Complex> a = mps_helpers::random_matrix(rng, c.rows, c.inner);
        const std::vector<Complex> b = mps_helpers::random_matrix(rng, c.inner, c.cols);
        const mps::state::Vector<Complex> got = mps::state::matmul(a, c.rows, c.inner, b, c.cols);
        for (uint64_t r = 0; r < c.rows; ++r)
            for (uint64_t col = 0; col < c.cols; ++col) {
                Complex want{};
                for (uint64_t i = 0; i < c.inner; ++i) want = want + a[r * c.inner + i] * b[i * c.cols + col];
                EXPECT_NEAR(got[r * c.cols + col].re, want.re, 1e-12);
                EXPECT_NEAR(got[r * c.cols + col].im, want.im, 1e-12);
            }
    }
    // Five entries cannot form a 2x3 matrix, so the size assertion fires.
    EXPECT_EQ(internal_error_of([] { mps::state::matmul(std::vector<Complex>(5), 2, 3, std::vector<Complex>(3), 1); }),
              "assertion failed: size == Some(len)");
}

// The product on 8 workers must equal the one on 1 worker bit for bit, so splitting the work must
// not change the rounding of any entry.
TEST(Products, LargeProductIsTheSameOnEveryPool) {
    std::mt19937_64 rng(kSeed + 4);
    SCOPED_TRACE("seed " + std::to_string(kSeed + 4));
    const uint64_t m = 150, k = 70, n = 300;  // above the parallel threshold
    const std::vector<Complex> a = mps_helpers::random_matrix(rng, m, k);
    const std::vector<Complex> b = mps_helpers::random_matrix(rng, k, n);
    mps::state::Vector<Complex> one, eight;
    on_pool(1, [&] { one = mps::state::product({a.data(), m, k, k}, {b.data(), k, n, n}); });
    on_pool(8, [&] { eight = mps::state::product({a.data(), m, k, k}, {b.data(), k, n, n}); });
    ASSERT_EQ(one.size(), eight.size());
    for (std::size_t i = 0; i < one.size(); ++i) ASSERT_TRUE(matrix_helpers::same_bits(one[i], eight[i])) << i;
}

// ---- Site operations and centre moves -----------------------------------------------------

TEST(Steps, RandomOperationsMatchTheDenseReference) {
    const uint64_t n = 6;
    for (uint64_t seed = kSeed; seed < kSeed + 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        Mps state = Mps::create({0, 1, 2, 3, 4, 5}, Truncation{64, 0.0});
        std::vector<std::complex<double>> psi = zero_state(n);
        const std::vector<SiteOp> ops = random_ops(rng, n, 40);
        for (std::size_t i = 0; i < ops.size(); ++i) {
            // Each step receives the following op, or null for the last, which decides where the
            // centre is left.
            mps::state::run_step(state, ops[i], i + 1 < ops.size() ? &ops[i + 1] : nullptr);
            apply_dense(psi, n, ops[i]);
        }
        EXPECT_LT(mps_helpers::distance(mps_helpers::dense(state), psi), 1e-10);
        EXPECT_EQ(state.fidelity, 1.0);
        EXPECT_TRUE(state.canonical);
    }
}

// The block covers sites 3 and 4, and the centre ends on the side facing the next op. It lands on
// 3 when that op touches site 3 or sites 2-3, and on 4 for site 4, for sites 5-6, or when nothing
// follows.
TEST(Steps, SplitDirectionLeavesTheCentreNextToTheFollowingOperation) {
    std::mt19937_64 rng(kSeed + 5);
    SCOPED_TRACE("seed " + std::to_string(kSeed + 5));
    const SiteOp op = block(3, 2, mps_helpers::random_unitary(rng, 4));
    struct Case {
        std::optional<SiteOp> next;
        uint64_t center;
    };
    const Case cases[] = {
        {single(3, mps_helpers::random_unitary(rng, 2)), 3},
        {block(2, 2, mps_helpers::random_unitary(rng, 4)), 3},
        {single(4, mps_helpers::random_unitary(rng, 2)), 4},
        {block(5, 2, mps_helpers::random_unitary(rng, 4)), 4},
        {std::nullopt, 4},
    };
    for (const Case& c : cases) {
        Mps state = Mps::create({0, 1, 2, 3, 4, 5, 6}, Truncation{8, 0.0});
        mps::state::run_step(state, op, c.next ? &*c.next : nullptr);
        EXPECT_EQ(state.center, c.center);
    }
}

// After the block on sites 0-1 with nothing following, the centre is at 1. A one-site op on site 2
// must leave the centre and every weight as they were.
TEST(Steps, OneSiteOperationTouchesNoBondAndNoCentre) {
    Mps state = Mps::create({0, 1, 2}, Truncation{8, 0.0});
    std::mt19937_64 rng(kSeed + 6);
    mps::state::run_step(state, block(0, 2, mps_helpers::random_unitary(rng, 4)), nullptr);
    const auto weights = state.weights;
    const uint64_t center = state.center;
    mps::state::run_step(state, single(2, mps_helpers::random_unitary(rng, 2)), nullptr);
    EXPECT_EQ(state.weights, weights);
    EXPECT_EQ(state.center, center);
}

// a applies the shared SWAP() handle by exchange, while b gets a separate block with equal
// entries, applied as an ordinary gate; both must reach the same state.
TEST(Steps, SwapByExchangeEqualsTheSameMatrixAppliedAsAGate) {
    std::mt19937_64 rng(kSeed + 7);
    SCOPED_TRACE("seed " + std::to_string(kSeed + 7));
    const uint64_t n = 4;
    Mps a = Mps::create({0, 1, 2, 3}, Truncation{16, 0.0});
    for (const SiteOp& op : random_ops(rng, n, 12)) mps::state::run_step(a, op, nullptr);
    Mps b = a;
    mps::state::run_step(a, swap_op(1), nullptr);
    mps::state::run_step(b, block(1, 2, {mps::state::SWAP()->begin(), mps::state::SWAP()->end()}), nullptr);  // equal values, other object
    EXPECT_LT(mps_helpers::distance(mps_helpers::dense(a), mps_helpers::dense(b)), 1e-12);
}

// After each move the sites left of the centre must be left-orthonormal. After the round trip n-1,
// 0, 3, 0, the state must be unchanged and no bond larger than before.
TEST(CentreMoves, ThereAndBackKeepTheStateAndNeverGrowABond) {
    std::mt19937_64 rng(kSeed + 8);
    SCOPED_TRACE("seed " + std::to_string(kSeed + 8));
    const uint64_t n = 7;
    Mps state = Mps::create({0, 1, 2, 3, 4, 5, 6}, Truncation{64, 0.0});
    for (const SiteOp& op : random_ops(rng, n, 30)) mps::state::run_step(state, op, nullptr);
    const std::vector<std::complex<double>> before = mps_helpers::dense(state);
    std::vector<uint64_t> bonds;
    for (const Site& s : state.sites) bonds.push_back(s.right);
    for (uint64_t target : {n - 1, uint64_t{0}, uint64_t{3}, uint64_t{0}}) {
        mps::state::move_center(state, target);
        EXPECT_EQ(state.center, target);
        // Sites left of the centre are left-orthonormal: sum over (l, s) of A^* A = identity.
        for (uint64_t c = 0; c < target; ++c) {
            const Site& s = state.sites[c];
            for (uint64_t x = 0; x < s.right; ++x)
                for (uint64_t y = 0; y < s.right; ++y) {
                    Complex sum{};
                    // Site data has 2 x left rows, one per pair of left index and physical value,
                    // and right columns.
                    for (uint64_t ls = 0; ls < 2 * s.left; ++ls)
                        sum = sum + matrix::conj(s.data[ls * s.right + x]) * s.data[ls * s.right + y];
                    EXPECT_NEAR(sum.re, x == y ? 1.0 : 0.0, 1e-12);
                    EXPECT_NEAR(sum.im, 0.0, 1e-12);
                }
        }
    }
    EXPECT_LT(mps_helpers::distance(mps_helpers::dense(state), before), 1e-12);
    for (uint64_t j = 0; j < n; ++j) EXPECT_LE(state.sites[j].right, bonds[j]);
}

// ---- Exact parallel layers ----------------------------------------------------------------

// The same operations through the exact layers on pools of 1 and 8 workers, and through the
// sequential steps; the two layered states must be identical bit for bit.
TEST(ExactLayers, MatchTheDenseReferenceAndAreIdenticalOnEveryPool) {
    const uint64_t n = 8;
    for (uint64_t seed = kSeed; seed < kSeed + 3; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        // Eight qubits need bonds of at most 16, far below the cap of 256.
        Mps start = Mps::create({0, 1, 2, 3, 4, 5, 6, 7}, Truncation{256, 1e-16});
        // A first stretch through the sequential steps so the layers start from an entangled state.
        for (const SiteOp& op : random_ops(rng, n, 10)) mps::state::run_step(start, op, nullptr);
        const std::vector<SiteOp> ops = random_ops(rng, n, 40);
        std::vector<std::complex<double>> psi = mps_helpers::dense(start);
        for (const SiteOp& op : ops) apply_dense(psi, n, op);

        Mps one = start, eight = start;
        on_pool(1, [&] { mps::state::run_exact(one, ops); });
        on_pool(8, [&] { mps::state::run_exact(eight, ops); });
        EXPECT_LT(mps_helpers::distance(mps_helpers::dense(one), psi), 1e-10);
        // run_exact must leave the centre at site 0 and the state canonical.
        EXPECT_EQ(one.center, 0u);
        EXPECT_TRUE(one.canonical);
        EXPECT_NEAR(one.fidelity, 1.0, 1e-14);
        for (uint64_t j = 0; j < n; ++j) {
            ASSERT_EQ(one.sites[j].data.size(), eight.sites[j].data.size());
            for (std::size_t i = 0; i < one.sites[j].data.size(); ++i)
                ASSERT_TRUE(matrix_helpers::same_bits(one.sites[j].data[i], eight.sites[j].data[i])) << j;
        }
        EXPECT_EQ(one.weights, eight.weights);
        EXPECT_EQ(one.fidelity, eight.fidelity);
    }
}

// The blocks touch bonds 0, 3 and 4, and the one-site op touches none. Every bond's weights must
// still equal what a canonicalising sweep recomputes, including the untouched bonds 1 and 2.
TEST(ExactLayers, WeightsAreTheSchmidtValuesAndUntouchedBondsKeepThem) {
    std::mt19937_64 rng(kSeed + 9);
    SCOPED_TRACE("seed " + std::to_string(kSeed + 9));
    const uint64_t n = 6;
    Mps state = Mps::create({0, 1, 2, 3, 4, 5}, Truncation{64, 0.0});
    for (const SiteOp& op : random_ops(rng, n, 20)) mps::state::run_step(state, op, nullptr);
    std::vector<SiteOp> ops = {block(0, 2, mps_helpers::random_unitary(rng, 4)),
                               block(3, 3, mps_helpers::random_unitary(rng, 8)),
                               single(2, mps_helpers::random_unitary(rng, 2))};
    mps::state::run_exact(state, ops);
    Mps check = state;
    // The weights the layers left must equal those of a fresh canonicalising sweep.
    mps::state::move_center(check, n - 1);
    mps::state::canonicalize(check);
    for (uint64_t b = 0; b + 1 < n; ++b) {
        ASSERT_EQ(state.weights[b].size(), check.weights[b].size()) << b;
        for (std::size_t j = 0; j < state.weights[b].size(); ++j)
            EXPECT_NEAR(state.weights[b][j], check.weights[b][j], 1e-10) << b;
    }
}

TEST(ExactLayers, NonCanonicalStartSweepsAndTruncationLowersFidelityAlike) {
    std::mt19937_64 rng(kSeed + 10);
    SCOPED_TRACE("seed " + std::to_string(kSeed + 10));
    const uint64_t n = 8;
    Mps start = Mps::create({0, 1, 2, 3, 4, 5, 6, 7}, Truncation{64, 0.0});
    for (const SiteOp& op : random_ops(rng, n, 40)) mps::state::run_step(start, op, nullptr);
    // With canonical cleared, run_exact has to sweep before its layers. Lowering the cap to 3
    // under a state grown at 64 makes both the sweep and the layers truncate.
    start.canonical = false;
    start.truncation.max_bond = 3;  // the sweep and the layers both have to cut
    const std::vector<SiteOp> ops = random_ops(rng, n, 20);
    Mps one = start, eight = start;
    on_pool(1, [&] { mps::state::run_exact(one, ops); });
    on_pool(8, [&] { mps::state::run_exact(eight, ops); });
    // Truncation must lower fidelity, and both pools must lower it by exactly the same amount.
    EXPECT_LT(one.fidelity, 1.0);
    EXPECT_EQ(one.fidelity, eight.fidelity);
    EXPECT_EQ(one.largest_bond, eight.largest_bond);
    EXPECT_TRUE(one.canonical);
    for (const Site& s : one.sites) EXPECT_LE(s.right, 3u);
    // Each block renormalises against the weights it sees, which a truncation elsewhere in the
    // layer has made approximate: the norm is close to 1, not exactly 1.
    const auto psi = mps_helpers::dense(one);
    EXPECT_NEAR(mps_helpers::overlap(psi, psi), 1.0, 0.05);
}

}  // namespace
