// The inverse tableau against a small dense state vector on random Clifford, measurement and
// reset sequences in every layout policy, plus the row paths, layers, transposes and the
// layout rule's counter.
#include <gtest/gtest.h>

#include <complex>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "matrix_helpers.hpp"
#include "stabilizer/bits.hpp"
#include "stabilizer/tableau.hpp"
#include "threads.hpp"

namespace {

using stabilizer::Clifford;
using stabilizer::tableau::LayoutMode;
using stabilizer::tableau::Tableau;
using Amp = std::complex<double>;

// A dense state on a few qubits, bit q of the index = qubit q.
struct Dense {
    // The number of qubits, so the amplitude vector holds 2^n entries.
    unsigned n;
    std::vector<Amp> amps;

    // Starts in the all-zero basis state with amplitude 1.
    explicit Dense(unsigned qubits) : n(qubits), amps(std::size_t{1} << qubits) { amps[0] = 1; }

    bool bit(std::size_t i, uint64_t q) const { return (i >> q) & 1; }

    // New amplitudes are computed from the old vector into a copy, because each entry reads its
    // partner entry. For single-qubit kinds c.b is not used for the result.
    void apply(const Clifford& c) {
        const std::size_t fa = std::size_t{1} << c.a, fb = std::size_t{1} << c.b;
        const Amp I{0, 1};
        std::vector<Amp> out = amps;
        for (std::size_t i = 0; i < amps.size(); ++i) {
            const bool a = bit(i, c.a), b = bit(i, c.b);
            switch (c.kind) {
                case Clifford::Kind::H:
                    // If bit a of i is 0, the result is (amp of i + amp of i with bit a set) /
                    // sqrt 2. If it is 1, the result is (amp with bit a clear - amp of i) / sqrt
                    // 2, which is the Hadamard matrix row by row.
                    out[i] = (a ? amps[i ^ fa] - amps[i] : amps[i] + amps[i ^ fa]) / std::sqrt(2.0);
                    break;
                case Clifford::Kind::S: out[i] = a ? I * amps[i] : amps[i]; break;
                case Clifford::Kind::Sdg: out[i] = a ? -I * amps[i] : amps[i]; break;
                case Clifford::Kind::X: out[i] = amps[i ^ fa]; break;
                // Y maps |0> to i|1> and |1> to -i|0>. An index with bit a set takes i times its
                // partner, and one with the bit clear takes -i times it.
                case Clifford::Kind::Y: out[i] = (a ? I : -I) * amps[i ^ fa]; break;
                case Clifford::Kind::Z: out[i] = a ? -amps[i] : amps[i]; break;
                // a is the control and b the target: with the control bit set, the amplitude comes
                // from the index with the target flipped.
                case Clifford::Kind::CX: out[i] = a ? amps[i ^ fb] : amps[i]; break;
                case Clifford::Kind::CZ: out[i] = a && b ? -amps[i] : amps[i]; break;
                case Clifford::Kind::Swap: out[i] = a != b ? amps[i ^ fa ^ fb] : amps[i]; break;
            }
        }
        amps = out;
    }

    double probability_one(uint64_t q) const {
        double p = 0;
        for (std::size_t i = 0; i < amps.size(); ++i)
            if (bit(i, q)) p += std::norm(amps[i]);
        return p;
    }

    // Zeroes the branch that disagrees with the outcome and renormalises what is left. keep must
    // be nonzero, which the caller guarantees by asserting the outcome's probability exceeds 1e-9.
    void collapse(uint64_t q, bool outcome) {
        double keep = 0;
        for (std::size_t i = 0; i < amps.size(); ++i) {
            if (bit(i, q) != outcome) amps[i] = 0;
            else keep += std::norm(amps[i]);
        }
        for (Amp& a : amps) a /= std::sqrt(keep);
    }

