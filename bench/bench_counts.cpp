// Outcome counting. Up to 128 classical bits the cost should be the parallel sort of the
// shots' 128-bit keys plus one string and one map node per distinct outcome. The limit
// measured in the same run is BM_SortKeysOnly on the same keys:
// - with few distinct outcomes (2^10), BM_CountsFromKeys should stay within 1.1x of it and
//   BM_CountOutcomes (which also packs the keys) within 1.5x;
// - with 2^20 possible outcomes over 1M shots (about 630k distinct), the ordered map's nodes
//   dominate; expect at most 8x.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "parallel.hpp"
#include "base/counts.hpp"

namespace {

constexpr uint64_t SEED = 2026;

// Shots drawn from 2^distinct_bits outcomes over 20 classical bits.
std::vector<simulator::OutcomeKey> sample_keys(std::size_t shots, unsigned distinct_bits) {
    std::mt19937_64 rng(SEED);
    std::vector<simulator::OutcomeKey> keys(shots);
    for (auto& k : keys) k = rng() & ((uint64_t{1} << distinct_bits) - 1);
    return keys;
}

void BM_SortKeysOnly(benchmark::State& state) {
    auto keys = sample_keys(state.range(0), static_cast<unsigned>(state.range(1)));
    for (auto _ : state) {
        auto copy = keys;
        parallel::sort_keys(copy);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_CountsFromKeys(benchmark::State& state) {
    auto keys = sample_keys(state.range(0), static_cast<unsigned>(state.range(1)));
    for (auto _ : state) {
        auto counts = simulator::counts_from_keys(keys, 20);
        benchmark::DoNotOptimize(counts);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_CountOutcomes(benchmark::State& state) {
    std::mt19937_64 rng(SEED);
    std::vector<uint64_t> indices(state.range(0));
    unsigned bits = static_cast<unsigned>(state.range(1));
    for (auto& i : indices) i = rng() & ((uint64_t{1} << bits) - 1);
    std::vector<simulator::MeasurePair> pairs;
    for (uint64_t q = 0; q < 20; ++q) pairs.push_back({q, q});
    for (auto _ : state) {
        auto counts = simulator::count_outcomes(indices, pairs, 20);
        benchmark::DoNotOptimize(counts);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// 1M and 10M shots; 2^10 and 2^20 possible outcomes.
#define SHOT_ARGS ->Args({1 << 20, 10})->Args({1 << 20, 20})->Args({10 << 20, 10})->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_SortKeysOnly) SHOT_ARGS;
BENCHMARK(BM_CountsFromKeys) SHOT_ARGS;
BENCHMARK(BM_CountOutcomes) SHOT_ARGS;

}  // namespace
