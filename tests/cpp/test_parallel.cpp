/*
 * Checks the parallel facade: ranges, per-index loops, reductions, ordered collection, join,
 * hand-offs and the two sorts. Each is run inside pools of 1, 2 and 8 workers and in the
 * caller-only runtime, and its result is compared with a serial reference written in the test.
 * Sums must match a fixed split tree bit for bit, and collected results must come back in index
 * order. An InternalError thrown by any piece must reach the waiting caller with its message.
 */
#include "parallel.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/info.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "error.hpp"
#include "threads.hpp"

namespace {

// Every random input comes from this fixed seed, which failure messages print so that a run can be
// repeated.
constexpr uint64_t kSeed = 20261212;

// Runs `body` inside a pool of `workers` workers.
void on_pool(std::size_t workers, const std::function<void()>& body) {
    // Requests a pool sized by an explicit worker count.
    threads::run_with(threads::Placement{threads::Placement::Kind::Count, workers}, body);
}

// What a child of a fork is told (see parallel::Runtime), for as long as it lives: work runs
// on the calling thread, outside oneTBB, whatever pool it asks for.
constexpr std::size_t kCallerOnly = 0;

struct CallerOnlyScope {
    // Saves the current runtime while switching to CallerOnly, and the destructor puts it back. An
    // assertion or exception that leaves body therefore still restores the runtime for later
    // tests.
    parallel::Runtime before = parallel::runtime.exchange(parallel::Runtime::CallerOnly);
    ~CallerOnlyScope() { parallel::runtime.store(before); }
};

// Every facade operation is checked on pools of 1, 2 and 8 workers and as a child of a fork
// runs it: the results must not depend on the pool.
class Facade : public testing::TestWithParam<std::size_t> {
protected:
    void run(const std::function<void()>& body) {
        // The caller-only case still asks for 8 workers, to show that the request is overridden:
        // one thread, and body runs on the calling thread.
        if (GetParam() == kCallerOnly) {
            const CallerOnlyScope scope;
            const std::thread::id caller = std::this_thread::get_id();
            on_pool(8, [&] {
                ASSERT_EQ(parallel::current_num_threads(), 1u);
                ASSERT_EQ(std::this_thread::get_id(), caller);
                body();
            });
            return;
        }
        on_pool(GetParam(), [&] {
            // A failing ASSERT here only returns from the lambda, but gtest still records the
            // failure.
            ASSERT_EQ(parallel::current_num_threads(), GetParam());
            body();
        });
    }
};

// Test names come out as 1workers, 2workers, 8workers and callerOnly.
INSTANTIATE_TEST_SUITE_P(Pools, Facade, testing::Values(1, 2, 8, kCallerOnly), [](const auto& info) {
    return info.param == kCallerOnly ? std::string("callerOnly") : std::to_string(info.param) + "workers";
});

TEST_P(Facade, RangesCoverEverythingOnceInAlignedPiecesOfAtLeastMinLen) {
    // The cases cover n = 0, min_len = 0 (treated as 1 by the checks below), and min_len larger
    // than n, including SIZE_MAX.
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 1}, {1, 1}, {1, 0}, {5, 10}, {19, 10}, {20, 10}, {1000, 1}, {1000, 7},
        {1000, 1000}, {1001, 250}, {std::size_t{1} << 16, 64}, {3, SIZE_MAX}};
    for (const auto& [n, min_len] : cases) {
        SCOPED_TRACE("n " + std::to_string(n) + ", min_len " + std::to_string(min_len));
        // Pieces may run concurrently, so the visit counters are atomic and the list of pieces
        // sits behind a mutex.
        std::vector<std::atomic<int>> visits(n);
        std::mutex mutex;
        std::vector<std::pair<std::size_t, std::size_t>> pieces;
        run([&] {
            parallel::for_ranges(n, min_len, [&](std::size_t b, std::size_t e) {
                for (std::size_t i = b; i < e; ++i) visits[i]++;
                std::lock_guard<std::mutex> lock(mutex);
                pieces.emplace_back(b, e);
            });
        });
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(visits[i].load(), 1) << "index " << i;
        for (const auto& [b, e] : pieces) {
            EXPECT_LT(b, e);
            // Pieces start on multiples of min_len and are at least min_len long, unless n itself
            // is shorter. So n = 19 with min_len = 10 allows only the single piece [0, 19),
            // because a piece [10, 19) would be 9 long.
            EXPECT_GE(e - b, std::min(n, std::max<std::size_t>(min_len, 1)));
            EXPECT_EQ(b % std::max<std::size_t>(min_len, 1), 0u) << "piece at " << b;
        }
        std::vector<std::atomic<int>> indices(n);
        run([&] { parallel::for_each_index(n, min_len, [&](std::size_t i) { indices[i]++; }); });
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(indices[i].load(), 1) << "index " << i;
    }
}

