// Shared helpers of the statevector driver tests: random gates and a plain scalar model that
// applies one fusion::Op to a vector of amplitudes in logical order.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "circuit.hpp"
#include "statevector/fusion.hpp"
#include "matrix.hpp"

namespace op_reference {

using matrix::Complex;

// Applies `op` to `amps` (2^n amplitudes, bit q of an index = qubit q).
inline void apply(std::vector<Complex>& amps, const fusion::Op& op) {
    const std::size_t k = op.targets.size();
    const uint64_t dim = uint64_t{1} << k;
    uint64_t target_mask = 0;
    for (uint64_t t : op.targets) target_mask |= uint64_t{1} << t;
    std::vector<Complex> in(dim), out(dim);
    for (uint64_t base = 0; base < amps.size(); ++base) {
        if (base & target_mask) continue;
        bool active = true;
        for (const fusion::Control& c : op.controls)
            active &= (((base >> c.first) & 1) != 0) == c.second;
        if (!active) continue;
        auto index = [&](uint64_t j) {
            uint64_t i = base;
            for (std::size_t b = 0; b < k; ++b)
                if ((j >> b) & 1) i |= uint64_t{1} << op.targets[b];
            return i;
        };
        for (uint64_t j = 0; j < dim; ++j) in[j] = amps[index(j)];
        for (uint64_t r = 0; r < dim; ++r) {
            Complex acc{};
            for (uint64_t c = 0; c < dim; ++c) acc = acc + op.matrix.at(r, c) * in[c];
            out[r] = acc;
        }
        for (uint64_t j = 0; j < dim; ++j) amps[index(j)] = out[j];
    }
}

inline std::vector<Complex> random_state(unsigned n, std::mt19937_64& rng) {
    std::normal_distribution<double> normal;
    std::vector<Complex> v(uint64_t{1} << n);
    double norm = 0;
    for (Complex& z : v) {
        z = {normal(rng), normal(rng)};
        norm += matrix::norm_sqr(z);
    }
    for (Complex& z : v) z = matrix::scale(z, 1.0 / std::sqrt(norm));
    return v;
}

// A random unitary on k qubits: Gram-Schmidt on the columns of a Gaussian matrix.
inline matrix::Matrix random_matrix(unsigned k, std::mt19937_64& rng) {
    std::normal_distribution<double> normal;
    const uint64_t d = uint64_t{1} << k;
    std::vector<Complex> e(d * d);
    for (Complex& z : e) z = {normal(rng), normal(rng)};
    for (uint64_t c = 0; c < d; ++c) {
        for (uint64_t prev = 0; prev < c; ++prev) {
            Complex dot{};
            for (uint64_t r = 0; r < d; ++r) dot = dot + matrix::conj(e[r * d + prev]) * e[r * d + c];
            for (uint64_t r = 0; r < d; ++r) e[r * d + c] = e[r * d + c] - dot * e[r * d + prev];
        }
        double norm = 0;
        for (uint64_t r = 0; r < d; ++r) norm += matrix::norm_sqr(e[r * d + c]);
        for (uint64_t r = 0; r < d; ++r) e[r * d + c] = matrix::scale(e[r * d + c], 1 / std::sqrt(norm));
    }
    return matrix::Matrix::from_entries(std::move(e));
}

// `count` distinct qubits below n, in random order.
inline std::vector<uint64_t> random_qubits(unsigned n, unsigned count, std::mt19937_64& rng) {
    std::vector<uint64_t> all(n);
    for (unsigned q = 0; q < n; ++q) all[q] = q;
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(count);
    return all;
}

// A random op: 0..max_targets targets (at least 1 unless allow_empty), up to max_controls
// controls of random values; a third of the time the matrix is diagonal.
inline fusion::Op random_op(unsigned n, unsigned max_targets, unsigned max_controls,
                            std::mt19937_64& rng) {
    unsigned k = 1 + static_cast<unsigned>(rng() % max_targets);
    unsigned c = max_controls ? static_cast<unsigned>(rng() % (max_controls + 1)) : 0;
    if (k + c > n) c = n > k ? n - k : 0;
    if (k > n) k = n;
    std::vector<uint64_t> q = random_qubits(n, k + c, rng);
    fusion::Op op;
    op.targets.assign(q.begin(), q.begin() + k);
    for (unsigned i = 0; i < c; ++i) op.controls.emplace_back(q[k + i], (rng() & 1) != 0);
    if (rng() % 3 == 0) {
        std::vector<Complex> d(uint64_t{1} << k);
        std::uniform_real_distribution<double> angle(-3.0, 3.0);
        for (Complex& z : d) {
            double a = angle(rng);
            z = {std::cos(a), std::sin(a)};
        }
        op.matrix = matrix::Matrix::diagonal(std::move(d));
    } else {
        op.matrix = random_matrix(k, rng);
    }
    return op;
}

// A random built-in gate (any of the 29 fixed kinds) on random qubits of an n-qubit register.
inline circuit::Instruction::Gate random_gate(unsigned n, std::mt19937_64& rng) {
    using circuit::GateKind;
    std::uniform_real_distribution<double> angle(-4.0, 4.0);
    for (;;) {
        auto kind = static_cast<GateKind>(rng() % (circuit::NUM_GATE_KINDS - 1));
        circuit::Gate g;
        switch (circuit::num_angles(kind)) {
            case 0: g = circuit::Gate::simple(kind); break;
            case 1: g = circuit::Gate::with_angle(kind, angle(rng)); break;
            default: g = circuit::Gate::u(angle(rng), angle(rng), angle(rng)); break;
        }
        if (g.arity() > n) continue;
        return {g, random_qubits(n, g.arity(), rng)};
    }
}

// `count` random built-in gates on an n-qubit register, with a barrier after about one in
// five, and the ops made from the gates in order.
inline std::pair<circuit::Circuit, std::vector<fusion::Op>> random_circuit(unsigned n, unsigned count,
                                                                          std::mt19937_64& rng) {
    circuit::Circuit c;
    c.num_qubits = n;
    std::vector<fusion::Op> ops;
    for (unsigned i = 0; i < count; ++i) {
        circuit::Instruction::Gate g = random_gate(n, rng);
        ops.push_back(fusion::gate_op(g.gate, g.qubits));
        c.push(g.gate, g.qubits);
        if (rng() % 5 == 0) c.instructions.emplace_back().step = circuit::Instruction::Barrier{{0}};
    }
    return {std::move(c), std::move(ops)};
}

inline double max_distance(const std::vector<Complex>& a, const std::vector<Complex>& b) {
    double d = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        d = std::max(d, std::hypot(a[i].re - b[i].re, a[i].im - b[i].im));
    return a.size() == b.size() ? d : INFINITY;
}

}  // namespace op_reference
