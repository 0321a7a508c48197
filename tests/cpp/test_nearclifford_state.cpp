// The near-Clifford state against a small dense state vector: every Pauli expectation value, and
// the measurement probabilities, after random gate and measurement sequences.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "error.hpp"
#include "nearclifford/state.hpp"

namespace {

using circuit::Gate;
using circuit::GateKind;
using matrix::Complex;
using nearclifford::dense::Amplitudes;
using matrix::Matrix;
using nearclifford::NearClifford;
using nearclifford::PauliPair;
using stabilizer::Clifford;

constexpr double PI = 3.141592653589793;

// A plain dense state vector of n qubits used as the ground truth; bit q of an index k is the
// value of qubit q in basis state |k>.
struct Reference {
    unsigned n;
    std::vector<Complex> amp;

    // The vector has 2^qubits entries and starts in |0...0>, with only amp[0] set to 1; n = 4 in
    // the tests gives 16 amplitudes.
    explicit Reference(unsigned qubits) : n(qubits), amp(std::size_t{1} << qubits) { amp[0] = {1, 0}; }

    // Embeds the gate matrix into the full 2^n by 2^n operator over qubits 0..n-1, then multiplies
    // it into the vector; at n = 4 that is a 16 by 16 product per gate, which keeps the reference
    // simple rather than fast.
    void apply(const Matrix& m, const std::vector<uint64_t>& qubits) {
        std::vector<uint64_t> region;
        for (unsigned q = 0; q < n; ++q) region.push_back(q);
        const Matrix full = m.embed(qubits, region);
        // The product goes into a separate vector because each out[r] reads every amp[c]; writing
        // into amp in place would feed updated entries into later rows.
        std::vector<Complex> out(amp.size());
        for (std::size_t r = 0; r < amp.size(); ++r)
            for (std::size_t c = 0; c < amp.size(); ++c) out[r] = out[r] + full.at(r, c) * amp[c];
        amp = out;
    }
    // Sums |amp[k]|^2 over the indices whose bit q is set; for one qubit with amp = {a, b}, p1(0)
    // is |b|^2.
    double p1(uint64_t q) const {
        double p = 0;
        for (std::size_t k = 0; k < amp.size(); ++k)
            if ((k >> q) & 1) p += matrix::norm_sqr(amp[k]);
        return p;
    }
    void collapse(uint64_t q, bool b) {
        // The probability is read before the loop because the loop rewrites amp; the caller must
        // pick an outcome of nonzero probability, since p is a divisor.
        const double p = b ? p1(q) : 1 - p1(q);
        for (std::size_t k = 0; k < amp.size(); ++k)
            amp[k] = (((k >> q) & 1) == b) ? matrix::scale(amp[k], 1 / std::sqrt(p)) : Complex{};
    }
    // Sums the real part of conj(amp[P k]) * phase * amp[k] over all k; for a Hermitian P the
    // imaginary parts cancel, so only the real part is kept. On |0> with P = X_0 both terms pair
    // with amp[1] = 0, giving 0.
    double expectation(const std::vector<PauliPair>& pauli) const {
        // P|k> letter by letter: X flips the bit, Z gives -1 on 1, Y = iXZ gives i or -i.
        double e = 0;
        for (std::size_t k = 0; k < amp.size(); ++k) {
            // target ends as the index of P|k>, and phase as the factor that P puts in front of
            // it.
            std::size_t target = k;
            Complex phase{1, 0};
            for (const auto& [q, letter] : pauli) {
                const bool bit = (k >> q) & 1;
                if (letter == 'Z' && bit) phase = matrix::negate(phase);
                if (letter == 'Y') phase = phase * Complex{0, bit ? -1.0 : 1.0};
                // X and Y both flip the bit; only Z leaves the index alone.
                if (letter != 'Z') target ^= std::size_t{1} << q;
            }
            e += (matrix::conj(amp[target]) * phase * amp[k]).re;
        }
        return e;
    }
};

// <psi|P|psi> read from the state: pulled back through C, zero with an X part on a dormant
// qubit, else the dense expectation of the part on the active positions.
double expectation(const NearClifford& s, const std::vector<PauliPair>& pauli) {
    // Moves the Pauli back through the tableau, so that it acts on the pre-Clifford state held by
    // the dense vector and the dormant qubits.
    const auto pulled = s.tableau.pull_back(pauli);
    if (!s.dormant_x(pulled.x).empty()) return 0;
    // Only the part of the pulled Pauli on active positions reaches the dense vector, as a mask.
    return s.dense.get().expectation(s.mask_of(pulled));
}

::testing::AssertionResult same_state(const NearClifford& s, const Reference& ref) {
    const char letters[] = {'I', 'X', 'Y', 'Z'};
    // Enumerates every non-identity Pauli on n qubits, 4^n - 1 of them, 255 at n = 4. Each qubit
    // takes two bits of code, with 0 = I, 1 = X, 2 = Y and 3 = Z. For example, at n = 2, code
    // 0b1101 gives X on qubit 0 and Z on qubit 1, printed as "XZ".
    for (unsigned code = 1; code < (1u << (2 * ref.n)); ++code) {
        std::vector<PauliPair> pauli;
        std::string text;
        for (unsigned q = 0; q < ref.n; ++q) {
            const unsigned l = (code >> (2 * q)) & 3;
            text += letters[l];
            if (l) pauli.push_back({q, letters[l]});
        }
        const double got = expectation(s, pauli), want = ref.expectation(pauli);
        // Written as a negated comparison so that a NaN from either side also counts as a
        // mismatch.
        if (!(std::fabs(got - want) < 1e-9))
            return ::testing::AssertionFailure() << "<" << text << "> is " << got << ", want " << want;
    }
    return ::testing::AssertionSuccess();
}

Gate random_gate(std::mt19937_64& rng) {
    // Angles are drawn uniformly from [-PI, PI).
    std::uniform_real_distribution<double> angle(-PI, PI);
    // One time in three the angle is 0, PI/2, PI or 3PI/2, so gates that reduce to Cliffords occur
    // often. Otherwise the angle is a generic one that makes qubits active.
    auto pick_angle = [&] { return rng() % 3 == 0 ? PI / 2 * static_cast<double>(rng() % 4) : angle(rng); };
    // The modulus never draws the last GateKind value directly.
    const auto kind = static_cast<GateKind>(rng() % (circuit::NUM_GATE_KINDS - 1));
    if (kind == GateKind::U) return Gate::u(pick_angle(), pick_angle(), pick_angle());
    if (circuit::num_angles(kind) == 1) return Gate::with_angle(kind, pick_angle());
    // For angle-free kinds, one time in twenty the gate is instead a random U matrix wrapped as a
    // matrix gate, which exercises the from_matrix path.
    if (rng() % 20 == 0) return Gate::from_matrix(Gate::u(angle(rng), angle(rng), angle(rng)).matrix());
    return Gate::simple(kind);
}

// Runs 30 trials of 40 steps on 4 qubits. Each step is a measurement one time in five and a random
// gate otherwise. The near-Clifford state s, a dry-run copy and the dense reference all receive
// the same steps.
TEST(NearCliffordState, RandomSequencesMatchADenseStateVector) {
    constexpr uint64_t seed = 4106;
    constexpr unsigned n = 4;
    std::mt19937_64 rng(seed);
    for (int trial = 0; trial < 30; ++trial) {
        NearClifford s = NearClifford::create(n);
        NearClifford dry = NearClifford::create(n);
        dry.dry_run = true;
        Reference ref(n);
        for (int step = 0; step < 40; ++step) {
            // The location string is appended to each assertion, so that a failure names the seed,
            // trial and step to replay.
            const std::string where = "seed " + std::to_string(seed) + " trial " + std::to_string(trial) +
                                      " step " + std::to_string(step);
            if (rng() % 5 == 0) {
                const uint64_t q = rng() % n;
                // The kind is read before the collapse, because the count of active qubits checked
                // afterwards depends on it.
                const unsigned kind = s.kind(q);
                const double p1 = s.probability_one(q);
                ASSERT_NEAR(p1, ref.p1(q), 1e-9) << where;
                // As asserted here, kind 1 gives exactly 0.5 and kind 0 gives exactly 0 or 1 with
                // no rounding. Kind 2 is the only kind whose collapse removes an active qubit.
                if (kind == 1) {
                    ASSERT_EQ(p1, 0.5) << where;
                }
                if (kind == 0) {
                    ASSERT_TRUE(p1 == 0.0 || p1 == 1.0) << where;
                }
                // An outcome is forced when p1 is within 1e-6 of 0 or 1, and drawn at random
                // otherwise. For example, p1 = 0.3 leaves b to rng, while p1 = 1e-8 forces false.
                // This keeps Reference::collapse from dividing by a near-zero probability.
                const bool b = p1 > 1e-6 && (p1 > 1 - 1e-6 || rng() % 2 == 1);
                const uint64_t active_before = s.active.size();
                s.collapse(q, b);
                // The dry run has no amplitudes to choose an outcome from, so it is given the same
                // b.
                dry.collapse(q, b);
                ref.collapse(q, b);
                ASSERT_EQ(s.active.size(), active_before - (kind == 2)) << where;
                ASSERT_EQ(s.kind(q), 0u) << where;
                ASSERT_EQ(s.probability_one(q), b ? 1.0 : 0.0) << where;
            } else {
                const Gate gate = random_gate(rng);
                // Shuffling the four qubits and keeping the first arity of them gives distinct
                // qubits in random order, so two-qubit gates appear with any control and target.
                std::vector<uint64_t> qubits{0, 1, 2, 3};
                std::shuffle(qubits.begin(), qubits.end(), rng);
                qubits.resize(gate.arity());
                // apply returns an optional error text; an empty result means the gate was
                // handled.
                ASSERT_FALSE(s.apply(gate, qubits)) << where;
                ASSERT_FALSE(dry.apply(gate, qubits)) << where;
                ref.apply(gate.matrix(), qubits);
            }
            ASSERT_TRUE(same_state(s, ref)) << where;
            // For every single-qubit X and Z, the state's own pull_back must agree with the
            // tableau's in sign and in both bit parts.
            for (uint64_t q = 0; q < n; ++q)
                for (char letter : {'X', 'Z'}) {
                    const std::vector<PauliPair> one{{q, letter}};
                    const auto fast = s.pull_back(one), slow = s.tableau.pull_back(one);
                    ASSERT_TRUE(fast.sign == slow.sign && fast.x == slow.x && fast.z == slow.z) << where;
                }
            // The dense vector always holds 2^k amplitudes for k active qubits.
            ASSERT_EQ(s.dense.get().size(), std::size_t{1} << s.active.size()) << where;
            // A dry run follows the same tableau and active list without amplitudes.
            ASSERT_EQ(dry.active, s.active) << where;
            ASSERT_EQ(dry.peak, s.peak) << where;
            ASSERT_EQ(dry.tableau.signs, s.tableau.signs) << where;
            ASSERT_EQ(dry.tableau.x, s.tableau.x) << where;
            // The dry run's dense vector stays at one amplitude, however many qubits are active.
            ASSERT_EQ(dry.dense.get().size(), 1u) << where;
            // The query list repeats every qubit, so kinds must answer per entry and in order, not
            // once per distinct qubit.
            const std::vector<uint64_t> all{0, 1, 2, 3, 0, 1, 2, 3};
            std::vector<unsigned> one_by_one;
            for (uint64_t q : all) one_by_one.push_back(s.kind(q));
            ASSERT_EQ(s.kinds(all), one_by_one) << where;
        }
    }
}

TEST(NearCliffordState, WorkedExamples) {
    NearClifford a = NearClifford::create(3);
    // T on |0> is diagonal, so no qubit becomes active and the single amplitude stays exactly {1,
    // 0}, with no global phase.
    ASSERT_FALSE(a.apply(Gate::simple(GateKind::T), std::vector<uint64_t>{0}));
    EXPECT_TRUE(a.active.empty());
    EXPECT_EQ(a.dense.get().amplitudes, (Amplitudes{{1, 0}}));

    NearClifford b = NearClifford::create(1);
    b.apply(Gate::simple(GateKind::H), std::vector<uint64_t>{0});
    // After H, qubit 0 has kind 1 and an exact 0.5, with nothing cached.
    EXPECT_EQ(b.kind(0), 1u);
    EXPECT_EQ(b.probability_one(0), 0.5);
    EXPECT_FALSE(b.cache);
    // The log records Cliffords only from the moment it is emplaced. Collapsing onto 1 then logs
    // h(0) followed by x(0).
    b.log.emplace();
    b.collapse(0, true);
    EXPECT_EQ(*b.log, (std::vector<Clifford>{Clifford::h(0), Clifford::x(0)}));
    EXPECT_EQ(b.kind(0), 0u);
    EXPECT_EQ(b.probability_one(0), 1.0);

    NearClifford c = NearClifford::create(1);
    c.apply(Gate::simple(GateKind::H), std::vector<uint64_t>{0});
    // H then T makes qubit 0 active with the amplitudes cos(PI/8) and -i sin(PI/8). The
    // probability query leaves a cache entry for qubit 0, and the collapse drops both the active
    // qubit and the cache.
    c.apply(Gate::simple(GateKind::T), std::vector<uint64_t>{0});
    EXPECT_EQ(c.active, std::vector<uint64_t>{0});
    EXPECT_EQ(c.peak, 1u);
    const auto& amp = c.dense.get().amplitudes;
    EXPECT_NEAR(amp[0].re, std::cos(PI / 8), 1e-15);
    EXPECT_NEAR(amp[1].im, -std::sin(PI / 8), 1e-15);
    EXPECT_EQ(c.kind(0), 2u);
    EXPECT_NEAR(c.probability_one(0), 0.5, 1e-15);
    ASSERT_TRUE(c.cache);
    EXPECT_EQ(c.cache->first, 0u);
    c.collapse(0, false);
    EXPECT_TRUE(c.active.empty());
    EXPECT_FALSE(c.cache);
    // After the collapse the one remaining amplitude has magnitude 1.
    EXPECT_NEAR(std::sqrt(matrix::norm_sqr(c.dense.get().amplitudes.at(0))), 1.0, 1e-12);

    NearClifford d = NearClifford::create(2);
    d.apply(Gate::simple(GateKind::H), std::vector<uint64_t>{0});
    d.apply(Gate::simple(GateKind::H), std::vector<uint64_t>{1});
    d.log.emplace();
    // RZZ(0.3) on two qubits in the X basis ends with a single active qubit. Only cx(0, 1) is
    // logged, because the log was opened just before the RZZ.
    d.apply(Gate::with_angle(GateKind::RZZ, 0.3), std::vector<uint64_t>{0, 1});
    EXPECT_EQ(d.active, std::vector<uint64_t>{0});
    EXPECT_EQ(d.peak, 1u);
    EXPECT_EQ(*d.log, std::vector<Clifford>{Clifford::cx(0, 1)});
    EXPECT_EQ(d.tableau.mode, stabilizer::tableau::LayoutMode::Columns);
    EXPECT_TRUE(d.tableau.columns);

    // A gate without steps leaves even the cache alone; any step clears it.
    c.cache = std::make_pair(uint64_t{0}, nearclifford::dense::Expectation{0.5, 1.0});
    c.apply(Gate::simple(GateKind::I), std::vector<uint64_t>{0});
    EXPECT_TRUE(c.cache);
    c.apply(Gate::simple(GateKind::X), std::vector<uint64_t>{0});
    EXPECT_FALSE(c.cache);

    NearClifford e = NearClifford::create(2);
    // An unsupported gate is reported through the returned text rather than by an exception; here
    // the gate is a two-qubit identity given as a matrix.
    const auto text = e.apply(Gate::from_matrix(Matrix::identity(2)), std::vector<uint64_t>{0, 1});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, Gate::from_matrix(Matrix::identity(2)).debug() + " is not supported by the near-Clifford backend");
}

