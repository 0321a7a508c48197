// Dense matrix products as fusion uses them: the left side is a controlled or embedded gate
// matrix, mostly zeros. Skipping zero left entries makes the cost follow the nonzeros:
// BM_MulSparseLeft (a 5-qubit embedded 1-qubit gate, 2 nonzeros per row of 32) should take
// at most 1/8 of BM_MulDenseLeft on the same side (the dense product is the reference
// measured in the same run; 2/32 of its work plus the scan of the zeros).
#include <benchmark/benchmark.h>

#include <random>

#include "matrix.hpp"

namespace {

matrix::Matrix random_matrix(unsigned qubits, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    uint64_t side = uint64_t{1} << qubits;
    std::vector<matrix::Complex> entries(side * side);
    for (auto& e : entries) e = {normal(rng), normal(rng)};
    return matrix::Matrix::from_entries(entries);
}

void BM_MulDenseLeft(benchmark::State& state) {
    unsigned qubits = static_cast<unsigned>(state.range(0));
    auto a = random_matrix(qubits, 1), b = random_matrix(qubits, 2);
    for (auto _ : state) benchmark::DoNotOptimize(a.mul(b));
    uint64_t side = uint64_t{1} << qubits;
    state.counters["flops"] = benchmark::Counter(static_cast<double>(8 * side * side * side),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

void BM_MulSparseLeft(benchmark::State& state) {
    unsigned qubits = static_cast<unsigned>(state.range(0));
    std::vector<uint64_t> region;
    for (uint64_t q = 0; q < qubits; ++q) region.push_back(q);
    const uint64_t target[] = {qubits / 2};
    auto a = random_matrix(1, 1).embed(target, region), b = random_matrix(qubits, 2);
    for (auto _ : state) benchmark::DoNotOptimize(a.mul(b));
}

BENCHMARK(BM_MulDenseLeft)->Arg(4)->Arg(5)->Arg(6);
BENCHMARK(BM_MulSparseLeft)->Arg(4)->Arg(5)->Arg(6);

}  // namespace
