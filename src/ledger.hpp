// The process's memory ledger: every allocation whose size grows with what a caller passes is
// counted here before it is touched.
//
// A control group refuses nothing: it ends the process when a page is touched past its limit. So
// large arrays are a `Vector`, whose allocator counts its bytes in one process-wide count; memory
// that other code allocates (a state vector's mapping, a library's work buffers, objects handed
// to Python) is counted as a `Reserved` sum before it is made. While scopes (runs, exports,
// reads) are live the count has a limit: what the count held when the first of them started plus
// the usable share of the memory budget, lowered when a later scope starts and finds less room
// than that. A count that would pass the limit is refused before a page is touched.
//
// Blocks of MAPPED_FROM bytes and more are mapped on their own and unmapped when freed, so what
// the count holds is what the process holds: the C library would keep them in its arenas, where
// no count sees them. A freed block is kept for the next allocation of its size class, still
// counted; the kept blocks are let go when a count does not fit, and down to a few when the last
// scope ends, so that a run repeated with the same shape finds its blocks mapped.
//
// Smaller blocks, and most of what a `Reserved` sum stands for, come from the C library, which
// keeps what is freed in its arenas, resident, until it is asked to give its free pages back. So
// memory given back to it leaves the count only once the library has been asked: until then it
// is loose, held by the count though no longer in use. The library is asked before a count that
// the loose bytes could make fit is refused, when the first scope starts and when the last ends
// (once a 256th of the room the scopes read is loose, and at least a mebibyte), and, outside
// scopes, once 64 MiB are loose: a later call's room is then what it would have been had the
// memory never been taken. What it cannot give back is the free top of a worker thread's arena,
// so large arrays made on workers are mapped on their own even where another count covers them
// (`Mapped`).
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
#include "saturating.hpp"

namespace ledger {

// Blocks from this size on are mapped on their own, unless every block comes from the C library,
// as under the address sanitizer, which watches that library.
inline constexpr std::size_t MAPPED_FROM = std::size_t{1} << 17;
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool MAP_BLOCKS = false;
#else
inline constexpr bool MAP_BLOCKS = true;
#endif

// Makes the count and registers its fork handler, and reads the page size; called at import (see
// system_info::process_wide).
void prepare_for_forks();

// The bytes the count holds now: live blocks (small ones with the C library's overhead, mapped
// ones by their size class), kept blocks, loose bytes and the library's buffers.
uint64_t held();
// The same less the kept blocks and the loose bytes, which are let go before a count is refused:
// what the scopes' limit bounds.
uint64_t in_use();
// The loose bytes: given back to the C library, which has not been asked for its free pages since.
uint64_t loose();

// Counts `bytes` when they fit under the limit of the live scopes (anything fits when none is
// live); false, with nothing counted, when they do not. Kept blocks are let go before a refusal,
// and the C library is asked for its free pages when the loose bytes could make the count fit.
bool take(uint64_t bytes);
// Uncounts bytes that `take` counted, whose memory went back to the C library (or an allocator
// built on it, as Python's is): they stay held, loose, until the library is asked for its free
// pages.
void give_back(uint64_t bytes);
// Uncounts bytes that `take` counted, whose memory no allocator keeps for the process: pages
// given back to the system (unmapped, or dropped with madvise), memory counted ahead and never
// made, or memory handed to an owner that keeps it alive (a Python object).
void uncount(uint64_t bytes);
// Counts a buffer that may stay partly untouched (the MPS library's work buffers), as `take` does.
bool take_buffer(uint64_t bytes);
// Uncounts buffers that `take_buffer` counted, once their pages are given back. While scopes are
// live the limit is then lowered, as a scope that starts then lowers it: the allowance took the
// buffers off the room in full, and what they leave is what the memory budget shows free now.
void give_back_buffers(uint64_t bytes);
// Registers what lets go of the counted buffers no call needs (it gives their count back with
// `give_back_buffers`). The ledger calls it when the last scope ends, holding none of its locks.
void on_last_scope_end(void (*let_go_buffers)());

// What the limit leaves while scopes are live, and the limit itself; none when no scope is.
std::optional<uint64_t> room_left();
std::optional<uint64_t> limit();
// What the live scopes leave, as the memory budget it is the usable share of (the memory budget
// itself while no scope is live): what a method plans with, and the figure its refusals name.
double budget_left();

// A run's, an export's or a read's share of the count's life. The first of the live scopes sets
// the limit to what is in use then (`in_use`) plus the `allowance` read then. A scope that starts
// while others are live reads the allowance again and lowers the limit to what is in use then
// plus it, when that is less: the process may have grown outside the count since the limit was
// set (a caller's own arrays), and the count must not take that memory twice. When the last scope
// ends the limit is lifted, the kept blocks beyond a few are unmapped and the buffers no call
// needs are let go.
struct Scope {
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

// What the count takes for a block of `bytes` from the C library: its 16-byte granules and header.
// Memory that other code allocates block by block (a container of the standard library) is
// counted by this figure, as the small blocks of a `Vector` are. A size no block could have
// gives the largest count, which is always refused.
constexpr uint64_t block_bytes(uint64_t bytes) {
    return saturating::add(saturating::add(bytes, 15) / 16 * 16, 16);
}
// The block of an array of `count` items of `size` bytes: none for an empty array, which a
// container of the standard library makes without allocating.
constexpr uint64_t array_block_bytes(uint64_t count, uint64_t size) {
    return count == 0 ? 0 : block_bytes(saturating::mul(count, size));
}

// Raw blocks, counted: `allocate_block` throws std::bad_alloc when the count refuses or the system
// does. `deallocate_block` takes the same size.
void* allocate_block(std::size_t bytes);
void deallocate_block(void* block, std::size_t bytes) noexcept;

// What becomes of a freed block of an array counted elsewhere: unmapped at once, or kept for
// reuse as a `Vector`'s block is, counted as kept until it is taken up again or let go. Kept
// blocks are resident, so arrays freed and made again within one run (a method's working
// vectors, which its own count bounds at their peak) are not kept.
enum class FreedBlocks : bool { Unmapped, Kept };

// Blocks of arrays that are counted some other way, as a whole before they are made (a
// `Reserved` sum, a method's own count): from MAPPED_FROM bytes on they are mapped on their own,
// as a `Vector`'s are. The C library would serve them from its arenas once a freed block of about
// their size has raised its threshold for mapping, and keep them there after the run: on a
// pool's worker threads, and on Python threads other than the main one, for good, since it trims
// those arenas only from the top. Smaller blocks come from the C library.
// `allocate_uncounted` throws std::bad_alloc when the system refuses; `deallocate_uncounted`
// takes the same size and `freed`.
void* allocate_uncounted(std::size_t bytes, FreedBlocks freed);
void deallocate_uncounted(void* block, std::size_t bytes, FreedBlocks freed) noexcept;

// Where the blocks of an allocator are counted: by the allocator, or as a whole elsewhere (their
// freed blocks unmapped or kept).
enum class CountedBy : uint8_t { Allocator, Elsewhere, ElsewhereKept };

template <class T, CountedBy counted_by>
struct BlockAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = BlockAllocator<U, counted_by>;
    };
    BlockAllocator() noexcept = default;
    template <class U>
    BlockAllocator(const BlockAllocator<U, counted_by>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        if constexpr (counted_by == CountedBy::Allocator) return static_cast<T*>(allocate_block(n * sizeof(T)));
        return static_cast<T*>(allocate_uncounted(n * sizeof(T), freed()));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if constexpr (counted_by == CountedBy::Allocator)
            deallocate_block(p, n * sizeof(T));
        else
            deallocate_uncounted(p, n * sizeof(T), freed());
    }
    static constexpr FreedBlocks freed() {
        return counted_by == CountedBy::ElsewhereKept ? FreedBlocks::Kept : FreedBlocks::Unmapped;
    }
    template <class U>
    bool operator==(const BlockAllocator<U, counted_by>&) const noexcept {
        return true;
    }
};

