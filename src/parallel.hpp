// The parallel runtime every backend uses: a thin facade over oneTBB's work-stealing pool.
// Work runs on the pool the caller is in (a per-call arena, or the process-wide default).
// Every reduction splits its range into a fixed tree that depends only on the length and
// the grain, never on the worker count, so results are bit-identical for every pool size.
// Exceptions thrown inside a piece reach the waiting caller unchanged.
//
// A child of a fork made after this process entered oneTBB never enters it: every operation
// then runs on the calling thread alone (see `Runtime`), with the same results.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

namespace parallel {

// Whether this process may enter oneTBB. A fork copies oneTBB's state as it is, while threads
// the child does not have (oneTBB's own workers among them, outside any step of ours) may hold
// its internal locks, which no fork handler can take: a child that entered it, even to leave
// the arena of its forking thread at exit, could wait for ever. So a child of a process that had
// entered it is `CallerOnly`, as are its own children: it runs every parallel operation, and
// every pool, on the calling thread alone. A child of a process that never entered it starts
// oneTBB afresh, as any process does.
enum class Runtime : uint8_t { Unused, InUse, CallerOnly };
inline std::atomic<Runtime> runtime{Runtime::Unused};

// True when work must run on the calling thread alone; otherwise records, before the caller
// enters oneTBB, that this process uses it (a fork from then on makes a CallerOnly child).
inline bool caller_only() {
    Runtime seen = runtime.load(std::memory_order_relaxed);
    if (seen == Runtime::Unused) runtime.compare_exchange_strong(seen, Runtime::InUse);
    return seen == Runtime::CallerOnly;
}

// Called in a child of a fork, while it has one thread.
inline void after_fork_in_child() {
    if (runtime.load(std::memory_order_relaxed) != Runtime::Unused) runtime.store(Runtime::CallerOnly);
}

// Number of workers of the pool the caller runs in (at least 1).
inline std::size_t current_num_threads() {
    if (caller_only()) return 1;
    int n = oneapi::tbb::this_task_arena::max_concurrency();
    return n < 1 ? 1 : static_cast<std::size_t>(n);
}

// Calls body(begin, end) on disjoint pieces covering [0, n); each piece holds at least
// `min_len` items unless the whole range is shorter, and starts at a multiple of `min_len`.
template <class Body>
void for_ranges(std::size_t n, std::size_t min_len, Body&& body) {
    if (n == 0) return;
    if (min_len < 1) min_len = 1;
    if (n / 2 < min_len) {
        body(std::size_t{0}, n);
        return;
    }
    // Pieces are runs of whole chunks of min_len items; the last chunk takes the remainder.
    // (A blocked_range grain alone would allow pieces of half the grain.)
    const std::size_t chunks = n / min_len;
    if (caller_only()) {
        // Chunk by chunk, the smallest pieces a pool would make, so a piece never needs more
        // than it would there.
        for (std::size_t c = 0; c < chunks; ++c) body(c * min_len, c + 1 == chunks ? n : (c + 1) * min_len);
        return;
    }
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, chunks, 1),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                  std::size_t end = r.end() == chunks ? n : r.end() * min_len;
                                  body(r.begin() * min_len, end);
                              });
}

// Calls body(i) for every i in [0, n), in pieces of at least `min_len` indices.
template <class Body>
void for_each_index(std::size_t n, std::size_t min_len, Body&& body) {
    for_ranges(n, min_len, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) body(i);
    });
}

// Runs `first` on the calling thread while `second` is offered to idle workers; returns when
// both are done. An exception from either reaches the caller after both have finished; when
// both throw, the one from `first` wins.
template <class A, class B>
void join(A&& first, B&& second) {
    if (caller_only()) {
        try {
            first();
        } catch (...) {
            try {
                second();
            } catch (...) {
            }
            throw;
        }
        second();
        return;
    }
    oneapi::tbb::task_group group;
    group.run([&] { second(); });
    try {
        first();
    } catch (...) {
        try {
            group.wait();
        } catch (...) {
        }
        throw;
    }
    group.wait();
}

// Closures handed to idle workers from inside one `with_handoffs` scope.
struct Handoffs {
    std::optional<oneapi::tbb::task_group> group;  // none when the scope runs on its caller alone
    std::vector<std::function<void()>> held;      // then, what waits for the end of the scope

    // Queues f for an idle worker (or for the scope's own thread while it waits at the end).
    template <class F>
    void offer(F&& f) {
        if (group) {
            group->run(std::forward<F>(f));
        } else {
            held.emplace_back(std::forward<F>(f));
        }
    }

    // On the caller alone: runs what was offered, the latest first as a pool's only worker
    // would, until nothing is left; a failure drops the rest.
    void run_held() {
        while (!held.empty()) {
            std::function<void()> next = std::move(held.back());
            held.pop_back();
            try {
                next();
            } catch (...) {
                held.clear();
                throw;
            }
        }
    }
};