    // <psi| P |psi> for a Pauli letter per qubit ('I', 'X', 'Y' or 'Z').
    double expectation(const std::string& letters) const {
        // The Pauli sends basis state i to factor * |j>, so the sum of conj(amp[j]) * factor *
        // amp[i] is the expectation. The product is Hermitian, so only the real part is returned.
        Amp total = 0;
        for (std::size_t i = 0; i < amps.size(); ++i) {
            std::size_t j = i;
            Amp factor = 1;
            for (unsigned q = 0; q < n; ++q) {
                const bool b = bit(i, q);
                switch (letters[q]) {
                    case 'X': j ^= std::size_t{1} << q; break;
                    // Y|0> = i|1> and Y|1> = -i|0>, so the factor is +i for bit 0 and -i for bit
                    // 1.
                    case 'Y': j ^= std::size_t{1} << q; factor *= b ? Amp{0, -1} : Amp{0, 1}; break;
                    case 'Z': if (b) factor = -factor; break;
                    default: break;
                }
            }
            total += std::conj(amps[j]) * factor * amps[i];
        }
        return total.real();
    }
};

// The tableau's expectation of the same product: U^-1 P U = +-Q, and <0|Q|0> is the sign when
// Q has no X letter, else 0.
double tableau_expectation(const Tableau& t, const std::string& letters) {
    // Keeps only the non-identity letters as (qubit, letter) pairs.
    std::vector<std::pair<uint64_t, char>> product;
    for (unsigned q = 0; q < letters.size(); ++q)
        if (letters[q] != 'I') product.push_back({q, letters[q]});
    const auto pulled = t.pull_back(product);
    // Any X bit left in the pulled-back product means it flips some qubit of |0...0>, so the
    // expectation is 0.
    for (uint64_t w : pulled.x)
        if (w != 0) return 0.0;
    return pulled.sign ? -1.0 : 1.0;
}

Clifford random_clifford(std::mt19937_64& rng, unsigned n) {
    // Nine kinds, the same ones Dense::apply handles.
    const auto kind = static_cast<Clifford::Kind>(rng() % 9);
    const uint64_t a = rng() % n;
    // Drawing from n-1 values and skipping a gives a b different from a, and needs n of at least
    // 2. Single-qubit kinds keep b at 0.
    uint64_t b = rng() % (n - 1);
    if (b >= a) ++b;
    Clifford c{kind, a, 0};
    if (c.two_qubit()) c.b = b;
    return c;
}

// Rows and Columns pin the layout. Auto leaves the tableau's default mode and lets it switch.
enum class Policy { Rows, Columns, Auto };

void run_against_dense(Policy policy, uint64_t seed) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", policy " + std::to_string(int(policy)));
    std::mt19937_64 rng(seed);
    // n is 2 to 5. Of the 120 steps, about 6 in 10 apply a gate, 3 in 10 measure and 1 in 10
    // resets.
    const unsigned n = 2 + static_cast<unsigned>(rng() % 4);
    Tableau t = Tableau::identity(n);
    if (policy == Policy::Rows) t.mode = LayoutMode::Rows;
    if (policy == Policy::Columns) {
        t.mode = LayoutMode::Columns;
        // The Columns policy also converts the layout before the first step, so no step ever runs
        // in rows.
        t.switch_to_columns();
    }
    Dense dense(n);
    bool saw_columns = false, saw_rows = false;
    for (int step = 0; step < 120; ++step) {
        const unsigned what = rng() % 10;
        if (what < 6) {
            const Clifford c = random_clifford(rng, n);
            stabilizer::tableau::apply_gate(t, c);
            dense.apply(c);
        } else {
            const uint64_t q = rng() % n;
            const double p1 = dense.probability_one(q);
            // measure_with should call the draw only when the outcome is random, and the counter
            // checks that.
            int draws = 0;
            const bool drawn = rng() & 1;
            const bool outcome = t.measure_with(q, [&] { ++draws; return drawn; });
            // An outcome counts as fixed when the dense probability of 1 is within 1e-9 of 0 or 1.
            const bool fixed = p1 < 1e-9 || p1 > 1 - 1e-9;
            ASSERT_EQ(draws, fixed ? 0 : 1) << "step " << step << ", p(1) = " << p1;
            ASSERT_GT(outcome ? p1 : 1 - p1, 1e-9) << "step " << step;
            // Only the column form is required to return the drawn bit itself. The row form may
            // return its opposite, as MeasurementEdgeCases shows.
            if (!fixed && t.columns) {
                EXPECT_EQ(outcome, drawn) << "the column form returns the draw";
            }
            dense.collapse(q, outcome);
            // After a measurement the qubit's Z value is determined and must equal the outcome.
            ASSERT_EQ(t.peek_z(q), std::optional<bool>(outcome));
            // A reset is a measurement followed by X when the result was 1, so the qubit ends in
            // 0.
            if (what == 9) {  // a reset
                if (outcome) {
                    stabilizer::tableau::apply_gate(t, Clifford::x(q));
                    dense.apply(Clifford::x(q));
                }
            }
        }
        (t.columns ? saw_columns : saw_rows) = true;
        // Every single-qubit letter and a few random products.
        std::vector<std::string> products;
        // All 3n single-qubit letters plus four random products. A random product may be all
        // identity, and both sides then give 1.
        for (unsigned q = 0; q < n; ++q)
            for (char letter : {'X', 'Y', 'Z'}) {
                std::string p(n, 'I');
                p[q] = letter;
                products.push_back(p);
            }
        for (int k = 0; k < 4; ++k) {
            std::string p(n, 'I');
            for (char& c : p) c = "IXYZ"[rng() % 4];
            products.push_back(p);
        }
        for (const std::string& p : products)
            ASSERT_NEAR(tableau_expectation(t, p), dense.expectation(p), 1e-9) << p << " at step " << step;
    }
    // A pinned policy must never reach the other layout during the run.
    if (policy == Policy::Rows) {
        EXPECT_FALSE(saw_columns);
    }
    if (policy == Policy::Columns) {
        EXPECT_FALSE(saw_rows);
    }
}

