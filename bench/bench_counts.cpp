// Outcome counting. Up to 128 classical bits the cost should be the parallel sort of the
// shots' 128-bit keys plus one pass that writes a packed key and its shots per distinct outcome.
// The limit measured in the same run is BM_SortKeysOnly on the same keys (each copied first, as
// every counting benchmark does):
// - BM_CountsFromKeys should stay within 1.2x of it, with few distinct outcomes (2^10) and with
//   2^20 possible outcomes over 1M shots (about 630k distinct) alike; BM_CountOutcomes (which
//   also packs the keys) within 1.5x;
// - BM_TallyParts counts the same shots in parts of 2^10 or 2^16 shots and merges the parts as
//   they come: its merges grow with the logarithm of the parts, so it should stay within 2x of
//   counting all the keys at once.
#include <benchmark/benchmark.h>

#include <random>
#include <span>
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
        auto copy = keys;
        auto counts = simulator::counts_from_keys(copy, 20);
        benchmark::DoNotOptimize(counts);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_TallyParts(benchmark::State& state) {
    auto keys = sample_keys(std::size_t{1} << 20, 20);
    const std::size_t part = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto copy = keys;
        simulator::Tally tally(20);
        for (std::size_t first = 0; first < copy.size(); first += part)
            tally.add(simulator::counts_from_keys(std::span(copy).subspan(first, part), 20));
        auto counts = tally.total();
        benchmark::DoNotOptimize(counts);
    }
    state.SetItemsProcessed(state.iterations() * (std::size_t{1} << 20));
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
BENCHMARK(BM_TallyParts)->Arg(1 << 10)->Arg(1 << 16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
