#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "error.hpp"
#include "statevector/kernels.hpp"
#include "statevector/state.hpp"
#include "state_helpers.hpp"

namespace {

using matrix::Complex;
using kernels::Control;
using state_helpers::internal_error;
using state_helpers::make_zero;

matrix::Matrix random_matrix(unsigned qubits, std::mt19937_64& rng, bool diagonal = false) {
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    matrix::Matrix m;
    m.dim = uint64_t{1} << qubits;
    m.entries.assign(m.dim * m.dim, Complex{});
    for (uint64_t r = 0; r < m.dim; ++r)
        for (uint64_t c = 0; c < m.dim; ++c)
            if (!diagonal || r == c) m.entries[r * m.dim + c] = {dist(rng), dist(rng)};
    return m;
}

// Seeded amplitudes in [-1, 1) from a splitmix64 stream started by `rng` (the states of the
// multi-worker test hold millions of amplitudes).
template <class Float>
void randomise(state::StateVector<Float>& s, std::mt19937_64& rng) {
    uint64_t x = rng();
    auto next = [&x] {
        uint64_t z = (x += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return static_cast<double>(z >> 11) * 0x1.0p-52 - 1.0;
    };
    constexpr unsigned L = kernels::LANES<Float>;
    for (uint64_t a = 0; a < s.len(); ++a) {
        Float* block = s.data() + (a / L) * 2 * L;
        block[a % L] = static_cast<Float>(next());
        block[L + a % L] = static_cast<Float>(next());
    }
}

template <class Float>
std::vector<Float> snapshot(const state::StateVector<Float>& s) {
    return std::vector<Float>(s.buffer.ptr, s.buffer.ptr + s.buffer.len);
}

// Positions of the first mismatch by bit pattern, or -1.
template <class Float>
long first_bit_mismatch(const std::vector<Float>& a, const std::vector<Float>& b) {
    if (a.size() != b.size()) return 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(Float)) != 0) return static_cast<long>(i);
    return -1;
}

// Scalar model of a gate on physical qubits of the whole state (identity qubit map), in the
// kernels' fixed order of operations: controls on lane qubits become plan qubits of a matrix
// that is the identity where they do not hold; an exactly diagonal plan matrix multiplies by
// c*x rounded, then fused with d; a dense one sums four fused chains from +0.0 over input
// members (by ascending block bit) and, fastest, lane offsets (pdep of k over the lane mask).
template <class Float>
std::vector<Float> model(std::vector<Float> buf, const matrix::Matrix& u,
                         const std::vector<uint64_t>& targets, const std::vector<Control>& controls) {
    constexpr uint64_t L = kernels::LANES<Float>;
    constexpr uint64_t LB = kernels::LANE_BITS<Float>;
    std::vector<uint64_t> plan;
    uint64_t lane_state = 0, lane_count = 0, need_mask = 0, need_bits = 0;
    for (const auto& [q, v] : controls) {
        if (q < LB) {
            plan.push_back(q);
            lane_state |= uint64_t{v} << lane_count++;
        } else {
            need_mask |= uint64_t{1} << q;
            need_bits |= uint64_t{v} << q;
        }
    }
    plan.insert(plan.end(), targets.begin(), targets.end());
    const uint64_t lane_ctl_mask = (uint64_t{1} << lane_count) - 1;
    auto folded = [&](uint64_t r, uint64_t c) -> Complex {
        if ((r & lane_ctl_mask) == lane_state && (c & lane_ctl_mask) == lane_state)
            return u.entries[(r >> lane_count) * u.dim + (c >> lane_count)];
        return r == c ? Complex{1.0, 0.0} : Complex{};
    };
    const uint64_t dim = uint64_t{1} << plan.size();
    bool diagonal = true;
    for (uint64_t r = 0; r < dim && diagonal; ++r)
        for (uint64_t c = 0; c < dim && diagonal; ++c) {
            if (r == c) continue;
            const Complex e = folded(r, c);
            const double re2 = e.re * e.re, im2 = e.im * e.im;
            if (!(re2 + im2 == 0.0)) diagonal = false;
        }
    auto plan_index = [&](uint64_t a) {
        uint64_t r = 0;
        for (std::size_t p = 0; p < plan.size(); ++p) r |= ((a >> plan[p]) & 1) << p;
        return r;
    };
    auto re = [&](std::vector<Float>& v, uint64_t a) -> Float& { return v[(a / L) * 2 * L + a % L]; };
    auto im = [&](std::vector<Float>& v, uint64_t a) -> Float& { return v[(a / L) * 2 * L + L + a % L]; };
    const uint64_t amplitudes = buf.size() / 2;
    std::vector<Float> out = buf;
    std::vector<uint64_t> outer, lanes;
    for (uint64_t q : plan) (q >= LB ? outer : lanes).push_back(q);
    std::sort(outer.begin(), outer.end());
    std::sort(lanes.begin(), lanes.end());
    uint64_t outer_mask = 0, lane_mask = 0;
    for (uint64_t q : outer) outer_mask |= uint64_t{1} << q;
    for (uint64_t q : lanes) lane_mask |= uint64_t{1} << q;
    for (uint64_t a = 0; a < amplitudes; ++a) {
        if ((a & need_mask) != need_bits) continue;
        const uint64_t r = plan_index(a);
        if (diagonal) {
            const Complex d = folded(r, r);
            const Float c = static_cast<Float>(d.re), s = static_cast<Float>(d.im);
            const Float xr = re(buf, a), xi = im(buf, a);
            const Float p = c * xr, q = c * xi;
            re(out, a) = std::fma(-s, xi, p);
            im(out, a) = std::fma(s, xr, q);
            continue;
        }
        Float A = 0, B = 0, C = 0, D = 0;
        for (uint64_t i = 0; i < (uint64_t{1} << outer.size()); ++i) {
            uint64_t base = a & ~outer_mask;
            for (std::size_t t = 0; t < outer.size(); ++t) base |= ((i >> t) & 1) << outer[t];
            for (uint64_t k = 0; k < (uint64_t{1} << lanes.size()); ++k) {
                uint64_t e = 0;
                for (std::size_t t = 0; t < lanes.size(); ++t) e |= ((k >> t) & 1) << lanes[t];
                const uint64_t in = base ^ e;
                const Complex coef = folded(r, plan_index(in));
                const Float cr = static_cast<Float>(coef.re), ci = static_cast<Float>(coef.im);
                const Float xr = re(buf, in), xi = im(buf, in);
                A = std::fma(cr, xr, A);
                B = std::fma(ci, xi, B);
                C = std::fma(cr, xi, C);
                D = std::fma(ci, xr, D);
            }
        }
        re(out, a) = A - B;
        im(out, a) = C + D;
    }
    return out;
}

