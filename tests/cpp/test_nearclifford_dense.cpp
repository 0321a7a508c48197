/*
 * Checks Dense, a vector of 2^k complex amplitudes, against references computed directly from
 * Pauli matrices. A Pauli mask holds x bits, z bits and a sign, and apply_pauli applies it
 * position by position, with position p at bit p of the index. Rotation, projection and
 * expectation are compared with cos/sin and inner-product formulas built from P|phi>. Basis-change
 * gates, grow and shrink are checked against index arithmetic. The last two tests run inside TBB
 * arenas of several sizes and require results identical to the calling-thread path.
 */
#include "nearclifford/dense.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using nearclifford::dense::Amplitudes;
using nearclifford::dense::Complex;
using nearclifford::dense::Dense;
using nearclifford::dense::PauliMask;
using cd = std::complex<double>;

// Each test derives its own stream as kSeed + n, and failure messages print the seed so a failing
// run can be replayed.
constexpr uint64_t kSeed = 4107;

// Amplitudes are drawn from a standard normal and left unnormalized. This works because every
// reference formula here is linear or bilinear in phi.
Amplitudes random_amplitudes(unsigned k, std::mt19937_64& rng) {
    std::normal_distribution<double> normal;
    Amplitudes v(std::size_t{1} << k);
    for (Complex& a : v) a = {normal(rng), normal(rng)};
    return v;
}

// P|j> built one position at a time from the 2x2 Pauli matrices, independent of the phase
// formula under test.
std::vector<cd> apply_pauli(const PauliMask& m, const std::vector<cd>& phi) {
    std::vector<cd> out(phi.size());
    for (std::size_t j = 0; j < phi.size(); ++j) {
        // The sign is applied first. Each position then multiplies in its phase: Y gives +i on bit
        // 0 and -i on bit 1, and Z negates when the bit is set. Each X flips that bit of the
        // target index. For example, with x = z = 1 on one position, phi[0] lands in out[1] as
        // i·phi[0].
        cd amp = m.sign ? -phi[j] : phi[j];
        std::size_t target = j;
        // Only positions below log2(size) are read, so mask bits above the vector's width are
        // ignored.
        for (unsigned p = 0; p < 64 && (std::size_t{1} << p) < phi.size(); ++p) {
            const bool x = (m.x >> p) & 1, z = (m.z >> p) & 1, bit = (j >> p) & 1;
            if (x && z) amp *= bit ? cd(0, -1) : cd(0, 1);  // Y|0> = i|1>, Y|1> = -i|0>
            else if (z && bit) amp = -amp;
            if (x) target ^= std::size_t{1} << p;
        }
        out[target] += amp;
    }
    return out;
}

std::vector<cd> to_std(const Amplitudes& v) {
    std::vector<cd> out;
    for (const Complex& a : v) out.emplace_back(a.re, a.im);
    return out;
}

void expect_close(const Amplitudes& got, const std::vector<cd>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t j = 0; j < want.size(); ++j)
        ASSERT_LT(std::abs(cd(got[j].re, got[j].im) - want[j]), 1e-12) << what << " index " << j;
}

TEST(NearCliffordDense, PauliOperationsMatchAReferenceBuiltFromPauliMatrices) {
    std::mt19937_64 rng(kSeed);
    for (int trial = 0; trial < 40; ++trial) {
        const unsigned k = 1 + trial % 4;
        const uint64_t all = (uint64_t{1} << k) - 1;
        const PauliMask mask{rng() & all, rng() & all, static_cast<bool>(rng() & 1)};
        const double angle = std::uniform_real_distribution<double>(-4, 4)(rng);
        const std::string what = "seed " + std::to_string(kSeed) + " trial " + std::to_string(trial);
        Dense d;
        d.amplitudes = random_amplitudes(k, rng);
        const std::vector<cd> phi = to_std(d.amplitudes);
        const std::vector<cd> p_phi = apply_pauli(mask, phi);

        // This computes <phi|P|phi>. Only its real part is compared, and it is not divided by the
        // norm, since phi is unnormalized.
        cd inner = 0;
        for (std::size_t j = 0; j < phi.size(); ++j) inner += std::conj(phi[j]) * p_phi[j];
        EXPECT_NEAR(d.expectation(mask), inner.real(), 1e-12) << what;

        Dense rotated = d;
        rotated.rotate(mask, angle);
        std::vector<cd> want(phi.size());
        for (std::size_t j = 0; j < phi.size(); ++j)
            want[j] = std::cos(angle / 2) * phi[j] - cd(0, 1) * std::sin(angle / 2) * p_phi[j];
        expect_close(rotated.amplitudes, want, what + " rotate");

        // project is checked for both eigenvalue signs. The third argument is a plain factor on
        // phi + s·P·phi, with no renormalization applied.
        for (double s : {1.0, -1.0}) {
            Dense projected = d;
            projected.project(mask, s, 0.3);
            for (std::size_t j = 0; j < phi.size(); ++j) want[j] = 0.3 * (phi[j] + s * p_phi[j]);
            expect_close(projected.amplitudes, want, what + " project");
        }
    }
}

