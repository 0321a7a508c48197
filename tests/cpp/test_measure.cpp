#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <random>

#include <oneapi/tbb/task_arena.h>

#include "statevector/measure.hpp"
#include "op_reference.hpp"
#include "statevector/state.hpp"
#include "state_helpers.hpp"

namespace {

using matrix::Complex;
using simulator::RandomGenerator;
using state_helpers::load;
using state_helpers::make_zero;
using state_helpers::read;

template <class Float>
class Measure : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Measure, Precisions);

// The exact probability that logical qubit q reads 1.
double exact_one(const std::vector<Complex>& amps, uint64_t q) {
    double p = 0;
    for (uint64_t i = 0; i < amps.size(); ++i)
        if ((i >> q) & 1) p += matrix::norm_sqr(amps[i]);
    return p;
}

// A state with a permuted map: random amplitudes loaded after block-bit swaps.
template <class Float>
state::StateVector<Float> permuted_random(unsigned n, std::mt19937_64& rng, std::vector<Complex>& amps) {
    auto s = make_zero<Float>(n);
    const unsigned lb = kernels::LANE_BITS<Float>;
    if (n >= lb + 4) s.swap_physical(std::vector<std::pair<uint64_t, uint64_t>>{{lb, n - 1}, {lb + 1, lb + 2}});
    amps = op_reference::random_state(n, rng);
    load(s, amps);
    return s;
}

TYPED_TEST(Measure, ProbabilityAndCollapseFollowTheLogicalQubit) {
    using Float = TypeParam;
    const uint64_t seed = 12;
    std::mt19937_64 rng(seed);
    for (unsigned n : {1u, 3u, 6u, 12u, 17u}) {  // 17 qubits span several chunks in both precisions
        std::vector<Complex> amps;
        auto s = permuted_random<Float>(n, rng, amps);
        const uint64_t q = rng() % n;
        const double p = exact_one(amps, q);
        EXPECT_NEAR(measure::probability_one(s, q), p, 1e-6) << "seed " << seed << " n " << n;
        RandomGenerator g = RandomGenerator::from_seed(seed + n);
        RandomGenerator copy = g;
        const measure::Outcome out = measure::measure(s, q, g);
        const double r = copy.next_f64();  // exactly one draw
        EXPECT_EQ(g.next_u64(), copy.next_u64());
        EXPECT_EQ(out.one, r < out.p1);
        EXPECT_NEAR(out.norm, 1.0, 1e-6);
        const auto after = read(s);
        double norm = 0;
        for (uint64_t i = 0; i < after.size(); ++i) {
            norm += matrix::norm_sqr(after[i]);
            if (((i >> q) & 1) != out.one) {
                ASSERT_EQ(matrix::norm_sqr(after[i]), 0.0) << i;
            }
        }
        EXPECT_NEAR(norm, 1.0, 1e-5);
        EXPECT_NEAR(measure::probability_one(s, q), out.one ? 1.0 : 0.0, 1e-5);
    }
}

TYPED_TEST(Measure, BasisStatesAndRangeCheck) {
    using Float = TypeParam;
    auto s = make_zero<Float>(3);
    RandomGenerator g = RandomGenerator::from_seed(1);
    const measure::Outcome zero = measure::measure(s, 2, g);
    EXPECT_FALSE(zero.one);
    EXPECT_EQ(zero.p1, 0.0);
    EXPECT_EQ(read(s)[0].re, 1.0);
    // Qubit 1 in |1>: p1 is exactly 1 and every draw measures 1.
    load(s, std::vector<Complex>{{0, 0}, {0, 0}, {1, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}});
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(measure::measure(s, 1, g).one);
    EXPECT_EQ(state_helpers::internal_error([&] { measure::measure(s, 3, g); }),
              "assertion failed: qubit < self.num_qubits()");
}