// The fixed tree written out serially: what every pool must reproduce bit for bit.
double tree_sum(const std::vector<double>& x, std::size_t b, std::size_t e, std::size_t grain) {
    // A range of at most grain elements is summed left to right; a longer one is split at its
    // midpoint. For n = 7 and grain 3 this gives (x0+x1+x2) + ((x3+x4) + (x5+x6)).
    if (e - b <= grain) {
        double s = 0;
        for (std::size_t i = b; i < e; ++i) s += x[i];
        return s;
    }
    std::size_t mid = b + (e - b) / 2;
    double left = tree_sum(x, b, mid, grain);
    double right = tree_sum(x, mid, e, grain);
    return left + right;
}

TEST_P(Facade, SumIsTheFixedTreeBitForBit) {
    // Magnitudes over 40 decades and both signs: any other order of additions shows.
    std::mt19937_64 rng(kSeed);
    std::vector<double> x(100003);
    for (double& v : x) {
        // Magnitudes run from 2^-70 to 2^69, each times a factor in [1, 2) and a random sign.
        double mag = std::ldexp(1.0, static_cast<int>(rng() % 140) - 70);
        v = (rng() & 1 ? -mag : mag) * (1 + static_cast<double>(rng() % 1000) / 1000);
    }
    auto term = [&](std::size_t b, std::size_t e) {
        double s = 0;
        for (std::size_t i = b; i < e; ++i) s += x[i];
        return s;
    };
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096},
                          x.size()}) {
        for (std::size_t grain : {std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{5000}}) {
            double got = 0;
            run([&] { got = parallel::sum<double>(n, grain, term); });
            double want = n == 0 ? 0.0 : tree_sum(x, 0, n, grain);
            // Comparing bit patterns also tells -0.0 from 0.0, which == would not.
            EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want))
                << "seed " << kSeed << ", n " << n << ", grain " << grain;
        }
    }
}

TEST_P(Facade, MapAndFlatMapKeepIndexOrder) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1000}}) {
        // bool results are collected too, where std::vector<bool> packs bits, alongside
        // std::string results with a grain of 16.
        std::vector<uint64_t> squares;
        std::vector<bool> odd;
        std::vector<std::string> words;
        std::vector<std::size_t> flat;
        run([&] {
            squares = parallel::map_collect<uint64_t>(n, 1, [](std::size_t i) { return i * i; });
            odd = parallel::map_collect<bool>(n, 1, [](std::size_t i) { return i % 2 == 1; });
            words = parallel::map_collect<std::string>(n, 16, [](std::size_t i) {
                return std::to_string(i);
            });
            // Item i yields i % 4 copies of i, so items 0 to 5 concatenate to 1, 2, 2, 3, 3, 3, 5,
            // with empty contributions skipped.
            flat = parallel::flat_map_collect<std::size_t>(n / 10, 1, [](std::size_t i) {
                return std::vector<std::size_t>(i % 4, i);  // 0 to 3 copies of i
            });
        });
        ASSERT_EQ(squares.size(), n);
        ASSERT_EQ(odd.size(), n);
        ASSERT_EQ(words.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(squares[i], i * i);
            EXPECT_EQ(odd[i], i % 2 == 1);
            EXPECT_EQ(words[i], std::to_string(i));
        }
        std::vector<std::size_t> want;
        for (std::size_t i = 0; i < n / 10; ++i) want.insert(want.end(), i % 4, i);
        EXPECT_EQ(flat, want);
    }
}