// Plain complex matrix-vector application on logical amplitudes: guards the meaning of the
// model (which qubit is which bit) independently of its order of operations.
std::vector<std::complex<double>> naive(std::vector<std::complex<double>> v, const matrix::Matrix& u,
                                        const std::vector<uint64_t>& targets,
                                        const std::vector<Control>& controls) {
    std::vector<std::complex<double>> out = v;
    uint64_t tmask = 0;
    for (uint64_t t : targets) tmask |= uint64_t{1} << t;
    for (uint64_t a = 0; a < v.size(); ++a) {
        bool on = true;
        for (const auto& [q, val] : controls) on = on && (((a >> q) & 1) == uint64_t{val});
        if (!on) continue;
        uint64_t r = 0;
        for (std::size_t j = 0; j < targets.size(); ++j) r |= ((a >> targets[j]) & 1) << j;
        std::complex<double> sum = 0;
        for (uint64_t c = 0; c < u.dim; ++c) {
            uint64_t in = a & ~tmask;
            for (std::size_t j = 0; j < targets.size(); ++j) in |= ((c >> j) & 1) << targets[j];
            const Complex e = u.entries[r * u.dim + c];
            sum += std::complex<double>(e.re, e.im) * v[in];
        }
        out[a] = sum;
    }
    return out;
}

template <class Float>
std::vector<std::complex<double>> logical(const state::StateVector<Float>& s) {
    std::vector<std::complex<double>> v(s.len());
    for (uint64_t i = 0; i < s.len(); ++i) {
        const Complex c = s.amplitude(i);
        v[i] = {c.re, c.im};
    }
    return v;
}

struct GateCase {
    std::vector<uint64_t> targets;   // physical = logical (identity map)
    std::vector<Control> controls;
    bool diagonal = false;
};

std::string describe(const GateCase& c) {
    std::string s = c.diagonal ? "diagonal targets [" : "dense targets [";
    for (uint64_t t : c.targets) s += std::to_string(t) + " ";
    s += "] controls [";
    for (const auto& [q, v] : c.controls) s += std::to_string(q) + (v ? "=1 " : "=0 ");
    return s + "]";
}

// Every dense shape (N blocks, M lane combinations) the precision reaches, with targets in a
// scrambled order, and the same qubit sets as diagonal gates. Lane targets come from the
// lane qubits; outer targets from block bits spread over the state.
template <class Float>
std::vector<GateCase> shape_cases(uint64_t n) {
    constexpr unsigned LB = kernels::LANE_BITS<Float>;
    std::vector<GateCase> cases;
    std::mt19937_64 rng(1234);
    for (unsigned lanes = 0; lanes <= LB; ++lanes) {
        for (unsigned outer = 0; outer + lanes <= 6; ++outer) {
            if (outer + lanes == 0) continue;
            if (LB + outer > n) continue;
            GateCase c;
            for (unsigned l = 0; l < lanes; ++l) c.targets.push_back(LB - 1 - l);
            std::vector<uint64_t> blocks;
            for (uint64_t q = LB; q < n; ++q) blocks.push_back(q);
            std::shuffle(blocks.begin(), blocks.end(), rng);
            for (unsigned o = 0; o < outer; ++o) c.targets.push_back(blocks[o]);
            std::shuffle(c.targets.begin(), c.targets.end(), rng);
            cases.push_back(c);
            c.diagonal = true;
            cases.push_back(c);
        }
    }
    return cases;
}