// A state whose norm rounding has left below 1: the draw is made against the weights actually
// there, so a side without amplitude is never picked, and the kept side comes out with norm 1.
TYPED_TEST(Measure, CollapseDrawsAgainstTheWeightsThere) {
    using Float = TypeParam;
    const unsigned n = 5;  // qubits 0-1 are lane bits in both precisions, 3-4 block bits
    struct Case {
        double one;   // weight on the amplitudes where the measured qubit reads 1
        double zero;  // and where it reads 0
    };
    const Case cases[] = {{0.5, 0.0}, {1.0 - 0x1.0p-20, 0.0}, {0.0, 0.5}, {0.0, 1.0 - 0x1.0p-20},
                          {0.125, 0.375}};
    for (const Case& c : cases) {
        for (uint64_t q : {0u, 4u}) {
            // The weight of each side spread evenly over that side's 16 amplitudes, with phases.
            std::vector<Complex> amps(uint64_t{1} << n);
            for (uint64_t i = 0; i < amps.size(); ++i) {
                const double a = std::sqrt(((i >> q) & 1 ? c.one : c.zero) / 16.0);
                amps[i] = (i % 3 == 0) ? Complex{a, 0.0} : Complex{0.0, -a};
            }
            std::map<bool, int> seen;
            for (uint64_t seed = 0; seed < 64; ++seed) {
                auto s = make_zero<Float>(n);
                load(s, amps);
                RandomGenerator g = RandomGenerator::from_seed(seed);
                const measure::Outcome out = measure::measure(s, q, g);
                ++seen[out.one];
                const std::string where = "one " + std::to_string(c.one) + " zero " + std::to_string(c.zero) +
                                          " qubit " + std::to_string(q) + " seed " + std::to_string(seed);
                ASSERT_GT(out.one ? c.one : c.zero, 0.0) << where;
                EXPECT_NEAR(out.p1, c.one / (c.one + c.zero), 1e-6) << where;
                double norm = 0.0;
                for (const Complex& a : read(s)) norm += matrix::norm_sqr(a);
                EXPECT_NEAR(norm, 1.0, state_helpers::tolerance<Float>) << where;
            }
            if (c.one > 0.0 && c.zero > 0.0) {
                EXPECT_EQ(seen.size(), 2u) << "both outcomes in 64 draws";
            }
        }
    }
}

TYPED_TEST(Measure, SamplingEdgeCases) {
    using Float = TypeParam;
    RandomGenerator g = RandomGenerator::from_seed(4);
    RandomGenerator untouched = g;
    auto s = make_zero<Float>(1);
    EXPECT_TRUE(measure::sample_unordered(s, 0, g).empty());
    EXPECT_EQ(g.next_u64(), untouched.next_u64());  // no draw for zero shots
    // One qubit in a block of LANES lanes: indices beyond 2^n never appear.
    load(s, std::vector<Complex>{{std::sqrt(0.5), 0}, {0, std::sqrt(0.5)}});
    for (uint64_t i : measure::sample_unordered(s, 2000, g)) ASSERT_LE(i, 1u);
    // All weight on one logical index, whatever the map.
    std::mt19937_64 rng(2);
    for (unsigned n : {4u, 11u, 18u}) {
        std::vector<Complex> amps;
        auto p = permuted_random<Float>(n, rng, amps);
        std::vector<Complex> point(uint64_t{1} << n);
        const uint64_t target = rng() % point.size();
        point[target] = {0.0, -1.0};
        load(p, point);
        const auto indices = measure::sample_unordered(p, 500, g);
        ASSERT_EQ(indices.size(), 500u);
        for (uint64_t i : indices) ASSERT_EQ(i, target) << n;
    }
}

// Frequencies follow the squared magnitudes, read through the map.
TYPED_TEST(Measure, SampledFrequenciesFollowTheState) {
    using Float = TypeParam;
    const uint64_t seed = 31;
    std::mt19937_64 rng(seed);
    std::vector<Complex> amps;
    auto s = permuted_random<Float>(6, rng, amps);
    RandomGenerator g = RandomGenerator::from_seed(seed);
    const uint64_t shots = 400000;
    std::vector<uint64_t> hits(64);
    for (uint64_t i : measure::sample_unordered(s, shots, g)) ++hits[i];
    double chi2 = 0;
    for (uint64_t i = 0; i < 64; ++i) {
        const double expected = shots * matrix::norm_sqr(amps[i]);
        chi2 += (hits[i] - expected) * (hits[i] - expected) / expected;
    }
    EXPECT_LT(chi2, 63 + 7 * std::sqrt(2 * 63.0) + 20) << "seed " << seed;
}

// Splitting the shots into batches draws the same numbers and yields the same multiset.
TYPED_TEST(Measure, BatchesGiveTheSameIndicesAsOneDraw) {
    using Float = TypeParam;
    std::mt19937_64 rng(5);
    std::vector<Complex> amps;
    auto s = permuted_random<Float>(17, rng, amps);
    const measure::Distribution dist = measure::distribution(s);
    ASSERT_TRUE(dist.valid());
    RandomGenerator whole = RandomGenerator::from_seed(6), parts = whole;
    std::vector<uint64_t> once = measure::sample_from(s, dist, 100000, whole);
    std::vector<uint64_t> split;
    for (uint64_t take : {1u, 33333u, 0u, 66666u}) {
        auto part = measure::sample_from(s, dist, take, parts);
        split.insert(split.end(), part.begin(), part.end());
    }
    std::sort(once.begin(), once.end());
    std::sort(split.begin(), split.end());
    EXPECT_EQ(once, split);
    EXPECT_EQ(whole.next_u64(), parts.next_u64());
}