// The allocator of large arrays.
template <class T>
using Counted = BlockAllocator<T, CountedBy::Allocator>;
template <class T>
using Vector = std::vector<T, Counted<T>>;

// The allocator of arrays counted elsewhere.
template <class T>
using Mapped = BlockAllocator<T, CountedBy::Elsewhere>;
template <class T>
using MappedVector = std::vector<T, Mapped<T>>;
// The same, for arrays that outlive the calls that make them, whose freed blocks are kept.
template <class T>
using KeptMappedVector = std::vector<T, BlockAllocator<T, CountedBy::ElsewhereKept>>;

// Bytes counted for memory that code outside the ledger allocates (a mapping, a library's arrays,
// objects handed to Python); refused with std::bad_alloc as a block would be. Given back when the
// object goes; moving hands the count on with the memory it stands for.
class Reserved {
public:
    Reserved() = default;
    explicit Reserved(uint64_t bytes) { grow_to(bytes); }
    ~Reserved() { shrink_to(0); }
    Reserved(const Reserved&) = delete;
    Reserved& operator=(const Reserved&) = delete;
    Reserved(Reserved&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
    Reserved& operator=(Reserved&& other) noexcept {
        if (this != &other) {
            shrink_to(0);
            bytes_ = other.bytes_;
            other.bytes_ = 0;
        }
        return *this;
    }
    // Counts up to `bytes` in all (never fewer than are counted already).
    void grow_to(uint64_t bytes) {
        if (!try_grow_to(bytes)) throw std::bad_alloc();
    }
    // As grow_to, false with nothing more counted when the count refuses.
    bool try_grow_to(uint64_t bytes) {
        if (bytes <= bytes_) return true;
        if (!take(bytes - bytes_)) return false;
        bytes_ = bytes;
        return true;
    }
    // Gives back all but `bytes` (nothing when no more are counted), as the memory is freed part
    // by part to the C library (see `give_back`).
    void shrink_to(uint64_t bytes) noexcept {
        if (bytes >= bytes_) return;
        give_back(bytes_ - bytes);
        bytes_ = bytes;
    }
    // The same for memory that no allocator keeps for the process (see `uncount`).
    void uncount_to(uint64_t bytes) noexcept {
        if (bytes >= bytes_) return;
        uncount(bytes_ - bytes);
        bytes_ = bytes;
    }
    uint64_t bytes() const { return bytes_; }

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
                auto result = parallel::caller_only() ? body() : oneapi::tbb::this_task_arena::isolate(body);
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

}  // namespace ledger

namespace ledger::testing_hooks {
// Replaces the allowance read from the memory budget by `bytes` for scopes that start from now
// on (none: read the budget again).
void set_allowance(std::optional<uint64_t> bytes);
// The largest count since the first live scope started, and the count when it started.
uint64_t peak();
uint64_t count_at_start();
}  // namespace ledger::testing_hooks