// Controls of both values on lane qubits (folded into the plan matrix) and on block bits
// (never visited blocks must keep their bits), mixed target orders.
template <class Float>
std::vector<GateCase> control_cases() {
    constexpr uint64_t B = kernels::LANE_BITS<Float>;
    return {
        {{0}, {{B + 2, true}}, false},
        {{0}, {{B + 2, false}}, false},
        {{B + 3}, {{1, true}}, false},
        {{B + 3}, {{1, false}}, false},
        {{1, B + 5}, {{0, true}, {B + 1, false}, {B + 4, true}}, false},
        {{B + 6, 0}, {{1, false}, {B, true}}, false},
        {{B + 1}, {{0, true}, {1, true}}, false},
        {{B}, {{B + 2, true}, {B + 3, true}, {B + 4, false}, {B + 5, true}}, false},
        {{B + 4, B + 2, B + 7, B}, {{1, true}}, false},
        {{0}, {{1, true}, {B + 6, true}}, true},
        {{B + 2}, {{0, false}}, true},
        {{B + 2, 1}, {{B + 5, false}}, true},
        {{}, {{1, true}, {B + 3, true}}, true},   // a controlled phase without targets
        {{}, {}, true},                          // a global phase
    };
}

template <class Float>
class KernelTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KernelTest, Precisions);

// Applies each case through StateVector::apply and compares with the scalar model by bit
// pattern (whole buffer, so unvisited blocks and the lanes past 2^n are checked too), and
// with the naive application within a tolerance.
template <class Float>
void check_against_model(const std::vector<GateCase>& cases, uint64_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto s = make_zero<Float>(n);
    const double tolerance = std::is_same_v<Float, float> ? 1e-4 : 1e-12;
    for (const GateCase& c : cases) {
        randomise(s, rng);
        const auto m = random_matrix(static_cast<unsigned>(c.targets.size()), rng, c.diagonal);
        const std::vector<Float> before = snapshot(s);
        const auto logical_before = logical(s);
        s.apply(m, c.targets, c.controls);
        const std::vector<Float> expected = model(before, m, c.targets, c.controls);
        EXPECT_EQ(first_bit_mismatch(snapshot(s), expected), -1)
            << describe(c) << " n=" << n << " seed " << seed;
        const auto want = naive(logical_before, m, c.targets, c.controls);
        const auto got = logical(s);
        double worst = 0;
        for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(want[i] - got[i]));
        EXPECT_LT(worst, tolerance) << describe(c) << " seed " << seed;
    }
}

TYPED_TEST(KernelTest, EveryShapeMatchesTheScalarModel) {
    using Float = TypeParam;
    const uint64_t n = kernels::LANE_BITS<Float> + 8;
    check_against_model<Float>(shape_cases<Float>(n), n, 20261212);
}

TYPED_TEST(KernelTest, ControlsMatchTheScalarModel) {
    using Float = TypeParam;
    check_against_model<Float>(control_cases<Float>(), kernels::LANE_BITS<Float> + 8, 77);
}

TYPED_TEST(KernelTest, WideGatesCoveringEveryBlockBit) {
    using Float = TypeParam;
    constexpr uint64_t B = kernels::LANE_BITS<Float>;
    // A single group (no free bits): wide shapes otherwise run three groups at a time.
    check_against_model<Float>({{{B + 5, B, B + 3, B + 1, B + 4, B + 2}, {}, false}}, B + 6, 61);
    // Sixteen groups: the first three, four steps that load the next three groups while they
    // compute the current ones, and one group left over.
    check_against_model<Float>({{{B + 9, B + 1, B + 6, B + 3, B + 7, B + 4}, {}, false}}, B + 10, 65);
    check_against_model<Float>({{{B + 2, 0, B + 4, B + 1, B + 3, B}, {}, false}}, B + 5, 62);
    check_against_model<Float>({{{1, B + 3, 0, B + 1, B + 2, B}, {}, false}}, B + 4, 63);
    // The same with a block control: the single group sits at the control's value.
    check_against_model<Float>({{{B + 5, B, B + 3, B + 1, B + 4, B + 2}, {{B + 6, true}}, false}}, B + 7, 64);
}

TYPED_TEST(KernelTest, StatesSmallerThanOneBlock) {
    using Float = TypeParam;
    // Lanes past 2^n must stay zero through any gate on the existing qubits.
    for (uint64_t n = 1; n <= kernels::LANE_BITS<Float>; ++n) {
        std::vector<GateCase> cases;
        for (uint64_t q = 0; q < n; ++q) {
            cases.push_back({{q}, {}, false});
            cases.push_back({{q}, {}, true});
        }
        if (n >= 2) cases.push_back({{1, 0}, {}, false});
        if (n >= 2) cases.push_back({{0}, {{1, false}}, false});
        check_against_model<Float>(cases, n, 5 + n);
        auto s = make_zero<Float>(n);
        std::mt19937_64 rng(9);
        for (const GateCase& c : cases) s.apply(random_matrix(c.targets.size(), rng, c.diagonal), c.targets, c.controls);
        for (uint64_t a = s.len(); a < kernels::LANES<Float>; ++a) {
            EXPECT_EQ(s.data()[a], Float{0});
            EXPECT_EQ(s.data()[kernels::LANES<Float> + a], Float{0});
        }
    }
}