TEST_P(Facade, JoinRunsBothAndTheFirstOnTheCaller) {
    run([&] {
        std::thread::id caller = std::this_thread::get_id(), first_on;
        bool second_ran = false;
        // The first closure must run on the calling thread; the second only has to run.
        parallel::join([&] { first_on = std::this_thread::get_id(); },
                       [&] { second_ran = true; });
        EXPECT_EQ(first_on, caller);
        EXPECT_TRUE(second_ran);
        // Nested forks: a small recursive Fibonacci.
        std::function<uint64_t(int)> fib = [&](int k) -> uint64_t {
            if (k < 2) return static_cast<uint64_t>(k);
            uint64_t a = 0, b = 0;
            parallel::join([&] { a = fib(k - 1); }, [&] { b = fib(k - 2); });
            return a + b;
        };
        EXPECT_EQ(fib(20), 6765u);
    });
}

TEST_P(Facade, HandoffsAllFinishBeforeTheScopeReturns) {
    run([&] {
        // A plain int vector is enough, because each offered closure writes a different element.
        std::vector<int> done(200, 0);
        const int result = parallel::with_handoffs([&](parallel::Handoffs& h) {
            for (std::size_t i = 0; i < done.size(); ++i) h.offer([&done, i] { done[i] = 1; });
            return 7;
        });
        // with_handoffs returns the body's own value, and all 200 offered closures have run by
        // then.
        EXPECT_EQ(result, 7);
        EXPECT_EQ(std::count(done.begin(), done.end(), 1), 200);
    });
}

// Compares doubles by bit pattern, so NaNs match themselves and -0.0 differs from 0.0.
uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

TEST_P(Facade, SortsDoublesInTotalOrder) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double tiny = std::numeric_limits<double>::denorm_min();
    const std::vector<double> specials = {0.0, -0.0, inf, -inf, nan, -nan, tiny, -tiny, 1.0, -1.0,
                                          std::bit_cast<double>(uint64_t{0x7ff0000000000001}),
                                          std::bit_cast<double>(uint64_t{0xfff8000000000005})};
    // The order the standard fixes, written out.
    const std::vector<uint64_t> ordered = {0xfff8000000000005, bits(-nan), bits(-inf), bits(-1.0),
                                           bits(-tiny), bits(-0.0), bits(0.0), bits(tiny),
                                           bits(1.0), bits(inf), 0x7ff0000000000001, bits(nan)};
    std::vector<double> small = specials;
    run([&] { parallel::sort_total_order(small); });
    std::vector<uint64_t> got;
    for (double v : small) got.push_back(bits(v));
    EXPECT_EQ(got, ordered);

    std::mt19937_64 rng(kSeed);
    std::vector<double> values(50000);
    for (double& v : values) {
        // About one value in ten is a special and the rest are random bit patterns, so duplicates,
        // NaNs and denormals are all common.
        v = rng() % 10 == 0 ? specials[rng() % specials.size()] : std::bit_cast<double>(rng());
    }
    std::vector<double> want = values;
    // The reference is std::sort on total_order_key, so the parallel sort is compared against the
    // serial one.
    std::sort(want.begin(), want.end(), [](double a, double b) {
        return parallel::total_order_key(a) < parallel::total_order_key(b);
    });
    run([&] { parallel::sort_total_order(values); });
    ASSERT_EQ(values.size(), want.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(bits(values[i]), bits(want[i])) << "seed " << kSeed << ", index " << i;
    }
}