TEST(NearCliffordDense, WorkedExamples) {
    const double t = 0.7;
    Dense d;
    d.amplitudes = {{0.6, 0}, {0, 0.8}};
    d.rotate({0, 1, false}, t);
    // A Z rotation multiplies |0> by e^{-it/2} and |1> by e^{+it/2}.
    expect_close(d.amplitudes, {cd(0.6) * std::exp(cd(0, -t / 2)), cd(0, 0.8) * std::exp(cd(0, t / 2))}, "diagonal");

    Dense one;
    one.grow();
    EXPECT_EQ(one.amplitudes, (Amplitudes{{1, 0}, {0, 0}}));
    one.rotate({1, 0, false}, M_PI / 4);
    expect_close(one.amplitudes, {std::cos(M_PI / 8), cd(0, -std::sin(M_PI / 8))}, "x rotation");
    // After the X rotation by pi/4, <X> = 2 Re(cos(pi/8) · (-i sin(pi/8))) = 0.
    EXPECT_NEAR(one.expectation({1, 0, false}), 0.0, 1e-16);
    EXPECT_EQ(one.expectation({0, 1, true}), -one.expectation({0, 1, false}));

    Dense four;
    four.amplitudes = {{1, 0}, {2, 0}, {3, 0}, {4, 0}};
    Dense a = four, b = four;
    // shrink(p) keeps the half with position p at 0 and removes that position. shrink(0) keeps
    // indices 0 and 2, giving {1, 3}, and shrink(1) keeps indices 0 and 1, giving {1, 2}.
    a.shrink(0);
    b.shrink(1);
    EXPECT_EQ(a.amplitudes, (Amplitudes{{1, 0}, {3, 0}}));
    EXPECT_EQ(b.amplitudes, (Amplitudes{{1, 0}, {2, 0}}));
    // grow adds a new most significant position in |0>. The four entries stay at indices 0 to 3,
    // and indices 4 to 7 are zero.
    four.grow();
    EXPECT_EQ(four.size(), 8u);
    EXPECT_EQ(four.amplitudes[3], (Complex{4, 0}));
    EXPECT_EQ(four.amplitudes[7], (Complex{0, 0}));
    EXPECT_EQ(Dense{}.expectation({}), 1.0);
}

TEST(NearCliffordDense, BasisChangesMatchTheirMatricesAndUndoThemselves) {
    std::mt19937_64 rng(kSeed + 1);
    Dense d;
    d.amplitudes = random_amplitudes(3, rng);
    const std::vector<cd> phi = to_std(d.amplitudes);
    const Amplitudes original = d.amplitudes;
    std::vector<cd> want(8);
    Dense e = d;
    // cx(2, 0) flips bit 0 wherever bit 2 (value 4) is set, cz(0, 1) negates indices whose low two
    // bits are both set, and h(1) mixes each pair j, j^2.
    e.apply_cx(2, 0);
    for (std::size_t j = 0; j < 8; ++j) want[(j & 4) ? j ^ 1 : j] = phi[j];
    expect_close(e.amplitudes, want, "CX");
    e = d;
    e.apply_cz(0, 1);
    for (std::size_t j = 0; j < 8; ++j) want[j] = (j & 3) == 3 ? -phi[j] : phi[j];
    expect_close(e.amplitudes, want, "CZ");
    e = d;
    e.apply_h(1);
    for (std::size_t j = 0; j < 8; ++j)
        want[j] = ((j & 2) ? phi[j ^ 2] - phi[j] : phi[j] + phi[j ^ 2]) / std::sqrt(2.0);
    expect_close(e.amplitudes, want, "H");
    e.apply_h(1);
    expect_close(e.amplitudes, phi, "H twice");
    e = d;
    e.apply_s(2);
    e.apply_sdg(2);
    // S followed by Sdg, and X applied twice, must restore the amplitudes bit for bit, not just
    // within a tolerance.
    EXPECT_EQ(e.amplitudes, original);
    e.apply_x(1);
    e.apply_x(1);
    EXPECT_EQ(e.amplitudes, original);
}