TYPED_TEST(KernelTest, SameBitsOnOneAndEightWorkers) {
    using Float = TypeParam;
    constexpr uint64_t B = kernels::LANE_BITS<Float>;
    const uint64_t n = B + 18;  // every shape keeps at least 12 free bits: the sweep splits
    std::vector<GateCase> cases = shape_cases<Float>(n);
    for (const GateCase& c : control_cases<Float>()) cases.push_back(c);
    const uint64_t seed = 4242;
    oneapi::tbb::task_arena one(1);
    oneapi::tbb::task_arena eight(8);
    auto a = make_zero<Float>(n);
    auto b = make_zero<Float>(n);
    std::mt19937_64 rng(seed);
    for (const GateCase& c : cases) {
        randomise(a, rng);
        std::memcpy(b.data(), a.data(), a.buffer.len * sizeof(Float));
        const auto m = random_matrix(c.targets.size(), rng, c.diagonal);
        one.execute([&] { a.apply(m, c.targets, c.controls); });
        eight.execute([&] { b.apply(m, c.targets, c.controls); });
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.buffer.len * sizeof(Float)), 0) << describe(c) << " seed " << seed;
    }
}

TYPED_TEST(KernelTest, ApplyAfterSwapActsOnLogicalQubits) {
    using Float = TypeParam;
    constexpr uint64_t B = kernels::LANE_BITS<Float>;
    const uint64_t n = B + 7;
    std::mt19937_64 rng(31);
    auto s = make_zero<Float>(n);
    randomise(s, rng);
    s.swap_physical(std::vector<std::pair<uint64_t, uint64_t>>{{B, B + 6}, {B + 2, B + 4}});
    const std::vector<GateCase> cases = {
        {{B}, {}, false}, {{B + 6, 0}, {{B + 2, true}}, false}, {{B + 4}, {{1, false}}, true}};
    for (const GateCase& c : cases) {
        const auto m = random_matrix(c.targets.size(), rng, c.diagonal);
        const auto want = naive(logical(s), m, c.targets, c.controls);
        s.apply(m, c.targets, c.controls);
        const auto got = logical(s);
        double worst = 0;
        for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(want[i] - got[i]));
        EXPECT_LT(worst, 1e-4) << describe(c);
    }
}

TYPED_TEST(KernelTest, ApplyRefusals) {
    using Float = TypeParam;
    constexpr uint64_t B = kernels::LANE_BITS<Float>;
    const uint64_t n = B + 7;
    auto s = make_zero<Float>(n);
    std::mt19937_64 rng(3);
    randomise(s, rng);
    const auto before = snapshot(s);
    const std::string limit = "gates on more than 6 qubits (including controls on qubits below " +
                              std::to_string(B) + ") are not supported";
    struct Case {
        unsigned qubits;
        std::vector<uint64_t> targets;
        std::vector<Control> controls;
        std::string message;
    };
    const Case cases[] = {
        {1, {n}, {}, "qubit " + std::to_string(n) + " out of range for " + std::to_string(n) + " qubits"},
        {1, {0}, {{n + 3, true}}, "qubit " + std::to_string(n + 3) + " out of range for " + std::to_string(n) + " qubits"},
        {0, {}, {{n, true}}, "qubit " + std::to_string(n) + " out of range for " + std::to_string(n) + " qubits"},
        {7, {0, 1, B, B + 1, B + 2, B + 3, B + 4}, {}, limit},
        {6, {B, B + 1, B + 2, B + 3, B + 4, B + 5}, {{0, true}}, limit},
        {5, {B, B + 1, B + 2, B + 3, B + 4}, {{0, true}, {1, false}}, limit},
    };
    for (const Case& c : cases) {
        for (bool diagonal : {false, true}) {
            const auto m = random_matrix(c.qubits, rng, diagonal);
            EXPECT_EQ(internal_error([&] { s.apply(m, c.targets, c.controls); }), c.message);
            EXPECT_EQ(first_bit_mismatch(snapshot(s), before), -1);
        }
    }
    // Six targets with any number of block controls are fine.
    s.apply(random_matrix(6, rng), std::vector<uint64_t>{0, 1, B, B + 1, B + 2, B + 3},
            std::vector<Control>{{B + 4, true}, {B + 5, false}, {B + 6, true}});
}

