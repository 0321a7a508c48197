/*
 * Tests the dense complex matrix type: building it from flat entry lists, identity and diagonal
 * matrices, controlled and embedded lifts, the product, the adjoint, the distance and closeness
 * measures, the unitarity check and the debug text. Most checks compare bit patterns through
 * same_bits and identical, so the tests fix the exact rounding, the signs of zeros and the NaN
 * handling, not just the values. Failures are read back as the text of the internal error through
 * internal_error_of. Random inputs come from seeded generators, so every run builds the same
 * matrices.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "error.hpp"
#include "matrix_helpers.hpp"
#include "matrix.hpp"

namespace {

using matrix::Complex;
using matrix::Matrix;
using matrix_helpers::identical;
using matrix_helpers::internal_error_of;
using matrix_helpers::same_bits;

// These non-finite values probe how mul, distance, all_close, is_unitary and debug treat entries
// that poison arithmetic or break comparisons.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Each value becomes a complex number with a zero imaginary part, in the order given, so the list
// length must still be 4^k for from_entries to accept it.
Matrix real_matrix(std::initializer_list<double> values) {
    std::vector<Complex> entries;
    for (double v : values) entries.push_back({v, 0.0});
    return Matrix::from_entries(entries);
}

// The side is 2^qubits, so qubits 0 gives a 1x1 matrix. Every real and imaginary part is an
// independent standard normal draw, so a seeded rng always yields the same matrix.
Matrix random_matrix(std::mt19937_64& rng, unsigned qubits) {
    std::normal_distribution<double> normal;
    uint64_t side = uint64_t{1} << qubits;
    std::vector<Complex> entries(side * side);
    for (auto& e : entries) e = {normal(rng), normal(rng)};
    return Matrix::from_entries(entries);
}

// The plain textbook product, for comparison.
Matrix naive_product(const Matrix& a, const Matrix& b) {
    // The result starts as an all-zero matrix of the same size. Each term is rounded on its own
    // and added in increasing j, and MulMatches compares bitwise, so mul must sum the same terms
    // in the same order.
    Matrix out = Matrix::from_entries(std::vector<Complex>(a.entries.size()));
    for (uint64_t i = 0; i < a.dim; ++i)
        for (uint64_t j = 0; j < a.dim; ++j)
            for (uint64_t k = 0; k < a.dim; ++k) out.at(i, k) = out.at(i, k) + a.at(i, j) * b.at(j, k);
    return out;
}

// Only lengths 4^k are accepted, giving side 2^k. The refused lengths cover empty (0), powers of
// two that are not squares (2, 8), non-squares (3) and squares of sides that are not powers of two
// (9, 36, 100).
TEST(Matrix, FromEntriesAcceptsOnlySquaresOfPowersOfTwo) {
    struct Case {
        std::size_t length;
        uint64_t side;  // 0: refused
    };
    const Case cases[] = {{0, 0}, {1, 1}, {2, 0},  {3, 0},  {4, 2},  {8, 0},
                          {9, 0}, {16, 4}, {36, 0}, {64, 8}, {1024, 32}, {100, 0}};
    for (const Case& c : cases) {
        std::vector<Complex> entries(c.length, Complex{1.0, 0.0});
        if (c.side == 0) {
            EXPECT_EQ(internal_error_of([&] { Matrix::from_entries(entries); }),
                      "not a 2^k x 2^k matrix")
                << "length " << c.length;
        } else {
            Matrix m = Matrix::from_entries(entries);
            EXPECT_EQ(m.dim, c.side) << "length " << c.length;
            // The qubit count is log2 of the side; for example, side 32 has five trailing zero
            // bits, so five qubits.
            EXPECT_EQ(m.num_qubits(), static_cast<unsigned>(std::countr_zero(c.side)));
        }
    }
}

TEST(Matrix, IdentityDiagonalAndDiagonalEntries) {
    Matrix id = Matrix::identity(2);
    ASSERT_EQ(id.dim, 4u);
    for (uint64_t r = 0; r < 4; ++r)
        for (uint64_t c = 0; c < 4; ++c)
            EXPECT_TRUE(same_bits(id.at(r, c), r == c ? Complex{1, 0} : Complex{0, 0}));
    // identity(0) is the 1x1 matrix of no qubits, not an empty one.
    EXPECT_EQ(Matrix::identity(0).dim, 1u);

    std::vector<Complex> values = {{1, 2}, {-0.0, 3}, {4, -5}};
    Matrix d = Matrix::diagonal(values);  // the side need not be a power of two
    EXPECT_EQ(d.dim, 3u);
    EXPECT_TRUE(same_bits(d.at(0, 1), Complex{0, 0}));
    auto back = d.diagonal_entries();
    ASSERT_EQ(back.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_TRUE(same_bits(back[k], values[k]));

    // An empty diagonal is refused as a failed assertion, not as a zero-sized matrix.
    EXPECT_EQ(internal_error_of([] { Matrix::diagonal({}); }),
              "assertion failed: !values.empty()");
}

// A side whose entry count cannot exist is reported as an allocation failure. identity(40) would
// need 2^80 entries, controlled(63, 0) on one qubit would give 64 qubits, and embedding onto a
// 70-qubit region would overflow.
TEST(Matrix, ImpossibleSidesAreRefusedAsAllocationFailures) {
    EXPECT_THROW(Matrix::identity(40), std::bad_alloc);
    EXPECT_THROW(Matrix::identity(64), std::bad_alloc);
    EXPECT_THROW(Matrix::identity(1000), std::bad_alloc);
    EXPECT_THROW(Matrix::identity(1).controlled(63, 0), std::bad_alloc);
    EXPECT_THROW(Matrix::identity(1).controlled(4000000000u, 0), std::bad_alloc);
    std::vector<uint64_t> region(70);
    for (uint64_t i = 0; i < region.size(); ++i) region[i] = i;
    const uint64_t q[] = {0};
    EXPECT_THROW(Matrix::identity(1).embed(q, region), std::bad_alloc);
}

TEST(Matrix, ControlledPlacesControlsOnTheLowBits) {
    Matrix x = real_matrix({0, 1, 1, 0});
    struct Case {
        unsigned controls;
        uint64_t state;
        Matrix expected;
    };
    // With one control, state 1 applies x on bit 1 where bit 0 is 1, swapping indices 1 and 3.
    // State 0 swaps indices 0 and 2 instead. With no controls, state 0 returns x itself and state
    // 1 gives the identity.
    const Case cases[] = {
        {1, 1, real_matrix({1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0})},
        {1, 0, real_matrix({0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1})},
        {2, 4, Matrix::identity(3)},  // a required bit beyond the controls matches nothing
        {0, 0, x},
        {0, 1, Matrix::identity(1)},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(identical(x.controlled(c.controls, c.state), c.expected))
            << c.controls << " controls, state " << c.state;

    // Two controls with state 0b10 on a general matrix: the block sits where bit 0 is 0 and
    // bit 1 is 1, everything else is the identity.
    std::mt19937_64 rng(11);
    Matrix m = random_matrix(rng, 1);
    Matrix big = m.controlled(2, 2);
    for (uint64_t r = 0; r < 8; ++r)
        for (uint64_t c = 0; c < 8; ++c) {
            // For example, r=6 and c=2 both have low bits 0b10, so the expected entry is m.at(1,
            // 0), taken from the high bits.
            Complex expected = (r & 3) == 2 && (c & 3) == 2 ? m.at(r >> 2, c >> 2)
                               : r == c                      ? Complex{1, 0}
                                                             : Complex{0, 0};
            EXPECT_TRUE(same_bits(big.at(r, c), expected)) << r << "," << c;
        }
}

TEST(Matrix, MulMatchesTheTextbookProductOnRandomInputs) {
    const uint64_t seed = 20261212;
    std::mt19937_64 rng(seed);
    for (unsigned qubits = 0; qubits <= 3; ++qubits) {
        Matrix a = random_matrix(rng, qubits), b = random_matrix(rng, qubits);
        // Sides 1 through 8 are checked bitwise against the textbook product.
        EXPECT_TRUE(identical(a.mul(b), naive_product(a, b))) << "seed " << seed;
    }
}

TEST(Matrix, MulRoundsEveryProductOnItsOwn) {
    // a.re*b.re - a.im*b.im with both products equal: exactly 0 when each product is rounded,
    // the product's rounding error (2^-60) when contracted into a fused multiply-add.
    double x = 1.0 + 0x1.0p-30;
    Matrix a = Matrix::from_entries({{x, x}});
    Matrix p = a.mul(a);
    // The entry x+ix squared gives a real part of x*x - x*x, exactly 0, and an imaginary part of
    // 2(x*x).
    EXPECT_TRUE(same_bits(p.entries[0], Complex{0.0, 2.0 * (x * x)}));
    EXPECT_NE(std::fma(x, x, -(x * x)), 0.0);  // the case does tell the two apart
}

TEST(Matrix, MulSkipsExactlyZeroLeftEntriesButNotNaN) {
    // The right-hand infinities would poison any row that really multiplied them.
    Matrix rhs = Matrix::from_entries({{INF, 0}, {INF, 0}, {1, 0}, {2, 0}});
    struct Case {
        Complex left;           // left entry (0, 0); the row is [left, 1]
        bool row_is_nan;
        Complex expected_first;  // result (0, 0) when not NaN
    };
    // Each case expects the left entry to be skipped when its squared magnitude is zero. The
    // squares of 1e-200 and 1e-170 fall below the smallest subnormal, so those entries are skipped
    // like ±0. A NaN square is NaN, so that row does multiply the infinities.
    const Case cases[] = {
        {{0.0, 0.0}, false, {1, 0}},
        {{-0.0, 0.0}, false, {1, 0}},
        {{1e-200, 0.0}, false, {1, 0}},   // its square underflows to zero
        {{0.0, -1e-170}, false, {1, 0}},
        {{NaN, 0.0}, true, {}},
    };
    for (const Case& c : cases) {
        // Read row by row, rhs is [[INF, INF], [1, 2]] and left is [[c.left, 1], [0, 1]]. When
        // c.left is skipped, row 0 is just 1·[1, 2].
        Matrix left = Matrix::from_entries({c.left, {1, 0}, {0, 0}, {1, 0}});
        Matrix p = left.mul(rhs);
        if (c.row_is_nan) {
            for (int k = 0; k < 2; ++k)
                EXPECT_TRUE(std::isnan(p.at(0, k).re)) << "column " << k;
        } else {
            EXPECT_TRUE(same_bits(p.at(0, 0), c.expected_first)) << c.left.re << "," << c.left.im;
            EXPECT_TRUE(same_bits(p.at(0, 1), Complex{2, 0}));
        }
        // Row 1 starts with an exact zero, so in every case it yields 1 without meeting an
        // infinity.
        EXPECT_TRUE(same_bits(p.at(1, 0), Complex{1, 0}));
    }
}

// A size mismatch is reported as an equality assertion showing both sides, 2 and 4.
TEST(Matrix, MulOfUnequalSidesIsAnEqualityAssertion) {
    EXPECT_EQ(internal_error_of([] { Matrix::identity(1).mul(Matrix::identity(2)); }),
              "assertion `left == right` failed\n  left: 2\n right: 4");
}

TEST(Matrix, EmbedLiftsOntoTheRegion) {
    std::mt19937_64 rng(5);
    Matrix m = random_matrix(rng, 1);
    const uint64_t q5[] = {5};
    const uint64_t region35[] = {3, 5};
    Matrix lifted = m.embed(q5, region35);
    // Acts on bit 1 (qubit 5), identity on bit 0 (qubit 3).
    for (uint64_t r = 0; r < 4; ++r)
        for (uint64_t c = 0; c < 4; ++c) {
            // For example, lifted(2, 0) has equal low bits, so it takes m.at(1, 0).
            Complex expected = (r & 1) == (c & 1) ? m.at(r >> 1, c >> 1) : Complex{0, 0};
            EXPECT_TRUE(same_bits(lifted.at(r, c), expected)) << r << "," << c;
        }

    // Listing the gate's qubits the other way round is the same operator once the matrix is
    // conjugated by SWAP.
    Matrix two = random_matrix(rng, 2);
    Matrix swap = real_matrix({1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1});
    const uint64_t ab[] = {7, 2}, ba[] = {2, 7}, region[] = {2, 9, 7};
    // A tolerance of 0 demands exact agreement. Qubit 9 in the region is untouched, and on it both
    // sides act as the identity.
    EXPECT_TRUE(two.embed(ab, region).all_close(swap.mul(two).mul(swap).embed(ba, region), 0.0));

    // Embedding respects products.
    Matrix other = random_matrix(rng, 2);
    EXPECT_TRUE(two.embed(ab, region).mul(other.embed(ab, region))
                    .all_close(two.mul(other).embed(ab, region), 1e-12));

    // No qubits: the single entry times the identity.
    Matrix scalar = Matrix::from_entries({{0.5, -2}});
    Matrix expected = Matrix::diagonal({{0.5, -2}, {0.5, -2}, {0.5, -2}, {0.5, -2}});
    // The 1x1 matrix embedded on two qubits becomes a 4x4 diagonal that repeats its one entry, bit
    // for bit.
    EXPECT_TRUE(identical(scalar.embed({}, region35), expected));
}

TEST(Matrix, EmbedErrors) {
    Matrix m = Matrix::identity(1);
    const uint64_t q1[] = {1}, q12[] = {1, 2}, region[] = {3, 5};
    EXPECT_EQ(internal_error_of([&] { m.embed(q1, region); }), "qubit missing from embedding");
    EXPECT_EQ(internal_error_of([&] { m.embed(q1, {}); }), "qubit missing from embedding");
    // Two listed qubits need a side of 4, but the matrix has side 2.
    EXPECT_EQ(internal_error_of([&] { m.embed(q12, region); }),
              "assertion `left == right` failed: gate matrix does not match its qubits\n"
              "  left: 4\n right: 2");
}

TEST(Matrix, AdjointConjugatesByFlippingTheSignBit) {
    Matrix a = Matrix::identity(1).adjoint();
    // The imaginary part is negated even when it is zero, so +0 becomes -0.0. This is visible to
    // same_bits and in the debug text as "+-0.0000i".
    EXPECT_TRUE(same_bits(a.at(0, 0), Complex{1, -0.0}));
    EXPECT_TRUE(same_bits(a.at(0, 1), Complex{0, -0.0}));
    EXPECT_EQ(a.debug(), "Matrix 2x2 [\n  1.0000+-0.0000i, 0.0000+-0.0000i\n"
                         "  0.0000+-0.0000i, 1.0000+-0.0000i\n]");

    Matrix m = Matrix::from_entries({{1, 2}, {3, 4}, {5, -6}, {7, 8}});
    // The adjoint transposes and conjugates: the off-diagonal entries trade places, each with its
    // imaginary sign flipped.
    Matrix expected = Matrix::from_entries({{1, -2}, {5, 6}, {3, -4}, {7, -8}});
    EXPECT_TRUE(identical(m.adjoint(), expected));
}

TEST(Matrix, DistanceIgnoresNaNAndComparesTheCommonPrefix) {
    Matrix a = Matrix::from_entries({{1, 0}, {0, 0}, {0, 0}, {1, 0}});
    Matrix b = Matrix::from_entries({{1, 0}, {3, 4}, {0, 0}, {1, 0}});
    // The distance is the largest modulus of an entry difference: 3+4i gives 5.
    EXPECT_EQ(a.distance(b), 5.0);
    EXPECT_EQ(a.distance(a), 0.0);

    Matrix nan = Matrix::from_entries({{NaN, 0}, {0, 0}, {0, 0}, {1, 0}});
    EXPECT_EQ(a.distance(nan), 0.0);  // the NaN term never becomes the largest

    // Sides 2 and 4: only the first four entries of the 4x4 take part.
    Matrix wide = Matrix::identity(2);
    // The entries of a are 1,0,0,1, and the first four of identity(2) are 1,0,0,0. They differ by
    // 1 in the fourth.
    EXPECT_EQ(a.distance(wide), 1.0);  // (0,0)..(0,3) of identity(2) against a's four entries

    Matrix empty;
    // A default matrix has no entries, so there are no terms and the distance is 0.
    EXPECT_EQ(empty.distance(empty), 0.0);
}

TEST(Matrix, AllCloseCountsNaNAsADifference) {
    Matrix a = Matrix::identity(1);
    Matrix near = Matrix::from_entries({{1 + 1e-10, 0}, {0, 0}, {0, 0}, {1, 0}});
    Matrix nan = Matrix::from_entries({{NaN, 0}, {0, 0}, {0, 0}, {1, 0}});
    EXPECT_TRUE(a.all_close(near, 1e-8));
    // A difference of 1e-10 lies within 1e-8 but not within 1e-12.
    EXPECT_FALSE(a.all_close(near, 1e-12));
    EXPECT_FALSE(a.all_close(nan, 1e-8));
    // NaN is never close, not even to itself, and matrices of different sides are never close.
    EXPECT_FALSE(nan.all_close(nan, 1e-8));
    EXPECT_FALSE(a.all_close(Matrix::identity(2), 1e-8));
}

// A unitary from the Gram-Schmidt process on a random matrix: unitary to a few roundings.
Matrix random_unitary(std::mt19937_64& rng, unsigned qubits) {
    // Rows are made orthonormal in order. Each row loses its projection onto every earlier row,
    // then is scaled to unit norm. With 0 qubits, the single entry is scaled to modulus 1.
    Matrix m = random_matrix(rng, qubits);
    for (uint64_t r = 0; r < m.dim; ++r) {
        for (uint64_t p = 0; p < r; ++p) {
            Complex dot{};
            for (uint64_t c = 0; c < m.dim; ++c) dot = dot + conj(m.at(p, c)) * m.at(r, c);
            for (uint64_t c = 0; c < m.dim; ++c) m.at(r, c) = m.at(r, c) - dot * m.at(p, c);
        }
        double norm = 0.0;
        for (uint64_t c = 0; c < m.dim; ++c) norm += norm_sqr(m.at(r, c));
        for (uint64_t c = 0; c < m.dim; ++c) m.at(r, c) = scale(m.at(r, c), 1.0 / std::sqrt(norm));
    }
    return m;
}

// is_unitary works a band of the product at a time; it must decide exactly as the whole product
// compared with the identity does, at the tolerance the largest deviation sits on and just below.
TEST(Matrix, IsUnitaryDecidesAsTheProductWithTheAdjoint) {
    const uint64_t seed = 20260417;
    std::mt19937_64 rng(seed);
    std::vector<Matrix> matrices;
    for (unsigned k = 0; k <= 6; ++k) {
        matrices.push_back(random_unitary(rng, k));
        matrices.push_back(random_matrix(rng, k));
        // The 1x1 case has no two rows to swap.
        if (k == 0) continue;
        Matrix swapped = Matrix::identity(k);  // sparse rows: their zero entries are skipped
        swapped.at(0, 0) = swapped.at(1, 1) = Complex{};
        swapped.at(0, 1) = swapped.at(1, 0) = Complex{0.0, 1.0};
        matrices.push_back(swapped);
    }
    Matrix tiny = Matrix::identity(3);  // entries whose squares underflow count as zero
    tiny.at(1, 5) = {1e-200, -1e-200};
    matrices.push_back(tiny);
    for (double odd : {NaN, INF}) {
        Matrix spoiled = random_unitary(rng, 4);
        spoiled.at(9, 3) = {odd, 0.0};
        matrices.push_back(spoiled);
    }
    for (const Matrix& m : matrices) {
        const Matrix product = m.mul(m.adjoint());
        const Matrix identity = Matrix::identity(m.num_qubits());
        const double largest = product.distance(identity);
        // largest is where all_close should flip, and the value one step below sits just past it.
        // 0.0 makes only an exact identity pass. Whatever all_close decides at each of these,
        // is_unitary must decide the same.
        for (double tol : {largest, std::nextafter(largest, 0.0), 1e-8, 0.0})
            EXPECT_EQ(m.is_unitary(tol), product.all_close(identity, tol))
                << "seed " << seed << ", tolerance " << tol << "\n" << m.debug();
    }
}

TEST(Matrix, DebugTextOfEntries) {
    struct Case {
        Complex entry;
        const char* text;
    };
    const Case cases[] = {
        {{1, 0}, "1.0000+0.0000i"},
        {{1, -0.0}, "1.0000+-0.0000i"},
        {{-0.0, 0}, "-0.0000+0.0000i"},
        {{-1.5, 2}, "-1.5000+2.0000i"},
        {{0.7071067811865476, -0.7071067811865475}, "0.7071-0.7071i"},
        {{0.00005, 0.00015}, "0.0001+0.0001i"},  // exact binary values: just above, just below
        {{0.99995, 123456.78915}, "1.0000+123456.7891i"},
        {{NaN, -INF}, "NaN-infi"},
        {{-INF, INF}, "-inf+infi"},
    };
    for (const Case& c : cases) {
        Matrix m = Matrix::from_entries({c.entry});
        // Parts print with four decimals. The '+' before the imaginary part appears unless that
        // part compares below zero: -0.0 gets "+-0.0000i", while -inf gets "-infi".
        EXPECT_EQ(m.debug(), std::string("Matrix 1x1 [\n  ") + c.text + "\n]");
    }
    EXPECT_EQ(Matrix::identity(1).debug(),
              "Matrix 2x2 [\n  1.0000+0.0000i, 0.0000+0.0000i\n  0.0000+0.0000i, 1.0000+0.0000i\n]");
}

}  // namespace
