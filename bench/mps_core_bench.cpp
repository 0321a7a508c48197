// Figures of the MPS numeric core, in one process:
//   (a) one truncated cut of a (2 chi) x (2 chi) block at cap chi, for chi = 64 and 256 (the
//       cut of a two-site step at the cap), next to the full SVD chain of the same block;
//   (b) the 60-qubit ladder (10 layers: a random u on every qubit, then CX 0-1, 1-2, ..., 58-59)
//       applied by sequential steps at caps 64 and 256, with the largest bond and fidelity.
// Targets for the whole run (gates + 1,000 shots): cap 64 at most 2.0 s, cap 256 at most 60 s;
// the gate part measured here must stay well inside them.
//
// Usage: mps_core_bench [layers] [cap]   (default 10 layers, both caps)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/records.hpp"
#include "mps/state.hpp"
#include "parallel.hpp"

namespace {

using mps::state::Complex;
using mps::state::Mps;
using mps::state::SiteOp;

std::vector<Complex> random_block(std::mt19937_64& rng, uint64_t rows, uint64_t cols) {
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<Complex> a(rows * cols);
    for (Complex& z : a) z = Complex{normal(rng), normal(rng)};
    return a;
}

// A block whose singular values fall off like those of an entangled chain at its cap:
// a random block times a geometric column scaling.
std::vector<Complex> decaying_block(std::mt19937_64& rng, uint64_t dim) {
    std::vector<Complex> a = random_block(rng, dim, dim);
    for (uint64_t r = 0; r < dim; ++r)
        for (uint64_t c = 0; c < dim; ++c) a[r * dim + c] = matrix::scale(a[r * dim + c], std::exp(-4.0 * c / dim));
    return a;
}

void bench_cut(uint64_t chi) {
    std::mt19937_64 rng(7);
    const uint64_t dim = 2 * chi;
    const std::vector<Complex> a = decaying_block(rng, dim);
    double best_cut = INFINITY, best_svd = INFINITY;
    for (int rep = 0; rep < 5; ++rep) {
        Mps state = Mps::create({0, 1}, mps::state::Truncation{chi, 1e-16});
        double t0 = simulator::monotonic_seconds();
        mps::state::cut(state, 0, a, dim, dim);
        best_cut = std::min(best_cut, simulator::monotonic_seconds() - t0);
        t0 = simulator::monotonic_seconds();
        mps::state::svd(a, dim, dim);
        best_svd = std::min(best_svd, simulator::monotonic_seconds() - t0);
    }
    std::printf("cut %4llux%-4llu at cap %3llu: %8.2f ms   (full SVD chain %8.2f ms)\n",
                (unsigned long long)dim, (unsigned long long)dim, (unsigned long long)chi, best_cut * 1e3,
                best_svd * 1e3);
}

std::array<Complex, 4> random_u(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> angle(0.0, 2.0 * M_PI);
    const double theta = angle(rng), phi = angle(rng), lam = angle(rng);
    const double c = std::cos(theta / 2), s = std::sin(theta / 2);
    return {Complex{c, 0.0}, Complex{-std::cos(lam) * s, -std::sin(lam) * s},
            Complex{std::cos(phi) * s, std::sin(phi) * s},
            Complex{std::cos(phi + lam) * c, std::sin(phi + lam) * c}};
}

void bench_ladder(uint64_t cap, int layers) {
    const uint64_t n = 60;
    std::mt19937_64 rng(11);
    std::vector<uint64_t> order(n);
    for (uint64_t j = 0; j < n; ++j) order[j] = j;
    Mps state = Mps::create(order, mps::state::Truncation{cap, 1e-16});
    auto cx = mps::state::make_block_matrix(mps::state::Vector<Complex>{
        {1, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 0}, {0, 0}, {0, 0},
        {0, 0}, {0, 0}, {0, 0}, {1, 0}, {0, 0}, {0, 0}, {1, 0}, {0, 0}});
    std::vector<SiteOp> ops;
    for (int layer = 0; layer < layers; ++layer) {
        for (uint64_t q = 0; q < n; ++q) ops.push_back(SiteOp{SiteOp::Single{q, random_u(rng)}});
        for (uint64_t q = 0; q + 1 < n; ++q) ops.push_back(SiteOp{SiteOp::Block{q, 2, 2, cx}});
    }
    const double t0 = simulator::monotonic_seconds();
    for (std::size_t i = 0; i < ops.size(); ++i) {
        mps::state::run_step(state, ops[i], i + 1 < ops.size() ? &ops[i + 1] : nullptr);
    }
    mps::state::move_center(state, 0);
    const double seconds = simulator::monotonic_seconds() - t0;
    std::printf("ladder 60 qubits x %d layers, cap %3llu: %8.3f s   largest bond %llu, fidelity %.6f"
                "   (whole-run target %s)\n",
                layers, (unsigned long long)cap, seconds, (unsigned long long)state.largest_bond,
                state.fidelity, cap <= 64 ? "<= 2.0 s" : "<= 60 s");
}

}  // namespace

int main(int argc, char** argv) {
    const int layers = argc > 1 ? std::atoi(argv[1]) : 10;
    const uint64_t only = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
    std::printf("workers: %zu\n", parallel::current_num_threads());
    for (uint64_t cap : {uint64_t{64}, uint64_t{256}}) {
        if (only == 0 || only == cap) bench_cut(cap);
    }
    for (uint64_t cap : {uint64_t{64}, uint64_t{256}}) {
        if (only == 0 || only == cap) bench_ladder(cap, layers);
    }
    return 0;
}