TYPED_TEST(KernelTest, ControlsWithoutTargetsAndIdentityPhaseLeaveTheState) {
    using Float = TypeParam;
    auto s = make_zero<Float>(kernels::LANE_BITS<Float> + 3);
    std::mt19937_64 rng(8);
    randomise(s, rng);
    const auto before = snapshot(s);
    matrix::Matrix one;
    one.dim = 1;
    one.entries = {{1.0, 0.0}};
    s.apply(one, {}, std::vector<Control>{{0, true}, {4, false}});
    s.apply(one, {}, {});
    EXPECT_EQ(first_bit_mismatch(snapshot(s), before), -1);
}

TEST(GlobalPhase, AppliesOnBothPaths) {
    // [[i]] on no qubits multiplies every amplitude by i, through StateVector::apply and through
    // a plan built for a smaller region, as the blocked driver does.
    matrix::Matrix phase;
    phase.dim = 1;
    phase.entries = {{0.0, 1.0}};
    auto s = make_zero<double>(5);
    s.apply(phase, {}, {});
    EXPECT_EQ(s.amplitude(0), (Complex{0.0, 1.0}));
    const auto plan = kernels::Plan<double>::make(phase, {}, {}, 1);
    ASSERT_TRUE(plan.is_diagonal());
    plan.apply(s.data(), false);
    plan.apply(s.data() + 16, false);  // the second region of two blocks
    EXPECT_EQ(s.amplitude(0), (Complex{-1.0, 0.0}));
}

TEST(PlanChoice, ExactDiagonalTest) {
    const double tiny = 1e-170;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Complex off;
        bool diagonal;
    };
    const Case cases[] = {
        {{0.0, 0.0}, true},   {{-0.0, -0.0}, true}, {{tiny, tiny}, true}, {{1e-150, 0.0}, false},
        {{nan, 0.0}, false},  {{0.0, nan}, false},  {{1e-300, 1e-100}, false},
    };
    for (const Case& c : cases) {
        matrix::Matrix m;
        m.dim = 2;
        m.entries = {{2.0, 0.0}, c.off, {0.0, 0.0}, {0.0, -1.0}};
        const auto d = kernels::Plan<double>::make(m, std::vector<uint64_t>{0}, {}, 3);
        const auto f = kernels::Plan<float>::make(m, std::vector<uint64_t>{5}, {}, 3);
        EXPECT_EQ(d.is_diagonal(), c.diagonal) << c.off.re << " " << c.off.im;
        EXPECT_EQ(f.is_diagonal(), c.diagonal) << c.off.re << " " << c.off.im;
    }
    // The dropped 1e-170 entry really is dropped: the result is the diagonal product exactly.
    matrix::Matrix m;
    m.dim = 2;
    m.entries = {{1.0, 0.0}, {tiny, 0.0}, {0.0, 0.0}, {1.0, 0.0}};
    auto s = make_zero<double>(3);
    s.data()[0] = 0.0;
    s.data()[1] = 1.0;  // amplitude of |1>
    s.apply(m, std::vector<uint64_t>{0}, {});
    EXPECT_EQ(s.amplitude(0), (Complex{0.0, 0.0}));
}