// A 14-position vector with its top position in |0> takes the pool path; its lower half must
// match, bit for bit, the same 13-position vector on the calling thread.
TEST(NearCliffordDense, PoolPathMatchesCallingThreadPathAtTheSwitchOver) {
    std::mt19937_64 rng(kSeed + 2);
    for (std::size_t workers : {1, 2, 8}) {
        Dense small;
        // 13 positions stay below PARALLEL_LENGTH, and one grow reaches it exactly, so the two
        // copies sit on either side of the switch-over.
        small.amplitudes = random_amplitudes(13, rng);
        ASSERT_LT(small.size(), nearclifford::dense::PARALLEL_LENGTH);
        Dense large = small;
        large.grow();
        ASSERT_EQ(large.size(), nearclifford::dense::PARALLEL_LENGTH);
        // Masks use only the low 13 positions. No operation can then move weight into the grown
        // top position, so shrink(13) can drop it afterwards.
        const uint64_t all = (uint64_t{1} << 13) - 1;
        std::vector<std::function<void(Dense&)>> ops;
        for (int i = 0; i < 6; ++i) {
            const PauliMask m{rng() & all, rng() & all, static_cast<bool>(rng() & 1)};
            // Diagonal masks have no x bits and are run alongside the general masks m.
            const PauliMask diagonal{0, rng() & all, static_cast<bool>(rng() & 1)};
            const double angle = std::uniform_real_distribution<double>(-3, 3)(rng);
            ops.push_back([=](Dense& d) { d.rotate(m, angle); });
            ops.push_back([=](Dense& d) { d.rotate(diagonal, angle); });
            ops.push_back([=](Dense& d) { d.project(m, -1.0, 0.6); });
            ops.push_back([=](Dense& d) { d.project(diagonal, 1.0, 0.6); });
        }
        ops.push_back([](Dense& d) { d.apply_h(12); });
        ops.push_back([](Dense& d) { d.apply_s(3); });
        ops.push_back([](Dense& d) { d.apply_sdg(5); });
        ops.push_back([](Dense& d) { d.apply_x(0); });
        ops.push_back([](Dense& d) { d.apply_cx(7, 2); });
        ops.push_back([](Dense& d) { d.apply_cz(1, 9); });
        // All operations run inside an arena of the given size, so the pool path of large runs
        // with that many workers.
        oneapi::tbb::task_arena arena(static_cast<int>(workers));
        arena.execute([&] {
            for (auto& op : ops) {
                op(small);
                op(large);
            }
            // The expectation is compared within 1e-9, while the amplitudes after shrink must be
            // equal bit for bit.
            const PauliMask m{rng() & all, rng() & all, false};
            EXPECT_NEAR(small.expectation(m), large.expectation(m), 1e-9);
            large.shrink(13);
        });
        ASSERT_EQ(large.amplitudes, small.amplitudes) << "seed " << kSeed + 2 << " workers " << workers;
    }
}

TEST(NearCliffordDense, ExpectationOnThePoolIsTheSameForEveryPoolSize) {
    std::mt19937_64 rng(kSeed + 3);
    Dense d;
    // 15 positions lie above PARALLEL_LENGTH, and the mask bits fit within them. Equality across
    // 1, 2 and 8 workers is required to be exact.
    d.amplitudes = random_amplitudes(15, rng);
    const PauliMask m{0x1234, 0x4321, true};
    std::vector<double> values;
    for (int workers : {1, 2, 8}) {
        oneapi::tbb::task_arena arena(workers);
        values.push_back(arena.execute([&] { return d.expectation(m); }));
    }
    EXPECT_EQ(values[0], values[1]);
    EXPECT_EQ(values[0], values[2]);
}

}  // namespace