TEST(StabilizerTableau, MatchesADenseStateInEveryLayoutPolicy) {
    for (Policy policy : {Policy::Rows, Policy::Columns, Policy::Auto})
        for (uint64_t seed = 1; seed <= 40; ++seed) run_against_dense(policy, seed);
}

// On wide tableaux (several words per row, parallel row blocks) the row and the column forms
// of the collapse, given the same outcomes, must leave the same state: the same determined Z
// values and the same Z-parities of qubit pairs.
TEST(StabilizerTableau, RowAndColumnCollapsesAgreeOnWideTableaux) {
    // 4000 random gates on 300 qubits scramble the rows across several words before the two
    // tableaux split.
    const uint64_t seed = 31, n = 300;
    std::mt19937_64 rng(seed);
    Tableau rows = Tableau::identity(n);
    for (int i = 0; i < 4000; ++i) stabilizer::tableau::apply_gate(rows, random_clifford(rng, n));
    rows.mode = LayoutMode::Rows;
    Tableau cols = rows;
    cols.mode = LayoutMode::Columns;
    cols.switch_to_columns();
    for (int step = 0; step < 60; ++step) {
        const uint64_t q = rng() % n;
        // The row form draws at random, and the column form is forced to the same result so both
        // tableaux follow one branch.
        const bool outcome = rows.measure_with(q, [&] { return bool(rng() & 1); });
        ASSERT_EQ(cols.measure_with(q, [&] { return outcome; }), outcome) << "seed " << seed << " step " << step;
        // The collapse updates the occupancy in place, and it must equal a fresh recomputation.
        const std::vector<uint64_t> occ = rows.occ;
        rows.recompute_occ();
        ASSERT_EQ(rows.occ, occ) << "the collapse keeps the occupancy exact; seed " << seed << " step " << step;
        for (int k = 0; k < 30; ++k) {
            const uint64_t a = rng() % n, b = (a + 1 + rng() % (n - 1)) % n;
            const std::pair<uint64_t, char> zz[] = {{a, 'Z'}, {b, 'Z'}};
            // The tableaux differ (each form prepends its own Clifford); expectations may not.
            auto expectation = [&](const Tableau& t) {
                // Z_a Z_b has expectation 0 if its pull-back has any X bit, and otherwise +1 or -1
                // by its sign. The tableaux may differ entry by entry but not in these values.
                const auto pulled = t.pull_back(zz);
                for (uint64_t w : pulled.x)
                    if (w != 0) return 0;
                return pulled.sign ? -1 : 1;
            };
            ASSERT_EQ(expectation(rows), expectation(cols)) << "seed " << seed << " step " << step;
            ASSERT_EQ(rows.peek_z(a), cols.peek_z(a)) << "seed " << seed << " step " << step;
        }
        // Both tableaux get the same 30 gates before the next measurement.
        for (int g = 0; g < 30; ++g) {
            const Clifford c = random_clifford(rng, n);
            stabilizer::tableau::apply_gate(rows, c);
            stabilizer::tableau::apply_gate(cols, c);
        }
    }
    EXPECT_FALSE(rows.columns);
    EXPECT_TRUE(cols.columns);
}