// Copies share one dense vector, with a reference count of 3 here. The first write through apply
// or collapse gives the writer its own vector and leaves the others untouched.
TEST(NearCliffordState, ClonesShareTheDenseVectorUntilTheyWrite) {
    NearClifford first = NearClifford::create(2);
    first.apply(Gate::simple(GateKind::H), std::vector<uint64_t>{0});
    first.apply(Gate::simple(GateKind::T), std::vector<uint64_t>{0});
    const Amplitudes original = first.dense.get().amplitudes;
    NearClifford second = first;
    NearClifford third = first;
    EXPECT_EQ(first.dense.references(), 3u);
    EXPECT_TRUE(second.dense.same_as(first.dense));

    second.apply(Gate::simple(GateKind::T), std::vector<uint64_t>{0});
    // Collapsing the only active qubit shrinks third's vector to one amplitude, so third no longer
    // shares first's vector either.
    third.collapse(0, true);
    EXPECT_FALSE(second.dense.same_as(first.dense));
    EXPECT_FALSE(third.dense.same_as(first.dense));
    EXPECT_EQ(first.dense.references(), 1u);
    EXPECT_EQ(first.dense.get().amplitudes, original);
    EXPECT_NE(second.dense.get().amplitudes, original);
    EXPECT_EQ(third.dense.get().size(), 1u);
    // The sole holder writes in place.
    const nearclifford::dense::Dense* before = &first.dense.get();
    // With a reference count of 1, dense_mut hands back the same object instead of copying it.
    first.dense_mut();
    EXPECT_EQ(&first.dense.get(), before);
}