TEST(PlanChoice, ControlledPhasesWithLaneControlsStayDiagonal) {
    matrix::Matrix z;
    z.dim = 2;
    z.entries = {{1.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {-1.0, 0.0}};
    for (uint64_t control : {0u, 1u}) {
        const auto plan = kernels::Plan<double>::make(z, std::vector<uint64_t>{5}, std::vector<Control>{{control, true}}, 6);
        EXPECT_TRUE(plan.is_diagonal());
    }
}

TEST(Layouts, SortedTargetsAndControlMasks) {
    // Targets [7, 4] in double precision: outer sorted by block bit, member bit 0 belongs to
    // plan position 1.
    const auto a = kernels::Layout::make<double>(std::vector<uint64_t>{7, 4}, {}, 10);
    ASSERT_EQ(a.outer.size(), 2u);
    EXPECT_EQ(a.outer[0], (std::pair<uint64_t, uint32_t>{1, 2}));
    EXPECT_EQ(a.outer[1], (std::pair<uint64_t, uint32_t>{0, 5}));
    EXPECT_EQ(a.offsets, (std::vector<uint64_t>{0, 4, 32, 36}));
    EXPECT_EQ(a.free_mask, 0x3FFu & ~0x24u);
    // A control of value 0 sets no bit in either mask; one of value 1 sets control_bits.
    const auto b = kernels::Layout::make<float>(std::vector<uint64_t>{0, 5},
                                                 std::vector<Control>{{4, false}, {9, true}}, 8);
    EXPECT_EQ(b.lanes, (std::vector<std::pair<uint64_t, uint32_t>>{{0, 0}}));
    EXPECT_EQ(b.outer, (std::vector<std::pair<uint64_t, uint32_t>>{{1, 2}}));
    EXPECT_EQ(b.control_bits, 1u << 6);
    EXPECT_EQ(b.free_mask, 0xFFu & ~((1u << 2) | (1u << 1) | (1u << 6)));

    struct Refusal {
        std::vector<uint64_t> targets;
        std::vector<Control> controls;
        uint32_t region_bits;
        std::string message;
    };
    const Refusal refusals[] = {
        {{0}, {{1, true}}, 4, "low control qubits must be folded into the matrix"},
        {{6}, {}, 4, "gate qubit outside the region"},
        {{0}, {{7, false}}, 4, "gate qubit outside the region"},
        {{200}, {}, 4, "gate qubit outside the region"},
        {{2}, {{300, true}}, 60, "gate qubit outside the region"},
    };
    for (const Refusal& r : refusals)
        EXPECT_EQ(internal_error([&] { (void)kernels::Layout::make<double>(r.targets, r.controls, r.region_bits); }),
                  r.message);
}

TEST(DensePlans, TablesForLaneAndBlockTargets) {
    matrix::Matrix u;
    u.dim = 2;
    u.entries = {{1.0, 0.5}, {2.0, 0.25}, {3.0, 0.125}, {4.0, 0.0625}};
    // Lane qubit 0 in double precision: N = 1, M = 2; vector 1 swaps lanes 0/1 and 2/3.
    const auto lane = kernels::DensePlan<double>::make(u, std::vector<uint64_t>{0}, {}, 3);
    EXPECT_EQ(lane.high_combinations, 1u);
    EXPECT_EQ(lane.low_combinations, 2u);
    const uint32_t swap_pairs[8] = {2, 3, 0, 1, 6, 7, 4, 5};
    EXPECT_EQ(std::memcmp(lane.lane_permutations[1].index, swap_pairs, sizeof swap_pairs), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(lane.lane_permutations.data()) % 32, 0u);
    // Entry (0, 0, 1): U[0][1], U[1][0], U[0][1], U[1][0].
    const double* e = lane.coefficients.data() + 8;
    EXPECT_EQ((std::vector<double>(e, e + 8)), (std::vector<double>{2.0, 3.0, 2.0, 3.0, 0.25, 0.125, 0.25, 0.125}));
    // Block bit 0: N = 2, M = 1, offsets [0, 1], the same value in every lane.
    const auto block = kernels::DensePlan<float>::make(u, std::vector<uint64_t>{3}, {}, 3);
    EXPECT_EQ(block.high_combinations, 2u);
    EXPECT_EQ(block.low_combinations, 1u);
    EXPECT_EQ(block.layout.offsets, (std::vector<uint64_t>{0, 1}));
    for (int l = 0; l < 8; ++l) EXPECT_EQ(block.coefficients[16 + l], 2.0f);   // entry (0, 1)
    for (int l = 0; l < 8; ++l) EXPECT_EQ(block.coefficients[16 + 8 + l], 0.25f);
    // A folded lane control: X controlled by physical 1 gives plan qubits [1, 0], N = 1, M = 4.
    matrix::Matrix x;
    x.dim = 2;
    x.entries = {{0, 0}, {1, 0}, {1, 0}, {0, 0}};
    const auto cx = kernels::Plan<double>::make(x, std::vector<uint64_t>{0}, std::vector<Control>{{1, true}}, 3);
    ASSERT_FALSE(cx.is_diagonal());
    EXPECT_EQ(std::get<0>(cx.variant).low_combinations, 4u);
    const auto cx_block = kernels::Plan<double>::make(x, std::vector<uint64_t>{0}, std::vector<Control>{{5, true}}, 6);
    EXPECT_EQ(std::get<0>(cx_block.variant).low_combinations, 2u);
    EXPECT_EQ(std::get<0>(cx_block.variant).layout.control_bits, 1u << 3);
    // The plan matrix must match the plan qubits.
    EXPECT_EQ(internal_error([&] { (void)kernels::DensePlan<double>::make(u, std::vector<uint64_t>{0, 1}, {}, 3); }),
              "assertion `left == right` failed\n  left: 1\n right: 2");
}

TEST(DensePlans, UnsupportedShapesLeaveTheRegionUnchanged) {
    auto s = make_zero<float>(8);
    std::mt19937_64 rng(12);
    randomise(s, rng);
    const auto before = snapshot(s);
    auto plan = kernels::DensePlan<float>::make(random_matrix(1, rng), std::vector<uint64_t>{0}, {}, 5);
    for (const auto& [n, m] : {std::pair<uint64_t, uint64_t>{1, 1}, {16, 8}, {3, 2}, {128, 1}, {2, 16}}) {
        plan.high_combinations = n;
        plan.low_combinations = m;
        EXPECT_EQ(internal_error([&] { plan.apply(s.data(), true); }),
                  "unsupported dense gate shape: " + std::to_string(n) + " high x " + std::to_string(m) +
                      " low combinations");
    }
    EXPECT_EQ(first_bit_mismatch(snapshot(s), before), -1);
}

TEST(DiagonalPlans, TablesAndRefusals) {
    // (1, 1, 1, -1) on [0, 5] in double precision: entry 1 has 1, -1, 1, -1 and belongs to
    // the blocks with block bit 3.
    const std::vector<Complex> cz = {{1, 0}, {1, 0}, {1, 0}, {-1, 0}};
    const auto p = kernels::DiagonalPlan<double>::make(cz, std::vector<uint64_t>{0, 5}, {}, 6);
    EXPECT_EQ(p.high_combinations, 2u);
    EXPECT_EQ(p.layout.offsets, (std::vector<uint64_t>{0, 8}));
    EXPECT_EQ((std::vector<double>(p.coefficients.begin() + 8, p.coefficients.begin() + 12)),
              (std::vector<double>{1, -1, 1, -1}));
    // Targets [a, b] with a on the higher block bit: entry 1 is b's bit and holds diagonal[2].
    const std::vector<Complex> d = {{1, 0}, {2, 0}, {3, 0}, {4, 0}};
    const auto q = kernels::DiagonalPlan<float>::make(d, std::vector<uint64_t>{9, 4}, {}, 8);
    EXPECT_EQ(q.layout.offsets, (std::vector<uint64_t>{0, 2, 64, 66}));
    EXPECT_EQ(q.coefficients[16], 3.0f);
    EXPECT_EQ(q.coefficients[32], 2.0f);
    // Single precision rounds each part once to nearest.
    const std::vector<Complex> third = {{1.0 / 3.0, -0.1}};
    const auto r = kernels::DiagonalPlan<float>::make(third, {}, {}, 0);
    EXPECT_EQ(r.coefficients[0], static_cast<float>(1.0 / 3.0));
    EXPECT_EQ(r.coefficients[8], static_cast<float>(-0.1));

    EXPECT_EQ(internal_error([&] { (void)kernels::DiagonalPlan<double>::make(d, std::vector<uint64_t>{4}, {}, 8); }),
              "assertion `left == right` failed\n  left: 4\n right: 2");
    std::vector<uint64_t> seven;
    for (uint64_t t = 2; t < 9; ++t) seven.push_back(t);
    const auto wide = kernels::DiagonalPlan<double>::make(std::vector<Complex>(128, Complex{1, 0}), seven, {}, 8);
    auto s = make_zero<double>(10);
    EXPECT_EQ(internal_error([&] { wide.apply(s.data(), false); }), "unsupported diagonal gate with 128 high combinations");
}

TEST(Sweeps, WorkItemSplit) {
    struct Case {
        uint64_t count;
        bool parallel;
        int workers;
        std::size_t calls;
    };
    const Case cases[] = {
        {1, true, 8, 1}, {2048, true, 8, 1}, {4095, true, 8, 1}, {4096, true, 8, 2},
        {1 << 16, true, 8, 32}, {1 << 16, true, 1, 1}, {1 << 16, false, 8, 1}, {0, true, 8, 1},
    };
    for (const Case& c : cases) {
        oneapi::tbb::task_arena arena(c.workers);
        arena.execute([&] {
            std::vector<std::pair<uint64_t, uint64_t>> ranges;
            std::mutex lock;
            std::vector<int> seen(c.count, 0);
            kernels::for_ranges(c.count, c.parallel, [&](uint64_t start, uint64_t end) {
                std::lock_guard<std::mutex> guard(lock);
                ranges.emplace_back(start, end);
                for (uint64_t t = start; t < end; ++t) ++seen[t];
            });
            EXPECT_EQ(ranges.size(), c.calls) << c.count;
            for (int v : seen) ASSERT_EQ(v, 1);
            if (c.calls > 1) {
                for (const auto& [start, end] : ranges) EXPECT_EQ(end - start, kernels::SWEEP_CHUNK);
            }
        });
    }
}

}  // namespace