TEST(StabilizerTableau, ConjugationOverAListEqualsTheWidePath) {
    const uint64_t seed = 8;
    std::mt19937_64 rng(seed);
    // ceil(300 / 64) = 5 words per row and 600 rows.
    Tableau t = Tableau::identity(300);  // five words per row
    for (int i = 0; i < 3000; ++i) stabilizer::tableau::apply_gate(t, random_clifford(rng, 300));
    for (int round = 0; round < 50; ++round) {
        const uint64_t p = rng() % 300;
        std::vector<uint64_t> xmask(5, 0), zmask(5, 0), list;
        // Two word indices, possibly the same, get masks that are ANDs of two random words, so
        // each bit is set about a quarter of the time.
        for (uint64_t w : {rng() % 5, rng() % 5}) {
            xmask[w] = rng() & rng();
            zmask[w] = rng() & rng();
        }
        // Qubit p's own bit is cleared from both masks.
        xmask[p / 64] &= ~(uint64_t{1} << (p % 64));
        zmask[p / 64] &= ~(uint64_t{1} << (p % 64));
        for (uint64_t w = 0; w < 5; ++w)
            if (xmask[w] | zmask[w]) list.push_back(w);
        // The full word list is the reference path. The short list names only words where either
        // mask is nonzero, so skipped words must have held nothing to apply.
        const std::vector<uint64_t> all = {0, 1, 2, 3, 4};
        const uint64_t row = rng() % 600;
        Tableau a = t, b = t;
        a.conjugate_layers(row, p, xmask, zmask, list);
        b.conjugate_layers(row, p, xmask, zmask, all);
        ASSERT_EQ(a.x, b.x) << "seed " << seed << " round " << round;
        ASSERT_EQ(a.z, b.z) << "seed " << seed << " round " << round;
        ASSERT_EQ(a.signs, b.signs) << "seed " << seed << " round " << round;
    }
}

// In Auto mode, 30 H-then-measure pairs push the counter toward columns and 40 CX gates push it
// back. Over 6 rounds the layout must change at least 4 times.
TEST(StabilizerTableau, AutoPolicyVisitsBothLayouts) {
    // Many random measurements move to columns; many gates move back.
    Tableau t = Tableau::identity(4);
    simulator::RandomGenerator g = simulator::RandomGenerator::from_seed(5);
    int switches = 0;
    bool was = false;
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 30; ++i) {
            stabilizer::tableau::apply_gate(t, Clifford::h(i % 4));
            t.measure(i % 4, g);
        }
        if (t.columns != was) ++switches, was = t.columns;
        for (int i = 0; i < 40; ++i) stabilizer::tableau::apply_gate(t, Clifford::cx(i % 4, (i + 1) % 4));
        if (t.columns != was) ++switches, was = t.columns;
    }
    EXPECT_GE(switches, 4);
}

// Renders a row as its sign and then one letter per qubit, with '.' for identity.
std::string picture(const Tableau& t, uint64_t r) {
    const auto row = t.row(r);
    std::string out = t.sign(r) ? "-" : "+";
    for (uint64_t j = 0; j < t.n; ++j) {
        const bool x = (row.x[j / 64] >> (j % 64)) & 1, z = (row.z[j / 64] >> (j % 64)) & 1;
        out += x ? (z ? 'Y' : 'X') : (z ? 'Z' : '.');
    }
    return out;
}

TEST(StabilizerTableau, GateRulesOnTheIdentity) {
    struct Case {
        std::vector<Clifford> gates;
        // Row j holds the pull-back of X_j and row n+j that of Z_j. For S on qubit 0 that is S† X
        // S = -Y, and for two S it is Z X Z = -X.
        std::vector<std::string> rows;  // rows 0, 1, n+0, n+1 of a 2-qubit tableau
    };
    const std::vector<Case> cases = {
        {{Clifford::s(0)}, {"-Y.", "+.X", "+Z.", "+.Z"}},
        {{Clifford::sdg(0)}, {"+Y.", "+.X", "+Z.", "+.Z"}},
        {{Clifford::s(0), Clifford::s(0)}, {"-X.", "+.X", "+Z.", "+.Z"}},
        {{Clifford::s(0), Clifford::sdg(0)}, {"+X.", "+.X", "+Z.", "+.Z"}},
        {{Clifford::h(1), Clifford::h(1)}, {"+X.", "+.X", "+Z.", "+.Z"}},
        {{Clifford::x(0)}, {"+X.", "+.X", "-Z.", "+.Z"}},
        {{Clifford::y(0)}, {"-X.", "+.X", "-Z.", "+.Z"}},
        {{Clifford::z(1)}, {"+X.", "-.X", "+Z.", "+.Z"}},
        {{Clifford::cx(0, 1)}, {"+XX", "+.X", "+Z.", "+ZZ"}},
        {{Clifford::cz(0, 1)}, {"+XZ", "+ZX", "+Z.", "+.Z"}},
        {{Clifford::swap(0, 1)}, {"+.X", "+X.", "+.Z", "+Z."}},
    };
    for (const Case& c : cases) {
        Tableau t = Tableau::identity(2);
        for (const Clifford& g : c.gates) stabilizer::tableau::apply_gate(t, g);
        std::vector<std::string> got;
        for (uint64_t r = 0; r < 4; ++r) got.push_back(picture(t, r));
        // A failure names the case by its first gate.
        EXPECT_EQ(got, c.rows) << c.gates[0].debug();
    }
}