TEST(NearCliffordState, GrowthBeyondMemoryIsRefusedBeforeAllocating) {
    NearClifford s = NearClifford::create(6);
    // Judging by the test's own figures, an amplitude takes 16 bytes. Three active qubits need 8
    // amplitudes, or 128 bytes, which fits in 192. A fourth needs 16 amplitudes, or 256 bytes,
    // which does not.
    s.memory_limit = 16.0 * 8 + 16.0 * 4;  // room for three active qubits
    // H on every qubit gives kind 1 everywhere, and each T then activates one more qubit.
    for (uint64_t q = 0; q < 6; ++q) s.apply(Gate::simple(GateKind::H), std::vector<uint64_t>{q});
    for (uint64_t q = 0; q < 3; ++q) s.apply(Gate::simple(GateKind::T), std::vector<uint64_t>{q});
    EXPECT_EQ(s.active.size(), 3u);
    try {
        s.apply(Gate::simple(GateKind::T), std::vector<uint64_t>{3});
        FAIL() << "no refusal";
    } catch (const nearclifford::DenseTooLarge& e) {
        // The exception reports the count of active qubits that was refused, here 4.
        EXPECT_EQ(e.active_qubits, 4u);
        EXPECT_EQ(std::string(e.what()),
                  "the `near_clifford` method cannot fit the dense vector of 4 active qubits in the 192 "
                  "bytes of memory available");
    }
    // The refusal leaves the eight amplitudes of three active qubits in place.
    EXPECT_EQ(s.dense.get().size(), 8u);
}

