// Small dense references for the MPS tests: random complex matrices and unitaries, a chain
// contracted back to its state vector, and a dense vector with blocks applied in site order.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "mps/state.hpp"

namespace mps_helpers {

using mps::state::Complex;

inline std::vector<Complex> random_matrix(std::mt19937_64& rng, uint64_t rows, uint64_t cols) {
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<Complex> a(rows * cols);
    for (Complex& z : a) z = Complex{normal(rng), normal(rng)};
    return a;
}

// A Haar-like random unitary of side dim (Gram-Schmidt on a random complex matrix).
inline std::vector<Complex> random_unitary(std::mt19937_64& rng, uint64_t dim) {
    using C = std::complex<double>;
    std::vector<Complex> a = random_matrix(rng, dim, dim);
    std::vector<C> m(dim * dim);
    for (uint64_t i = 0; i < dim * dim; ++i) m[i] = C(a[i].re, a[i].im);
    for (uint64_t c = 0; c < dim; ++c) {
        for (uint64_t p = 0; p < c; ++p) {
            C dot = 0;
            for (uint64_t r = 0; r < dim; ++r) dot += std::conj(m[r * dim + p]) * m[r * dim + c];
            for (uint64_t r = 0; r < dim; ++r) m[r * dim + c] -= dot * m[r * dim + p];
        }
        double norm = 0;
        for (uint64_t r = 0; r < dim; ++r) norm += std::norm(m[r * dim + c]);
        for (uint64_t r = 0; r < dim; ++r) m[r * dim + c] /= std::sqrt(norm);
    }
    std::vector<Complex> out(dim * dim);
    for (uint64_t i = 0; i < dim * dim; ++i) out[i] = Complex{m[i].real(), m[i].imag()};
    return out;
}

// The state vector of the chain, indexed by site bits with site 0 the most significant.
inline std::vector<std::complex<double>> dense(const mps::state::Mps& state) {
    mps::state::BlockTensor t = mps::state::contract(state.sites, state.sites.size());
    std::vector<std::complex<double>> out(t.data.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {t.data[i].re, t.data[i].im};
    return out;
}

// Applies a row-major block matrix (site order) on sites first .. first + width - 1 of an
// n-site dense vector whose index has site 0 as its most significant bit.
inline void apply_dense(std::vector<std::complex<double>>& psi, uint64_t n, uint64_t first,
                        uint64_t width, std::span<const Complex> m) {
    const uint64_t dim = uint64_t{1} << width;
    const uint64_t shift = n - first - width;  // bit position of the block's lowest site
    const uint64_t mask = (dim - 1) << shift;
    std::vector<std::complex<double>> out(psi.size());
    for (uint64_t i = 0; i < psi.size(); ++i) {
        const uint64_t col = (i & mask) >> shift;
        for (uint64_t row = 0; row < dim; ++row) {
            const Complex e = m[row * dim + col];
            out[(i & ~mask) | (row << shift)] += std::complex<double>(e.re, e.im) * psi[i];
        }
    }
    psi = std::move(out);
}

inline double distance(const std::vector<std::complex<double>>& a,
                       const std::vector<std::complex<double>>& b) {
    double d = 0;
    for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
    return a.size() == b.size() ? d : INFINITY;
}

// |<a|b>| for unit vectors: 1 when they agree up to a global phase.
inline double overlap(const std::vector<std::complex<double>>& a,
                      const std::vector<std::complex<double>>& b) {
    std::complex<double> s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += std::conj(a[i]) * b[i];
    return std::abs(s);
}

}  // namespace mps_helpers
