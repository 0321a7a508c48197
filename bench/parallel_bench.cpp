// The parallel runtime's own costs, each against a limit measured in the same run:
// - BM_DeterministicSum reads 2^25 doubles through parallel::sum with the fixed tree; it should
//   reach at least 0.9x the bytes per second of BM_ReadBandwidth, a free-order oneTBB reduction
//   over the same array (the machine's read bandwidth with all default workers).
// - BM_ForRangesWrite fills the array through parallel::for_ranges; at least 0.9x of
//   BM_WriteBandwidth, a plain oneTBB parallel_for doing the same.
// - BM_SortTotalOrder sorts 2^22 random doubles in IEEE total order; at most 1.15x the time of
//   BM_SortIntegers, the same sort on the order-preserving 64-bit integer keys.
// - BM_PoolRoundTrip builds a per-call pool, runs one small loop in it and releases it, as a
//   call of `run` with `threads` does. It should stay below 1 ms for pools up to the processor
//   count, small next to any simulation worth a pool.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/parallel_sort.h>

#include "parallel.hpp"
#include "threads.hpp"

namespace {

constexpr std::size_t kLength = std::size_t{1} << 25;  // 256 MiB of doubles
constexpr std::size_t kGrain = std::size_t{1} << 12;

std::vector<double>& data() {
    static std::vector<double> values = [] {
        std::vector<double> v(kLength);
        parallel::for_ranges(kLength, kGrain, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) v[i] = static_cast<double>(i % 1024) * 0.5;
        });
        return v;
    }();
    return values;
}

double block_sum(const double* x, std::size_t b, std::size_t e) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    std::size_t i = b;
    for (; i + 4 <= e; i += 4) {
        s0 += x[i];
        s1 += x[i + 1];
        s2 += x[i + 2];
        s3 += x[i + 3];
    }
    for (; i < e; ++i) s0 += x[i];
    return (s0 + s1) + (s2 + s3);
}

void BM_ReadBandwidth(benchmark::State& state) {
    const double* x = data().data();
    for (auto _ : state) {
        double s = oneapi::tbb::parallel_reduce(
            oneapi::tbb::blocked_range<std::size_t>(0, kLength, kGrain), 0.0,
            [&](const oneapi::tbb::blocked_range<std::size_t>& r, double acc) {
                return acc + block_sum(x, r.begin(), r.end());
            },
            [](double a, double b) { return a + b; });
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLength * sizeof(double)));
}

void BM_DeterministicSum(benchmark::State& state) {
    const double* x = data().data();
    for (auto _ : state) {
        double s = parallel::sum<double>(kLength, kGrain, [&](std::size_t b, std::size_t e) {
            return block_sum(x, b, e);
        });
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLength * sizeof(double)));
}

void BM_WriteBandwidth(benchmark::State& state) {
    double* x = data().data();
    for (auto _ : state) {
        oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, kLength, kGrain),
                                  [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                      std::fill(x + r.begin(), x + r.end(), 1.0);
                                  });
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLength * sizeof(double)));
}

void BM_ForRangesWrite(benchmark::State& state) {
    double* x = data().data();
    for (auto _ : state) {
        parallel::for_ranges(kLength, kGrain, [&](std::size_t b, std::size_t e) {
            std::fill(x + b, x + e, 1.0);
        });
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLength * sizeof(double)));
}

std::vector<double> random_doubles(std::size_t n) {
    std::mt19937_64 rng(2026);
    std::vector<double> v(n);
    for (double& x : v) x = std::bit_cast<double>(rng());
    return v;
}

void BM_SortIntegers(benchmark::State& state) {
    std::vector<double> source = random_doubles(static_cast<std::size_t>(state.range(0)));
    std::vector<int64_t> keys(source.size());
    for (auto _ : state) {
        state.PauseTiming();
        for (std::size_t i = 0; i < source.size(); ++i) keys[i] = parallel::total_order_key(source[i]);
        state.ResumeTiming();
        oneapi::tbb::parallel_sort(keys.begin(), keys.end());
        benchmark::DoNotOptimize(keys.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SortTotalOrder(benchmark::State& state) {
    std::vector<double> source = random_doubles(static_cast<std::size_t>(state.range(0)));
    std::vector<double> values;
    for (auto _ : state) {
        state.PauseTiming();
        values = source;
        state.ResumeTiming();
        parallel::sort_total_order(values);
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PoolRoundTrip(benchmark::State& state) {
    const auto kind = static_cast<threads::Placement::Kind>(state.range(0));
    const auto workers = static_cast<uint64_t>(state.range(1));
    std::vector<double> small(1 << 16);
    for (auto _ : state) {
        threads::run_with(threads::Placement{kind, workers}, [&] {
            parallel::for_ranges(small.size(), 1024, [&](std::size_t b, std::size_t e) {
                std::fill(small.data() + b, small.data() + e, 2.0);
            });
        });
    }
}

void pool_args(benchmark::internal::Benchmark* b) {
    const int processors = oneapi::tbb::info::default_concurrency();
    b->ArgNames({"kind", "workers"});
    for (int n : {1, 2, processors, 4 * processors}) {
        b->Args({static_cast<int>(threads::Placement::Kind::Count), n});
    }
    b->Args({static_cast<int>(threads::Placement::Kind::All), 0});
    b->Args({static_cast<int>(threads::Placement::Kind::Cores), 0});
}

BENCHMARK(BM_ReadBandwidth)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeterministicSum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteBandwidth)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ForRangesWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SortIntegers)->Arg(1 << 22)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SortTotalOrder)->Arg(1 << 22)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PoolRoundTrip)->Apply(pool_args)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