// Z_0 read from a dense vector of one position whose norm rounding has left below 1: through H
// the measured Pauli is X on the position, through H T H it is Z. The probability is taken against
// the norm, so an outcome whose projection has no weight gets exactly 0 and cannot be collapsed
// onto, and the collapse leaves a vector of norm 1.
TEST(NearCliffordState, ProbabilityAndCollapseUseTheNormOfTheDenseVector) {
    struct Case {
        const char* name;
        bool z_mask;                // H T H rather than H T
        // Each amplitude is scaled by sqrt(norm) below, so the vector's squared norm becomes that
        // value.
        std::vector<Complex> amps;  // norm 1, scaled below
        double p1;                  // p1 or 1 - p1, as the sign of the measured Pauli has it
    };
    const double h = std::sqrt(0.5);
    const Case cases[] = {
        {"x eigenvector +", false, {{h, 0}, {h, 0}}, 0.0},
        {"x eigenvector -", false, {{0, h}, {0, -h}}, 0.0},
        {"z eigenvector 0", true, {{0, 1}, {0, 0}}, 0.0},
        {"z eigenvector 1", true, {{0, 0}, {h, -h}}, 0.0},
        {"mixed", true, {{std::sqrt(0.75), 0}, {0, 0.5}}, 0.25},
    };
    for (const Case& c : cases) {
        // One norm is far from 1, and one sits just 2^-20 below 1, as rounding could leave it.
        for (double norm : {0.5, 1.0 - 0x1.0p-20}) {
            const std::string where = std::string(c.name) + " norm " + std::to_string(norm);
            NearClifford s = NearClifford::create(1);
            s.apply(Gate::simple(GateKind::H), std::vector<uint64_t>{0});
            s.apply(Gate::simple(GateKind::T), std::vector<uint64_t>{0});
            if (c.z_mask) s.apply(Gate::simple(GateKind::H), std::vector<uint64_t>{0});
            ASSERT_EQ(s.kind(0), 2u) << where;
            Amplitudes amps(c.amps.begin(), c.amps.end());
            for (Complex& a : amps) a = matrix::scale(a, std::sqrt(norm));
            // The amplitudes are overwritten directly, so that the dense vector has exactly the
            // scaled norm under test.
            s.dense_mut().amplitudes = amps;
            const double p1 = s.probability_one(0);
            if (c.p1 == 0.0) {
                // For an eigenvector the probability must be exactly 0 or 1; which one depends on
                // the sign of the measured Pauli.
                ASSERT_TRUE(p1 == 0.0 || p1 == 1.0) << where << ": p1 " << p1;
            } else {
                // In the mixed case the squared magnitudes are 0.75 and 0.25, so the smaller of p1
                // and 1 - p1 is 0.25 either way.
                ASSERT_NEAR(std::fmin(p1, 1.0 - p1), c.p1, 1e-15) << where;
            }
            for (bool outcome : {false, true}) {
                // Each outcome starts from its own copy of s, so a failed or finished collapse
                // does not affect the other.
                NearClifford t = s;
                if (p1 == (outcome ? 0.0 : 1.0)) {
                    // Collapsing onto an outcome whose probability is exactly 0 throws
                    // InternalError instead of dividing by zero.
                    EXPECT_THROW(t.collapse(0, outcome), error::InternalError) << where;
                    continue;
                }
                t.collapse(0, outcome);
                ASSERT_EQ(t.dense.get().size(), 1u) << where;
                EXPECT_NEAR(matrix::norm_sqr(t.dense.get().amplitudes[0]), 1.0, 1e-15) << where;
            }
        }
    }
}

