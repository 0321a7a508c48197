/*
 * Checks reference::apply, which rewrites a state vector in place by applying a gate matrix on a
 * list of qubits. It is compared against a dense product made by embedding the gate over all
 * qubits. Two further cases pin the bit order, where bit j of the matrix index is the j-th listed
 * qubit, and the sign of zero sums. Gates and states come from a fixed-seed mt19937_64 with normal
 * entries, so failures reproduce.
 */
#include <gtest/gtest.h>

#include <random>

#include "reference.hpp"

namespace {

using matrix::Complex;
using matrix::Matrix;

// Builds a 2^qubits square matrix whose real and imaginary parts are independent standard normals.
// It is not unitary, which the comparison does not need. qubits = 0 gives a 1x1 matrix.
Matrix random_matrix(std::mt19937_64& rng, unsigned qubits) {
    std::normal_distribution<double> normal;
    const uint64_t dim = uint64_t{1} << qubits;
    std::vector<Complex> entries(dim * dim);
    for (auto& e : entries) e = Complex{normal(rng), normal(rng)};
    return Matrix::from_entries(std::move(entries));
}

// The gate lifted onto every qubit of the state, applied as one dense product.
std::vector<Complex> dense_apply(const std::vector<Complex>& state, const Matrix& gate,
                                 const std::vector<uint64_t>& qubits, unsigned num_qubits) {
    // Listing every qubit makes embed return a 2^n by 2^n matrix over the whole state. That matrix
    // is then applied as a plain matrix-vector product, which is small enough for 4 qubits.
    std::vector<uint64_t> all(num_qubits);
    for (unsigned q = 0; q < num_qubits; ++q) all[q] = q;
    const Matrix full = gate.embed(qubits, all);
    std::vector<Complex> out(state.size());
    for (uint64_t r = 0; r < full.dim; ++r)
        for (uint64_t c = 0; c < full.dim; ++c) out[r] = out[r] + full.at(r, c) * state[c];
    return out;
}

TEST(Reference, MatchesTheDenseProductOnEveryQubitLayout) {
    const uint64_t seed = 20261212;
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    // The layouts cover an empty gate (a 1x1 scalar), single qubits at both ends, reversed and
    // unsorted pairs, and all four qubits permuted.
    const std::vector<std::vector<uint64_t>> layouts = {
        {}, {0}, {3}, {1, 0}, {0, 3}, {3, 1}, {2, 0, 1}, {1, 3, 2, 0},
    };
    const unsigned num_qubits = 4;
    for (const auto& qubits : layouts) {
        const Matrix gate = random_matrix(rng, static_cast<unsigned>(qubits.size()));
        std::vector<Complex> state(uint64_t{1} << num_qubits);
        for (auto& a : state) a = Complex{normal(rng), normal(rng)};
        // The expected vector is computed first because apply overwrites state in place.
        const std::vector<Complex> expected = dense_apply(state, gate, qubits, num_qubits);
        reference::apply(state, gate, qubits);
        for (size_t i = 0; i < state.size(); ++i) {
            EXPECT_NEAR(state[i].re, expected[i].re, 1e-12) << "seed " << seed << " index " << i;
            EXPECT_NEAR(state[i].im, expected[i].im, 1e-12) << "seed " << seed << " index " << i;
        }
    }
}

TEST(Reference, BitJOfTheMatrixBelongsToQubitJ) {
    // CX on [control 2, target 0] of |100> (qubit 2 set) gives |101>.
    Matrix cx = Matrix::identity(2);
    // These entries swap matrix indices 1 and 3. Those indices both have bit 0 set and differ only
    // in bit 1, so the first listed qubit is the control. Trace: state index 4 has only qubit 2
    // set, giving matrix index 1. That maps to 3, which sets qubit 0 and gives state index 5.
    cx.at(1, 1) = cx.at(3, 3) = Complex{};
    cx.at(1, 3) = cx.at(3, 1) = Complex{1, 0};
    std::vector<Complex> state(8);
    state[4] = Complex{1, 0};
    const std::vector<uint64_t> qubits = {2, 0};
    reference::apply(state, cx, qubits);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(state[i], (Complex{i == 5 ? 1.0 : 0.0, 0})) << i;
}

TEST(Reference, SumsStartFromPositiveZero) {
    // Every sum starts from +0, so a row whose product has real part -0 still ends at +0.
    const Matrix minus_zero = Matrix::from_entries({Complex{-0.0, 0.0}});
    std::vector<Complex> state = {Complex{1, 0}, Complex{2, 0}};
    reference::apply(state, minus_zero, std::vector<uint64_t>{});
    for (const Complex& a : state) {
        EXPECT_FALSE(std::signbit(a.re));
        EXPECT_FALSE(std::signbit(a.im));
    }
}

}  // namespace
