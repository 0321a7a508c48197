// Per-call worker pools placed on chosen processors. Without a placement a simulation runs on
// the calling thread and hands its parallel loops to the process-wide default pool.
//
// A per-call pool is a oneTBB task arena. The calling thread joins it as worker 0 for the whole
// simulation, so an arena of n slots is n workers: the caller plus n - 1 pool threads. Placed
// pools pin each thread that enters the arena to the processor of its slot and give the thread
// its previous affinity back when it leaves, because pool threads are shared with the default
// pool once this call is over.
//
// In a child of a fork made after this process entered oneTBB (parallel::Runtime), every pool,
// placed or not, is the calling thread alone: no arena, no thread and no placement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace threads {

// How the workers of a per-call pool are placed.
struct Placement {
    enum class Kind : uint8_t { Count, PCores, PThreads, Cores, All };
    Kind kind = Kind::Count;
    uint64_t count = 1;  // workers, for Kind::Count only (at least 1)
};

// The processors of this machine as Linux sysfs describes them. Rebuilt on every call; any file
// may be missing or malformed, which only means less is known.
struct Topology {
    std::vector<std::size_t> online;                // processor numbers, in file order
    std::vector<std::optional<uint64_t>> core_key;  // by processor number: core_id | package << 16
    std::vector<std::size_t> performance;           // processors of the performance cores
    std::vector<std::size_t> efficiency;            // processors of the efficiency cores
    // The processors this process may run on (its affinity mask), ascending; empty when unknown.
    // A placement keeps to them: outside them an affinity request is refused.
    std::vector<std::size_t> allowed;

    // Reads the sysfs files under `root` ("" is the real file system; tests pass a fake tree).
    static Topology detect(const std::string& root = "");

    // The processors of `cpus`, in order, that are the first of their core. A processor without
    // a key (or beyond the table) is always kept.
    std::vector<std::size_t> one_per_core(const std::vector<std::size_t>& cpus) const;

    // The performance processors on a hybrid machine (both core lists known), else `online`.
    const std::vector<std::size_t>& base() const;

    // The processors of `cpus`, in order, that are allowed; all of `cpus` when `allowed` is
    // unknown, and `allowed` itself when none of `cpus` is (so a placement has a processor).
    std::vector<std::size_t> within_allowed(const std::vector<std::size_t>& cpus) const;
};

// The processors the calling thread may run on (sched_getaffinity), ascending; empty when the
// system will not say.
std::vector<std::size_t> allowed_processors();

// A sysfs cpu list such as "0-3,8-11": ranges expand in file order, duplicates stay, malformed
// items are skipped. A file that is missing or not UTF-8 text gives an empty list.
std::vector<std::size_t> read_cpu_list(const std::string& path);

// A decimal unsigned 64-bit number with an optional leading '+' and nothing else (no blanks).
std::optional<uint64_t> parse_unsigned(std::string_view text);

// The largest pool this process builds: 4 workers per processor, at least 256, at most 65,535.
// Larger counts are cut to it, since every worker is a real thread.
std::size_t max_workers();

// What a placement asks for on a given machine.
struct PoolShape {
    std::size_t workers = 1;                       // 1 to max_workers()
    std::optional<std::vector<std::size_t>> cpus;  // worker i asks for cpus[i]; none: no requests
};

PoolShape shape(const Placement& placement, const Topology& topology);

// Asks the operating system to run the calling thread on processor `cpu` only. The answer is
// ignored: a refused request leaves the thread where it was.
void request_affinity(int32_t cpu);

using AffinityRequest = std::function<void(int32_t cpu)>;

struct Pool;
struct PoolRelease {
    void operator()(Pool* pool) const;
};
// Releasing a pool stops its placement and returns its workers to the process; it does not wait
// for any thread to exit.
using PoolHandle = std::unique_ptr<Pool, PoolRelease>;

// A pool that could not be built on any number of workers: the system refused the memory of its
// records. `message` reads "failed to build the thread pool: <cause>".
struct PoolError : std::exception {
    std::string message;
    explicit PoolError(std::string text) : message(std::move(text)) {}
    const char* what() const noexcept override { return message.c_str(); }
};

// Builds the pool for a placement on this machine (sysfs and the affinity mask read afresh).
PoolHandle pool(const Placement& placement, uint64_t kept_for_run = 0);

// Builds a pool of a given shape; each placed worker calls `request` (when given) with its
// processor. It has the workers the shape asks for when their threads can start and, under an
// address-space limit, the stacks and allocation arenas of the threads the process keeps fill
// at most half of the room (the rest is the runs') and leave `kept_for_run` bytes of it, what
// the call's run is known to need before it starts; else fewer, down to the caller alone, since
// a run's counts do not depend on its workers. A run is so given its memory first: one that
// fits on the caller alone fits with its pool, under that limit and every larger one. Throws
// PoolError when even the caller alone cannot be built.
PoolHandle pool(const PoolShape& shape, AffinityRequest request, uint64_t kept_for_run = 0);

// Runs `work` inside the pool and waits for it; the caller works as worker 0. The caller's own
// affinity is the same afterwards. Exceptions thrown by `work`, on any worker, reach the caller.
void run_in(Pool& pool, const std::function<void()>& work);

// Runs `work` on the calling thread alone, in a pool of one worker: no thread starts for it,
// and no thread the default pool would start is started for it either.
void run_alone(const std::function<void()>& work);

// Before the default pool's first use: starts, all at once, the threads the default pool may
// start (those that leave `kept_for_run` bytes, as for `pool`), and when they do not all fit,
// lowers the default pool's worker limit for the rest of the process to the number that did, so
// that it runs on fewer threads instead of failing (or ending the process) when it starts a
// worker later. Only the first call does anything.
void check_default_pool(uint64_t kept_for_run = 0);

// Makes the process-wide state of the pools (the worker limit, the threads pinned by live pools)
// and registers the fork handlers that keep it whole; called at import (see
// system_info::process_wide).
void prepare_for_forks();

// Has exit wait for the pool steps in flight (a daemon thread may be building, entering, leaving
// or releasing a pool when the process exits) and hold back new ones before oneTBB's static
// destructors run: a handler that the C library's exit runs before them. In a child that keeps
// out of oneTBB the process ends there, with exit's status, once the C streams are flushed, and
// oneTBB's destructors do not run. Called at import, after oneTBB is loaded; later calls do
// nothing.
void prepare_for_exit();

// Runs `work` to completion: on the calling thread (default pool, checked once by
// check_default_pool) when `placement` is absent, otherwise inside a pool built for this call
// from the placement, which is released afterwards without waiting for its workers to exit.
// Exceptions thrown by `work`, on any worker, reach the caller. A pool that cannot be built
// throws PoolError before `work` starts. `kept_for_run` is what `work` is known to need of the
// address space (see `pool`).
void run_with(const std::optional<Placement>& placement, const std::function<void()>& work,
              uint64_t kept_for_run = 0);

}  // namespace threads