TEST(StabilizerTableau, SizesOfNewTableaux) {
    struct Case {
        uint64_t n, words, sign_words, threshold;
    };
    // words is ceil(n / 64) but at least 1. sign_words is ceil(2n / 64) but at least 1: 64 qubits
    // give 2, 65 give 3 and 256 give 8. x holds 2n rows of words each, which is empty for n = 0.
    for (const Case& c : {Case{0, 1, 1, 16}, Case{64, 1, 2, 16}, Case{65, 2, 3, 16}, Case{256, 4, 8, 17}}) {
        const Tableau t = Tableau::identity(c.n);
        EXPECT_EQ(t.words, c.words) << c.n;
        EXPECT_EQ(t.sign_words, c.sign_words) << c.n;
        EXPECT_EQ(t.threshold, c.threshold) << c.n;
        EXPECT_EQ(t.occ_words, 1u);
        EXPECT_EQ(t.x.size(), 2 * c.n * c.words);
    }
    // For 2^62 qubits, memory_bytes returns an empty result and building the tableau raises the
    // internal error "capacity overflow".
    EXPECT_FALSE(stabilizer::tableau::memory_bytes(uint64_t{1} << 62));
    EXPECT_EQ(matrix_helpers::internal_error_of([] { (void)Tableau::identity(uint64_t{1} << 62); }),
              "capacity overflow");
}

// Letter product power of i, target first, one qubit at a time: the slow reference.
unsigned reference_phase(const std::vector<uint64_t>& xt, const std::vector<uint64_t>& zt,
                         const std::vector<uint64_t>& xs, const std::vector<uint64_t>& zs) {
    // e counts the powers of i. Target X with source Y gives (2 - 1 + 3) % 3 = 1, so +1, as XY =
    // iZ. Y with X gives 2, so -1, as YX = -iZ.
    int e = 0;
    for (std::size_t j = 0; j < 64 * xt.size(); ++j) {
        auto letter = [&](const std::vector<uint64_t>& x, const std::vector<uint64_t>& z) {
            const bool bx = (x[j / 64] >> (j % 64)) & 1, bz = (z[j / 64] >> (j % 64)) & 1;
            return bx ? (bz ? 2 : 1) : (bz ? 3 : 0);  // X = 1, Y = 2, Z = 3
        };
        const int a = letter(xt, zt), b = letter(xs, zs);
        if (a == 0 || b == 0 || a == b) continue;
        e += (b - a + 3) % 3 == 1 ? 1 : -1;  // X.Y, Y.Z, Z.X give +i
    }
    // Wraps a possibly negative exponent into 0 to 3.
    return static_cast<unsigned>(((e % 4) + 4) % 4);
}

TEST(StabilizerTableau, DenseAndSparseRowPathsAgreeWithTheSlowProduct) {
    // 512 qubits: 8 words per row, so sources of up to two nonzero words take the sparse path.
    const uint64_t seed = 77;
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 60; ++round) {
        Tableau t = Tableau::identity(512);
        // target and source are distinct rows among the 1024 rows of a 512-qubit tableau.
        const uint64_t target = rng() % 1024, source = (target + 1 + rng() % 1023) % 1024;
        for (uint64_t r : {target, source}) {
            // Each row gets 1 to 8 random words. The x words are then shuffled so the nonzero ones
            // are not always first.
            const unsigned filled = 1 + rng() % 8;
            for (uint64_t w = 0; w < 8; ++w) {
                t.x[r * 8 + w] = w < filled ? rng() : 0;
                t.z[r * 8 + w] = w < filled ? rng() : 0;
            }
            std::shuffle(t.x.begin() + r * 8, t.x.begin() + r * 8 + 8, rng);
            if (rng() & 1) t.flip_sign(r);
        }
        // Make the rows commute or anticommute as the callers do: k = 0 or k = 3 matches e.
        t.recompute_occ();
        const auto rt = t.row(target), rs = t.row(source);
        const unsigned e = reference_phase(rt.x, rt.z, rs.x, rs.z);
        // k = (4 - e) % 4 makes k + e equal 0 or 4. Bit 1 of either is 0, so the expected sign
        // here is the XOR of the two row signs. For example, e = 1 gives k = 3 and k + e = 4.
        const unsigned k = (4 - e) % 4;
        const bool want_sign = t.sign(target) ^ t.sign(source) ^ (((k + e) >> 1) & 1);
        t.row_view().multiply_rows(target, source, k);
        const auto got = t.row(target);
        for (uint64_t w = 0; w < 8; ++w) {
            // The product's letters are the XOR of the two rows in each word.
            ASSERT_EQ(got.x[w], rt.x[w] ^ rs.x[w]) << "seed " << seed << " round " << round;
            ASSERT_EQ(got.z[w], rt.z[w] ^ rs.z[w]) << "seed " << seed << " round " << round;
        }
        ASSERT_EQ(t.sign(target), want_sign) << "seed " << seed << " round " << round;
        // multiply_rows must keep the occupancy equal to a fresh recomputation.
        const std::vector<uint64_t> occ = t.occ;
        t.recompute_occ();
        ASSERT_EQ(occ, t.occ) << "seed " << seed << " round " << round;
    }
}