namespace {

template <class Float>
class KernelValues : public ::testing::Test {};
TYPED_TEST_SUITE(KernelValues, Precisions);

// The sweeps never flush subnormals and never produce -0.0 from an all-zero group: every
// chain starts at +0.0. An identity table returns finite values unchanged and -0.0 as +0.0.
TYPED_TEST(KernelValues, SignedZerosAndSubnormals) {
    using Float = TypeParam;
    constexpr unsigned L = kernels::LANES<Float>;
    constexpr uint64_t B = kernels::LANE_BITS<Float>;
    const Float tiny = std::numeric_limits<Float>::denorm_min() * 6;  // 6 * smallest subnormal
    auto s = make_zero<Float>(B + 2);
    Float* data = s.data();
    for (std::size_t i = 0; i < s.buffer.len; ++i) data[i] = Float{0};
    for (unsigned l = 0; l < L; ++l) {
        data[l] = tiny;          // block 0 real parts
        data[L + l] = -tiny;     // block 0 imaginary parts
        data[2 * L + l] = -0.0;  // block 1: negative zeros
        data[3 * L + l] = -0.0;
    }
    const auto before = snapshot(s);

    // Identity as a dense plan on lane qubit 0 (the diagonal test would pick a diagonal plan).
    matrix::Matrix identity;
    identity.dim = 2;
    identity.entries = {{1, 0}, {0, 0}, {0, 0}, {1, 0}};
    const auto dense = kernels::DensePlan<Float>::make(identity, std::vector<uint64_t>{0}, {}, 2);
    dense.apply(data, true);
    for (unsigned l = 0; l < L; ++l) {
        EXPECT_EQ(data[l], tiny);
        EXPECT_EQ(data[L + l], -tiny);
        EXPECT_FALSE(std::signbit(data[2 * L + l])) << l;  // -0.0 came back as +0.0
        EXPECT_FALSE(std::signbit(data[3 * L + l])) << l;
        EXPECT_FALSE(std::signbit(data[4 * L + l])) << l;  // all-zero blocks stay +0.0
    }

    // Halving subnormals must round, not flush, in both plan kinds: diag(0.5, 0.5) takes 6
    // units to 3, then 0.5 * X twice takes 3 to 2 (1.5 ties to even) and 2 to 1.
    std::memcpy(data, before.data(), before.size() * sizeof(Float));
    matrix::Matrix half;
    half.dim = 2;
    half.entries = {{0.5, 0}, {0, 0}, {0, 0}, {0.5, 0}};
    s.apply(half, std::vector<uint64_t>{B}, {});
    EXPECT_EQ(data[0], tiny / 2);
    EXPECT_EQ(data[L], -tiny / 2);
    matrix::Matrix half_x;
    half_x.dim = 2;
    half_x.entries = {{0, 0}, {0.5, 0}, {0.5, 0}, {0, 0}};
    s.apply(half_x, std::vector<uint64_t>{1}, {});
    s.apply(half_x, std::vector<uint64_t>{1}, {});
    EXPECT_EQ(data[0], std::numeric_limits<Float>::denorm_min());
    EXPECT_EQ(data[L], -std::numeric_limits<Float>::denorm_min());
}

}  // namespace