// Returns body(handoffs) once every closure body offered has finished. The scope is isolated:
// while it waits, this thread runs only work offered inside this scope, never unrelated work, so
// nesting on its stack stays under the caller's control. If body throws, closures not yet
// started are dropped, the running ones are awaited, and body's exception reaches the caller;
// otherwise an exception from an offered closure does.
template <class Body>
auto with_handoffs(Body&& body) {
    if (caller_only()) {
        Handoffs handoffs;
        auto result = body(handoffs);  // when it throws, what it offered is dropped unrun
        handoffs.run_held();
        return result;
    }
    return oneapi::tbb::this_task_arena::isolate([&] {
        Handoffs handoffs;
        handoffs.group.emplace();
        auto result = [&] {
            try {
                return body(handoffs);
            } catch (...) {
                handoffs.group->cancel();
                try {
                    handoffs.group->wait();
                } catch (...) {
                }
                throw;
            }
        }();
        handoffs.group->wait();
        return result;
    });
}

namespace detail {

// The fixed summation tree of `sum`: [begin, end) splits at begin + (end - begin) / 2 until a
// piece has at most `grain` items, and every node adds left + right.
template <class T, class Term>
T sum_serial(std::size_t begin, std::size_t end, std::size_t grain, Term& term) {
    if (end - begin <= grain) return term(begin, end);
    const std::size_t mid = begin + (end - begin) / 2;
    T left = sum_serial<T>(begin, mid, grain, term);
    T right = sum_serial<T>(mid, end, grain, term);
    return left + right;
}

// The same tree, with subtrees above `cutoff` items evaluated in parallel. The cutoff only
// decides where work is shared, never the order of additions.
template <class T, class Term>
T sum_parallel(std::size_t begin, std::size_t end, std::size_t grain, std::size_t cutoff,
               Term& term) {
    if (end - begin <= cutoff) return sum_serial<T>(begin, end, grain, term);
    const std::size_t mid = begin + (end - begin) / 2;
    std::optional<T> left, right;
    join([&] { left.emplace(sum_parallel<T>(begin, mid, grain, cutoff, term)); },
         [&] { right.emplace(sum_parallel<T>(mid, end, grain, cutoff, term)); });
    return *left + *right;
}

}  // namespace detail

// Deterministic sum of term(begin, end) over [0, n): the range is halved recursively down to
// pieces of at most `grain` items, each piece is summed by `term`, and partial sums are added
// left + right up the fixed tree. The same n and grain always give the same bits, whatever the
// number of workers.
template <class T, class Term>
T sum(std::size_t n, std::size_t grain, Term&& term) {
    if (n == 0) return T{};
    if (grain < 1) grain = 1;
    const std::size_t cutoff = std::max(grain, n / (8 * current_num_threads()));
    return detail::sum_parallel<T>(0, n, grain, cutoff, term);
}

// results[i] = f(i) for i in [0, n), in index order. T must be default-constructible.
template <class T, class F>
std::vector<T> map_collect(std::size_t n, std::size_t min_len, F&& f) {
    if constexpr (std::is_same_v<T, bool>) {
        // vector<bool> packs bits, so neighbouring writes from two workers would race.
        std::vector<unsigned char> bytes(n);
        for_each_index(n, min_len, [&](std::size_t i) { bytes[i] = f(i) ? 1 : 0; });
        return std::vector<bool>(bytes.begin(), bytes.end());
    } else {
        std::vector<T> out(n);
        for_each_index(n, min_len, [&](std::size_t i) { out[i] = f(i); });
        return out;
    }
}

// The vectors f(0), f(1), ..., f(n - 1) concatenated in index order.
template <class T, class F>
std::vector<T> flat_map_collect(std::size_t n, std::size_t min_len, F&& f) {
    std::vector<std::vector<T>> parts = map_collect<std::vector<T>>(n, min_len, f);
    std::size_t total = 0;
    for (const auto& p : parts) total += p.size();
    std::vector<T> out;
    out.reserve(total);
    for (auto& p : parts) out.insert(out.end(), std::make_move_iterator(p.begin()),
                                     std::make_move_iterator(p.end()));
    return out;
}

// IEEE 754 totalOrder key of a double: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline int64_t total_order_key(double x) {
    int64_t bits = std::bit_cast<int64_t>(x);
    return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

// Unstable parallel sort in IEEE total order. Each value's bits are swapped for its key (the
// map is its own inverse) so that the sort compares plain integers, then swapped back.
inline void sort_total_order(std::vector<double>& values) {
    auto swap_keys = [&values] {
        for_ranges(values.size(), std::size_t{1} << 14, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) {
                values[i] = std::bit_cast<double>(total_order_key(values[i]));
            }
        });
    };
    auto by_key = [](double a, double b) { return std::bit_cast<int64_t>(a) < std::bit_cast<int64_t>(b); };
    swap_keys();
    if (caller_only()) {
        std::sort(values.begin(), values.end(), by_key);
    } else {
        oneapi::tbb::parallel_sort(values.begin(), values.end(), by_key);
    }
    swap_keys();
}

// Unstable parallel sort of 128-bit keys, ascending, in place (no buffer beside the keys).
inline void sort_keys(std::span<unsigned __int128> keys) {
    if (caller_only()) {
        std::sort(keys.begin(), keys.end());
    } else {
        oneapi::tbb::parallel_sort(keys.begin(), keys.end());
    }
}

// Unstable parallel sort by `less`, in place. Which of the values that `less` holds equal comes
// first may depend on the pool.
template <class T, class Less>
void sort_by(std::span<T> values, Less&& less) {
    if (caller_only()) {
        std::sort(values.begin(), values.end(), less);
    } else {
        oneapi::tbb::parallel_sort(values.begin(), values.end(), less);
    }
}

}  // namespace parallel
