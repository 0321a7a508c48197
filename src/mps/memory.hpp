// The memory the MPS method holds, counted before it is touched.
//
// A control group refuses nothing: it ends the process when a page is touched past its limit. So
// every large array of the method (the chain's tensors, a cut's contracted block, factors and
// library workspaces, the sampling environments, the shots' records) is a `Vector`, whose
// allocator counts its bytes in one process-wide count, and the library's work buffers are
// counted there as they are added. While runs are live the count has a limit, fixed when the
// first of them starts: what the count held then plus the usable share of the memory budget.
// An allocation that would pass it is refused with std::bad_alloc before a page is touched.
//
// Blocks of MAPPED_FROM bytes and more are mapped on their own and unmapped when freed, so what
// the count holds is what the process holds: the C library would keep them in its arenas, where
// no count sees them. A freed block is kept for the next allocation of its size class, still
// counted; the kept blocks are let go when a count does not fit and when the last run ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "parallel.hpp"

namespace mps::memory {

// Blocks from this size on are mapped on their own.
inline constexpr std::size_t MAPPED_FROM = std::size_t{1} << 17;

// The bytes the count holds now: live blocks (small ones with the C library's overhead, mapped
// ones by their size class), kept blocks and the library's buffers.
uint64_t held();

// Counts `bytes` when they fit under the limit of the live runs (anything fits when no run is
// live); false, with nothing counted, when they do not. Kept blocks are let go before a refusal.
bool take(uint64_t bytes);
// Uncounts bytes that `take` counted.
void give_back(uint64_t bytes);
// Counts one of the library's work buffers for good, as `take` does.
bool take_buffer(uint64_t bytes);

// What the limit leaves while runs are live, and the limit itself; none when no run is.
std::optional<uint64_t> room_left();
std::optional<uint64_t> limit();

// A run's share of the count's life: the first of the live runs fixes the limit, from the memory
// budget read once (see `allowance`); when the last one ends the limit is lifted and the kept
// blocks are unmapped.
struct RunScope {
    RunScope();
    ~RunScope();
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;
};

// What the live runs may add to the count: the usable share of the memory budget. Under a control
// group, the library's buffers that are mapped but perhaps untouched are not in the group's usage
// yet, so they are taken off the room the group leaves first.
uint64_t allowance(uint64_t buffer_bytes);

// Raw blocks, counted: `allocate_block` throws std::bad_alloc when the count refuses or the system
// does. `deallocate_block` takes the same size.
void* allocate_block(std::size_t bytes);
void deallocate_block(void* block, std::size_t bytes) noexcept;

// The allocator of every large array of the method.
template <class T>
struct Counted {
    using value_type = T;
    Counted() noexcept = default;
    template <class U>
    Counted(const Counted<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(allocate_block(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { deallocate_block(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const Counted<U>&) const noexcept {
        return true;
    }
};

template <class T>
using Vector = std::vector<T, Counted<T>>;

// Bytes counted for an array the method hands to code whose allocations are not counted; refused
// with std::bad_alloc as a block would be. Given back when the object goes.
class Reserved {
public:
    Reserved() = default;
    explicit Reserved(uint64_t bytes) { grow_to(bytes); }
    ~Reserved() { give_back(bytes_); }
    Reserved(const Reserved&) = delete;
    Reserved& operator=(const Reserved&) = delete;
    // Counts up to `bytes` in all (never fewer than are counted already).
    void grow_to(uint64_t bytes) {
        if (bytes <= bytes_) return;
        if (!take(bytes - bytes_)) throw std::bad_alloc();
        bytes_ = bytes;
    }

private:
    uint64_t bytes_ = 0;
};

// ---- Parallel work that holds much memory ---------------------------------------------------

// Turns of the tasks of one parallel call whose tasks may each need much memory. A task whose
// allocation is refused while others of the call are running gives back what it took (its stack
// unwinds), waits until one of them ends and starts again, one such retry at a time; a task
// refused while no other runs fails the call with std::bad_alloc. A task must change nothing
// shared until it returns, so a retry computes exactly what the first try would have.
class Turns {
public:
    template <class Body>
    auto run(Body&& body) {
        Attempt attempt = begin();
        for (;;) {
            try {
                // Isolated: a thread that waits inside the task (for the library, or for a
                // nested loop) takes none of this call's other tasks, which could wait for it.
                auto result = oneapi::tbb::this_task_arena::isolate(body);
                end(attempt, Outcome::Done);
                return result;
            } catch (const std::bad_alloc&) {
                if (!retry(attempt)) throw;
            } catch (...) {
                end(attempt, Outcome::Failed);
                throw;
            }
        }
    }

private:
    enum class Outcome : uint8_t { Done, Failed };
    struct Attempt {
        uint64_t ended_before = 0;  // tasks ended when this attempt began
        bool retrying = false;
    };
    Attempt begin();
    void end(const Attempt& attempt, Outcome outcome);
    // After a refusal: waits for another task to end and begins the next attempt (true), or
    // marks the call failed (false).
    bool retry(Attempt& attempt);

    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t running_ = 0;
    uint64_t ended_ = 0;
    bool retry_running_ = false;
    bool failed_ = false;
};

// results[i] = f(i) for i in [0, n) on the current pool, as parallel::map_collect, with the tasks
// taking turns when memory is short. Each f(i) must change nothing shared until it returns.
template <class T, class F>
std::vector<T> map_collect(std::size_t n, F&& f) {
    Turns turns;
    return parallel::map_collect<T>(n, 1, [&](std::size_t i) { return turns.run([&] { return f(i); }); });
}

}  // namespace mps::memory

namespace mps::memory::testing_hooks {
// Replaces the allowance read from the memory budget by `bytes` for runs that start from now on
// (none: read the budget again).
void set_allowance(std::optional<uint64_t> bytes);
// The largest count since the first live run started, and the count when it started.
uint64_t peak();
uint64_t count_at_start();
}  // namespace mps::memory::testing_hooks
