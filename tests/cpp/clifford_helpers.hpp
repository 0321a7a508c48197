// Dense matrices of tableau Cliffords, and comparison up to a global phase: the checks that the
// Clifford lowering and the near-Clifford decomposition share.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "circuit.hpp"
#include "matrix.hpp"
#include "stabilizer/clifford.hpp"

namespace clifford_helpers {

inline matrix::Matrix clifford_matrix(stabilizer::Clifford::Kind kind) {
    using circuit::Gate;
    using circuit::GateKind;
    using Kind = stabilizer::Clifford::Kind;
    switch (kind) {
        case Kind::H: return Gate::simple(GateKind::H).matrix();
        case Kind::S: return Gate::simple(GateKind::S).matrix();
        case Kind::Sdg: return Gate::simple(GateKind::Sdg).matrix();
        case Kind::X: return Gate::simple(GateKind::X).matrix();
        case Kind::Y: return Gate::simple(GateKind::Y).matrix();
        case Kind::Z: return Gate::simple(GateKind::Z).matrix();
        case Kind::CX: return Gate::simple(GateKind::CX).matrix();
        case Kind::CZ: return Gate::simple(GateKind::CZ).matrix();
        case Kind::Swap: return Gate::simple(GateKind::SWAP).matrix();
    }
    return {};
}

// The matrix of one Clifford on the qubits `region` (bit j of an index for region[j]).
inline matrix::Matrix embedded(const stabilizer::Clifford& c, const std::vector<uint64_t>& region) {
    std::vector<uint64_t> qubits{c.a};
    if (c.two_qubit()) qubits.push_back(c.b);
    return clifford_matrix(c.kind).embed(qubits, region);
}

// got = phase * want for one unit phase, entry by entry within `tol`.
inline ::testing::AssertionResult equal_up_to_phase(const matrix::Matrix& got,
                                                    const matrix::Matrix& want, double tol) {
    using matrix::Complex;
    std::size_t pivot = 0;
    for (std::size_t i = 0; i < want.entries.size(); ++i)
        if (matrix::norm_sqr(want.entries[i]) > matrix::norm_sqr(want.entries[pivot])) pivot = i;
    const Complex w = want.entries[pivot], g = got.entries[pivot];
    const double n = matrix::norm_sqr(w);
    const Complex phase{(g.re * w.re + g.im * w.im) / n, (g.im * w.re - g.re * w.im) / n};
    if (!(std::fabs(matrix::norm_sqr(phase) - 1.0) <= 1e-9))
        return ::testing::AssertionFailure() << "no unit phase\n" << got.debug() << "\n" << want.debug();
    for (std::size_t i = 0; i < want.entries.size(); ++i) {
        const Complex d = got.entries[i] - phase * want.entries[i];
        if (!(std::sqrt(matrix::norm_sqr(d)) <= tol))
            return ::testing::AssertionFailure() << "entry " << i << "\n" << got.debug() << "\n" << want.debug();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace clifford_helpers