namespace {

// A gate whose qubits lie inside a region gives the same bits whether its plan is built for
// the whole state or for regions of 2^region_bits blocks applied one by one, as the blocked
// driver does.
TYPED_TEST(KernelValues, RegionPlansMatchWholeStatePlans) {
    using Float = TypeParam;
    constexpr uint64_t B = kernels::LANE_BITS<Float>;
    constexpr uint32_t region_bits = 5;
    const uint64_t n = B + 9;
    const std::vector<GateCase> cases = {
        {{B + 4, 0}, {{B + 1, true}}, false},
        {{B, B + 1, B + 2, B + 3}, {}, false},
        {{1, B + 2}, {{0, false}, {B + 4, false}}, false},
        {{B + 3, B}, {{B + 1, true}}, true},
        {{}, {{B + 2, true}}, true},
    };
    const uint64_t seed = 99;
    std::mt19937_64 rng(seed);
    auto whole = make_zero<Float>(n);
    auto regions = make_zero<Float>(n);
    randomise(whole, rng);
    std::memcpy(regions.data(), whole.data(), whole.buffer.len * sizeof(Float));
    const uint64_t region_scalars = (uint64_t{2} * kernels::LANES<Float>) << region_bits;
    for (const GateCase& c : cases) {
        const auto m = random_matrix(c.targets.size(), rng, c.diagonal);
        whole.apply(m, c.targets, c.controls);
        const auto plan = kernels::Plan<Float>::make(m, c.targets, c.controls, region_bits);
        for (uint64_t r = 0; r < (regions.num_blocks() >> region_bits); ++r)
            plan.apply(regions.data() + r * region_scalars, false);
        EXPECT_EQ(first_bit_mismatch(snapshot(regions), snapshot(whole)), -1) << describe(c) << " seed " << seed;
    }
}

}  // namespace

namespace {

TEST(DensePlans, IdentityPermutationIsNeverRead) {
    std::mt19937_64 rng(404);
    auto a = make_zero<float>(6);
    randomise(a, rng);
    auto b = make_zero<float>(6);
    std::memcpy(b.data(), a.data(), a.buffer.len * sizeof(float));
    const auto m = random_matrix(2, rng);
    const auto plan = kernels::DensePlan<float>::make(m, std::vector<uint64_t>{2, 0}, {}, 3);
    auto scrambled = plan;
    for (uint32_t& index : scrambled.lane_permutations[0].index) index = 7;
    plan.apply(a.data(), false);
    scrambled.apply(b.data(), false);
    EXPECT_EQ(first_bit_mismatch(snapshot(a), snapshot(b)), -1);
}

TEST(PlanChoice, QubitTwoIsALaneControlOnlyInSinglePrecision) {
    std::mt19937_64 rng(5);
    const auto m = random_matrix(6, rng);
    const std::vector<uint64_t> targets = {0, 1, 3, 4, 5, 6};
    const std::vector<Control> controls = {{2, true}};
    const auto plan = kernels::Plan<double>::make(m, targets, controls, 8);
    EXPECT_EQ(std::get<0>(plan.variant).layout.control_bits, 1u);
    EXPECT_EQ(internal_error([&] { (void)kernels::Plan<float>::make(m, targets, controls, 8); }),
              "gates on more than 6 qubits (including controls on qubits below 3) are not supported");
}

}  // namespace