TEST(StabilizerTableau, ParallelLayerIsBitIdenticalToSequentialGates) {
    const uint64_t seed = 1234;
    std::mt19937_64 rng(seed);
    Tableau base = Tableau::identity(300);
    for (int i = 0; i < 3000; ++i) stabilizer::tableau::apply_gate(base, random_clifford(rng, 300));
    std::vector<uint64_t> qubits(300);
    std::iota(qubits.begin(), qubits.end(), 0);
    std::shuffle(qubits.begin(), qubits.end(), rng);
    std::vector<Clifford> layer;
    // Gates are built from consecutive pairs of shuffled qubits, so no two gates in the layer
    // share a qubit. There are 150 gates, so the parallel order cannot matter.
    for (std::size_t i = 0; i + 1 < qubits.size() && layer.size() < 150; i += 2) {
        Clifford c = random_clifford(rng, 300);
        c.a = qubits[i];
        c.b = c.two_qubit() ? qubits[i + 1] : 0;
        layer.push_back(c);
    }
    for (std::size_t workers : {1, 8}) {
        Tableau parallel = base, sequential = base;
        // Both start at a balance of 500, so the decrease is measurable and not clipped at the
        // floor.
        parallel.balance = sequential.balance = 500;
        threads::run_with(threads::Placement{threads::Placement::Kind::Count, workers},
                          [&] { parallel.apply_layer(layer); });
        auto view = sequential.row_view();
        for (const Clifford& c : layer) stabilizer::tableau::apply_gate(view, c);
        EXPECT_EQ(parallel.x, sequential.x) << workers;
        EXPECT_EQ(parallel.z, sequential.z) << workers;
        EXPECT_EQ(parallel.signs, sequential.signs) << workers;
        EXPECT_EQ(parallel.occ, sequential.occ) << workers;
        // 150 gates take 300 off the starting 500, for every worker count.
        EXPECT_EQ(parallel.balance, 200u) << "twice the gates off, on every pool";
    }
    // 63 gates run one by one: one off per row operation.
    Tableau small = base;
    small.balance = 500;
    std::vector<Clifford> hs;
    for (uint64_t q = 0; q < 63; ++q) hs.push_back(Clifford::h(q));
    // 63 H gates take one each: 500 - 63 = 437.
    small.apply_layer(hs);
    EXPECT_EQ(small.balance, 437u);
}

TEST(StabilizerTableau, TransposeRoundTripsAndReadsTheSameRows) {
    // The widths sit around the 64-bit word boundary. n = 1 uses only H and S because
    // random_clifford needs two qubits.
    for (uint64_t n : {1, 63, 64, 65, 200}) {
        std::mt19937_64 rng(n);
        Tableau t = Tableau::identity(n);
        for (int i = 0; i < 40 * int(n); ++i)
            stabilizer::tableau::apply_gate(t, n < 2 ? (rng() & 1 ? Clifford::h(0) : Clifford::s(0)) : random_clifford(rng, n));
        const Tableau before = t;
        // The column layout must still read back every row unchanged.
        t.switch_to_columns();
        for (uint64_t r = 0; r < 2 * n; ++r) {
            ASSERT_EQ(t.row(r).x, before.row(r).x) << n << " row " << r;
            ASSERT_EQ(t.row(r).z, before.row(r).z) << n << " row " << r;
        }
        // Transposing back and clearing the flag by hand must restore the stored words bit for
        // bit.
        t.transpose(n, 2 * n);
        t.columns = false;
        EXPECT_EQ(t.x, before.x) << n;
        EXPECT_EQ(t.z, before.z) << n;
        t.recompute_occ();
        EXPECT_EQ(t.occ, before.occ) << n;
    }
}