TEST_P(Facade, Sorts128BitKeys) {
    std::mt19937_64 rng(kSeed);
    // unsigned __int128 is a GCC and Clang extension.
    std::vector<unsigned __int128> keys(50000);
    for (auto& k : keys) {
        // Few distinct high words, so the low word decides often.
        k = (static_cast<unsigned __int128>(rng() % 4) << 64) | rng();
    }
    // The largest and smallest keys are appended at the end, so they must travel across the whole
    // vector.
    keys.push_back(~static_cast<unsigned __int128>(0));
    keys.push_back(0);
    std::vector<unsigned __int128> want = keys;
    std::sort(want.begin(), want.end());
    run([&] { parallel::sort_keys(keys); });
    EXPECT_TRUE(keys == want) << "seed " << kSeed;
}

// An internal error thrown in any piece reaches the waiting caller with its type and text.
TEST_P(Facade, ExceptionsInPiecesReachTheCaller) {
    // Each case fails in one piece, late or deep, while the other pieces may still be running.
    // Where two pieces fail, as in join both and the handoffs body case, the expected message is
    // the one from the first closure or the body.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"for_ranges", [] { parallel::for_ranges(10000, 10, [](std::size_t b, std::size_t) {
             if (b >= 5000) error::fail("piece failed");
         }); }},
        {"for_each_index", [] { parallel::for_each_index(10000, 1, [](std::size_t i) {
             if (i == 9999) error::fail("piece failed");
         }); }},
        {"sum", [] { (void)parallel::sum<double>(10000, 16, [](std::size_t b, std::size_t) {
             if (b >= 9000) error::fail("piece failed");
             return 1.0;
         }); }},
        {"map_collect", [] { (void)parallel::map_collect<int>(10000, 1, [](std::size_t i) {
             if (i == 4321) error::fail("piece failed");
             return 0;
         }); }},
        {"flat_map_collect", [] { (void)parallel::flat_map_collect<int>(100, 1, [](std::size_t i) {
             if (i == 77) error::fail("piece failed");
             return std::vector<int>{1};
         }); }},
        {"join first", [] { parallel::join([] { error::fail("piece failed"); }, [] {}); }},
        {"join second", [] { parallel::join([] {}, [] { error::fail("piece failed"); }); }},
        {"join both", [] { parallel::join([] { error::fail("piece failed"); },
                                          [] { error::fail("the other piece failed"); }); }},
        {"handoffs body", [] { (void)parallel::with_handoffs([](parallel::Handoffs& h) -> int {
             h.offer([] { error::fail("the offered closure failed"); });
             error::fail("piece failed");
         }); }},
        {"handoffs offered", [] { (void)parallel::with_handoffs([](parallel::Handoffs& h) {
             h.offer([] { error::fail("piece failed"); });
             return 0;
         }); }},
        {"nested", [] { parallel::for_each_index(8, 1, [](std::size_t i) {
             parallel::for_each_index(1000, 1, [i](std::size_t j) {
                 if (i == 5 && j == 500) error::fail("piece failed");
             });
         }); }},
    };
    for (const auto& [name, body] : cases) {
        try {
            run(body);
            // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << name << ": no exception";
        } catch (const error::InternalError& e) {
            EXPECT_EQ(e.message, "piece failed") << name;
        } catch (...) {
            ADD_FAILURE() << name << ": another exception type";
        }
    }
}

// Outside any explicit pool, the thread count must match oneTBB's default concurrency.
TEST(CurrentNumThreads, DefaultPoolFollowsTheLibraryDefault) {
    EXPECT_EQ(parallel::current_num_threads(),
              static_cast<std::size_t>(oneapi::tbb::info::default_concurrency()));
}

}  // namespace