TEST(NearCliffordState, InternalErrors) {
    NearClifford s = NearClifford::create(1);
    s.apply(Gate::simple(GateKind::H), std::vector<uint64_t>{0});
    s.apply(Gate::with_angle(GateKind::RY, -PI / 4), std::vector<uint64_t>{0});
    nearclifford::dense::PauliMask m{1, 1, false};
    // Each of these calls is expected to throw InternalError. h(5) names a qubit outside a
    // one-qubit state.
    EXPECT_THROW(nearclifford::conjugate(m, Clifford::x(0)), error::InternalError);
    EXPECT_THROW(s.apply_virtual(Clifford::y(0)), error::InternalError);
    EXPECT_THROW(s.apply_virtual(Clifford::h(5)), error::InternalError);

    NearClifford t = NearClifford::create(1);
    t.apply(Gate::simple(GateKind::H), std::vector<uint64_t>{0});
    t.apply(Gate::simple(GateKind::T), std::vector<uint64_t>{0});
    t.dense_mut().amplitudes = {{1, 0}, {1, 0}};  // an eigenvector of the measured X_0: p1 is 0
    // The vector {1, 1} is not normalised, yet p1 comes out exactly 0 because the probability is
    // taken against the norm.
    ASSERT_EQ(t.probability_one(0), 0.0);
    try {
        t.collapse(0, true);
        FAIL() << "collapsed onto an impossible outcome";
    } catch (const error::InternalError& e) {
        EXPECT_EQ(std::string(e.what()), "collapsing onto an impossible outcome");
    }
}

}  // namespace