TEST(StabilizerTableau, ColumnCxOnTheIdentityEqualsTheRowGate) {
    // At 70 qubits, qubits 3 and 66 lie in different words, so the column CX crosses a word
    // boundary.
    Tableau rows = Tableau::identity(70), cols = Tableau::identity(70);
    stabilizer::tableau::apply_gate(rows, Clifford::cx(3, 66));
    cols.switch_to_columns();
    cols.cx_columns(3, 66);
    for (uint64_t r = 0; r < 140; ++r) EXPECT_EQ(picture(cols, r), picture(rows, r)) << r;
}

TEST(StabilizerTableau, BalanceCounterAndLayoutSwitches) {
    // Nine random measurements: +2 each, the ninth passes 16 and collapses in columns.
    Tableau t = Tableau::identity(10);
    simulator::RandomGenerator g = simulator::RandomGenerator::from_seed(1);
    // Gates on a fresh tableau leave the balance at its floor of 0.
    for (uint64_t q = 0; q < 9; ++q) stabilizer::tableau::apply_gate(t, Clifford::h(q));
    EXPECT_EQ(t.balance, 0u) << "the floor is 0";
    // Each random measurement adds 2, so eight bring it to 16 while the layout stays in rows.
    for (uint64_t q = 0; q < 8; ++q) t.measure(q, g);
    EXPECT_EQ(t.balance, 16u);
    EXPECT_FALSE(t.columns);
    // The ninth passes 16, so the collapse runs in columns and the counter resets to 0.
    t.measure(8, g);
    EXPECT_TRUE(t.columns);
    EXPECT_EQ(t.balance, 0u);
    // A fixed outcome changes nothing; in columns a random collapse takes 2 off, floored at 0.
    t.measure(8, g);
    EXPECT_EQ(t.balance, 0u);
    // Sixteen row operations stay in columns, the seventeenth returns to rows.
    for (int i = 0; i < 16; ++i) stabilizer::tableau::apply_gate(t, Clifford::h(9));
    EXPECT_TRUE(t.columns);
    EXPECT_EQ(t.balance, 16u);
    stabilizer::tableau::apply_gate(t, Clifford::h(9));
    EXPECT_FALSE(t.columns);
    EXPECT_EQ(t.balance, 0u);
    const std::vector<uint64_t> occ = t.occ;
    t.recompute_occ();
    EXPECT_EQ(occ, t.occ);
    // In Columns mode row operations never leave the column layout.
    Tableau pinned = Tableau::identity(4);
    pinned.mode = LayoutMode::Columns;
    pinned.switch_to_columns();
    for (int i = 0; i < 100; ++i) stabilizer::tableau::apply_gate(pinned, Clifford::cx(i % 4, (i + 2) % 4));
    EXPECT_TRUE(pinned.columns);
}

TEST(StabilizerTableau, ColumnRowOperationsKeepTheXCache) {
    Tableau t = Tableau::identity(70);
    std::mt19937_64 rng(9);
    for (int i = 0; i < 500; ++i) stabilizer::tableau::apply_gate(t, random_clifford(rng, 70));
    t.mode = LayoutMode::Columns;
    t.switch_to_columns();
    // Caches the x words of rows 64 to 127. cache_row slices row r % 64 out of it.
    t.load_x_cache(1);  // rows 64..127
    auto cache_row = [&](uint64_t r) {
        return std::vector<uint64_t>(t.x_cache.begin() + (r % 64) * t.words, t.x_cache.begin() + (r % 64 + 1) * t.words);
    };
    // A swap inside the block, a multiply that only reads a cached row and one that writes a
    // cached row. The cache must follow each change, and a fresh load must match it.
    t.swap_rows(70, 100);      // both in the cached block
    t.multiply_rows(5, 80, 0);  // target outside it
    t.multiply_rows(90, 5, 0);
    for (uint64_t r : {70, 80, 90, 100}) EXPECT_EQ(cache_row(r), t.row(r).x) << r;
    const std::vector<uint64_t> cache = t.x_cache;
    t.load_x_cache(1);
    EXPECT_EQ(cache, t.x_cache);
}