// A plain model of sampling: every draw, one global sort, quotas by bisection, and a walk per
// chunk adding weights from the chunk's prefix, then physical indices mapped to logical ones.
template <class Float>
std::vector<uint64_t> model_samples(const state::StateVector<Float>& s, uint64_t shots, RandomGenerator& g) {
    constexpr uint64_t L = kernels::LANES<Float>;
    const uint64_t amps = s.num_blocks() * L;
    const uint64_t per_chunk = measure::CHUNK_BLOCKS * L;
    const uint64_t chunks = (amps + per_chunk - 1) / per_chunk;
    auto weight = [&](uint64_t a) {
        const double re = s.data()[(a / L) * 2 * L + a % L], im = s.data()[(a / L) * 2 * L + L + a % L];
        const double rr = re * re, ii = im * im;
        return rr + ii;
    };
    std::vector<double> prefix(chunks + 1, 0.0);
    for (uint64_t c = 0; c < chunks; ++c) {
        double norm = 0.0;
        for (uint64_t a = c * per_chunk; a < std::min(amps, (c + 1) * per_chunk); ++a) norm += weight(a);
        prefix[c + 1] = prefix[c] + norm;
    }
    std::vector<double> u(shots);
    for (double& x : u) x = prefix[chunks] * g.next_f64();
    std::sort(u.begin(), u.end());
    std::vector<uint64_t> out;
    for (uint64_t c = 0; c < chunks; ++c) {
        uint64_t k = std::lower_bound(u.begin(), u.end(), prefix[c]) - u.begin();
        const uint64_t end = std::lower_bound(u.begin(), u.end(), prefix[c + 1]) - u.begin();
        double cum = prefix[c];
        uint64_t last = c * per_chunk;
        for (uint64_t a = c * per_chunk; a < std::min(amps, (c + 1) * per_chunk) && k < end; ++a) {
            const double w = weight(a);
            if (w == 0.0) continue;
            cum += w;
            last = a;
            while (k < end && cum > u[k]) out.push_back(last), ++k;
        }
        for (; k < end; ++k) out.push_back(last);
    }
    for (uint64_t& p : out) {
        uint64_t logical = 0;
        for (std::size_t q = 0; q < s.qubit_map.size(); ++q) logical |= ((p >> s.qubit_map[q]) & 1) << q;
        p = std::min(logical, s.len() - 1);
    }
    return out;
}

// The sampled list, order included, is the one of the plain model, also with chunks of zero
// weight and a permuted map.
TYPED_TEST(Measure, SamplesEqualThePlainModel) {
    using Float = TypeParam;
    const uint64_t seed = 41;
    std::mt19937_64 rng(seed);
    for (unsigned n : {5u, 16u, 18u}) {
        std::vector<Complex> amps;
        auto s = permuted_random<Float>(n, rng, amps);
        // Empty a stretch of logical indices, which empties whole physical chunks on 18 qubits.
        for (uint64_t i = amps.size() / 4; i < amps.size() / 2; ++i) amps[i] = {0.0, 0.0};
        load(s, amps);
        for (uint64_t shots : {1u, 7u, 20000u}) {
            RandomGenerator a = RandomGenerator::from_seed(seed + shots), b = a;
            EXPECT_EQ(measure::sample_unordered(s, shots, a), model_samples(s, shots, b))
                << "seed " << seed << " n " << n << " shots " << shots;
        }
    }
}

// The same generator and state give the same samples and probabilities on 1 and 8 workers.
TYPED_TEST(Measure, ResultsDoNotDependOnThePoolSize) {
    using Float = TypeParam;
    std::mt19937_64 rng(9);
    std::vector<Complex> amps;
    auto s = permuted_random<Float>(19, rng, amps);
    auto run = [&](int workers) {
        std::pair<std::vector<uint64_t>, double> out;
        oneapi::tbb::task_arena arena(workers);
        arena.execute([&] {
            RandomGenerator g = RandomGenerator::from_seed(10);
            out.first = measure::sample_unordered(s, 50000, g);
            out.second = measure::probability_one(s, 18);
        });
        return out;
    };
    const auto one = run(1), eight = run(8);
    EXPECT_EQ(one.first, eight.first);
    EXPECT_EQ(std::bit_cast<uint64_t>(one.second), std::bit_cast<uint64_t>(eight.second));
}

TYPED_TEST(Measure, StatesWithoutANormAreReported) {
    using Float = TypeParam;
    for (double bad : {double(NAN), double(INFINITY), 0.0}) {
        for (unsigned n : {2u, 18u}) {
            auto s = make_zero<Float>(n);
            std::vector<Complex> amps(uint64_t{1} << n);
            amps[1] = {bad, 0.0};
            load(s, amps);
            EXPECT_FALSE(measure::distribution(s).valid()) << bad << " " << n;
            RandomGenerator g = RandomGenerator::from_seed(1);
            const measure::Outcome out = measure::measure(s, 0, g);
            EXPECT_FALSE(std::isfinite(out.norm) && out.norm > 0.0) << bad << " " << n;
        }
    }
}

}  // namespace