TEST(StabilizerTableau, MeasurementEdgeCases) {
    Tableau t = Tableau::identity(3);
    int draws = 0;
    auto draw = [&] { ++draws; return true; };
    // |000> measures 0 on every qubit with no draw.
    for (uint64_t q = 0; q < 3; ++q) EXPECT_FALSE(t.measure_with(q, draw));
    EXPECT_EQ(draws, 0);
    stabilizer::tableau::apply_gate(t, Clifford::x(2));
    EXPECT_TRUE(t.measure_with(2, draw));
    stabilizer::tableau::apply_gate(t, Clifford::h(0));
    stabilizer::tableau::apply_gate(t, Clifford::cx(0, 1));
    // After H and CX the pair is entangled, so only the first measurement draws. Later ones on
    // either qubit repeat its result.
    const bool first = t.measure_with(0, draw);
    EXPECT_EQ(draws, 1);
    EXPECT_EQ(t.measure_with(1, draw), first);
    EXPECT_EQ(t.measure_with(0, draw), first);
    EXPECT_EQ(draws, 1);
    // Row form: r = 0 returns the conjugated sign, r = 1 its opposite.
    for (bool r : {false, true}) {
        Tableau u = Tableau::identity(1);
        stabilizer::tableau::apply_gate(u, Clifford::h(0));
        stabilizer::tableau::apply_gate(u, Clifford::x(0));  // the Z pull-back becomes -X
        // The pull-back of Z is -X, so the row form returns the opposite of the draw r.
        EXPECT_EQ(u.measure_with(0, [&] { return r; }), !r) << r;
    }
}

TEST(StabilizerTableau, PullBack) {
    Tableau t = Tableau::identity(3);
    const std::pair<uint64_t, char> y1[] = {{1, 'Y'}}, x1[] = {{1, 'X'}}, bad[] = {{0, 'x'}};
    // The empty product is +I, with no sign and no bits set.
    auto p = t.pull_back({});
    EXPECT_FALSE(p.sign);
    EXPECT_EQ(p.x[0] | p.z[0], 0u);
    p = t.pull_back(y1);
    EXPECT_FALSE(p.sign);
    // Y on qubit 1 sets bit 1 of both x and z, so each word reads 2.
    EXPECT_EQ(p.x[0], 2u);
    EXPECT_EQ(p.z[0], 2u);
    stabilizer::tableau::apply_gate(t, Clifford::s(1));
    // After S on qubit 1, the pull-back of X_1 is S† X S = -Y, so the sign is set and both bits
    // stay at 2.
    p = t.pull_back(x1);
    EXPECT_TRUE(p.sign);
    EXPECT_EQ(p.x[0], 2u);
    EXPECT_EQ(p.z[0], 2u);
    // Letters are case-sensitive, so a lowercase x raises an internal error.
    EXPECT_EQ(matrix_helpers::internal_error_of([&] { (void)t.pull_back(bad); }), "not a Pauli: x");
    // Same answer in the column layout, with no change of counter or layout.
    t.mode = LayoutMode::Columns;
    t.switch_to_columns();
    // A balance of 3 is set so any change of the counter by pull_back would show.
    t.balance = 3;
    const auto q = t.pull_back(x1);
    EXPECT_TRUE(q.sign);
    EXPECT_EQ(q.x, p.x);
    EXPECT_EQ(t.balance, 3u);
    EXPECT_TRUE(t.columns);
}

TEST(StabilizerBits, TileTransposeAndWordPaths) {
    std::mt19937_64 rng(3);
    uint64_t tile[64], copy[64];
    for (auto& w : tile) w = rng();
    std::copy(tile, tile + 64, copy);
    stabilizer::bits::transpose64(tile);
    // After the transpose, bit j of word i must equal bit i of the original word j.
    for (int i = 0; i < 64; ++i)
        for (int j = 0; j < 64; ++j) ASSERT_EQ((tile[i] >> j) & 1, (copy[j] >> i) & 1) << i << "," << j;
    // The wide path against the scalar reference, over lengths with and without a tail.
    for (std::size_t len : {1, 3, 4, 7, 9, 32}) {
        std::vector<uint64_t> a(len), b(len), ref(len);
        for (std::size_t i = 0; i < len; ++i) a[i] = rng(), b[i] = rng(), ref[i] = a[i] ^ b[i];
        stabilizer::bits::xor_into(a.data(), b.data(), len);
        EXPECT_EQ(a, ref) << len;
    }
}

}  // namespace
