// State memory: one anonymous private mapping per state, 2 MiB aligned and a whole number of
// 2 MiB pages long, so the kernel can back it with huge pages. Every 4096-byte page is first
// written by a pool worker, which spreads the page faults (and, on multi-socket machines, the
// pages) over the workers that will later sweep the state. A buffer's mapping is counted in the
// process's ledger from before it is touched until it is given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "ledger.hpp"

namespace memory {

inline constexpr std::size_t ALIGNMENT = std::size_t{1} << 21;  // 2 MiB
inline constexpr std::size_t PAGE = 4096;
inline constexpr std::size_t TOUCH_PAGES_PER_TASK = 512;

// A mapping [ptr, ptr + mapped_len) that nobody owns yet.
struct Mapping {
    void* ptr = nullptr;
    std::size_t mapped_len = 0;  // bytes, a multiple of ALIGNMENT
};

// The bytes a mapping of at least `bytes` bytes takes: rounded up to a multiple of 2 MiB, one
// 2 MiB page for 0; none when the rounding or the alignment slack would overflow.
std::optional<std::size_t> mapped_size(std::size_t bytes);

// Maps mapped_size(bytes) bytes at a 2 MiB boundary, or returns the operating system's error
// code. Sizes mapped_size refuses are refused with ENOMEM, as the system would refuse them.
// `counted` holds the mapping's count; when no mapping of just that size lands on a boundary, the
// 2 MiB more that finding one maps for a moment are counted in it while they are mapped, and a
// refusal of the ledger is ENOMEM.
std::variant<Mapping, int> map_aligned(std::size_t bytes, ledger::Reserved& counted);

// Releases a mapping; the result of the unmapping is ignored.
void unmap(Mapping mapping) noexcept;

// Writes a zero byte to every 4096-byte page of the mapping, split over the current pool in
// pieces of at least TOUCH_PAGES_PER_TASK pages.
void first_touch(Mapping mapping);

// `len` scalars of type T in a first-touched mapping that this value owns; moving transfers
// ownership (and the count), dropping unmaps and uncounts. Fresh mappings read as zeros.
template <class T>
struct Buffer {
    T* ptr = nullptr;
    std::size_t len = 0;         // scalars
    std::size_t mapped_len = 0;  // bytes mapped: len * sizeof(T) rounded up to 2 MiB
    ledger::Reserved counted;    // mapped_len, less what discard gave back

    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept
        : ptr(std::exchange(other.ptr, nullptr)),
          len(std::exchange(other.len, 0)),
          mapped_len(std::exchange(other.mapped_len, 0)),
          counted(std::move(other.counted)) {}
    Buffer& operator=(Buffer&& other) noexcept {
        if (this != &other) {
            release();
            ptr = std::exchange(other.ptr, nullptr);
            len = std::exchange(other.len, 0);
            mapped_len = std::exchange(other.mapped_len, 0);
            counted = std::move(other.counted);
        }
        return *this;
    }
    ~Buffer() { release(); }

    // A zero-filled buffer of `len` scalars, or the operating system's error code. The size
    // check against overflow happens before anything is requested. `counted` is what the caller
    // has counted for it already; it is grown to the mapping's bytes before the mapping is made,
    // and a refusal of the ledger throws std::bad_alloc.
    static std::variant<Buffer, int> allocate(std::size_t len, ledger::Reserved counted = {});

    // Gives the pages of bytes [first, first + bytes) back to the system and uncounts them; both
    // are multiples of 2 MiB within the mapping, and each page is given back at most once. The
    // pages read as zeros afterwards.
    void discard(std::size_t first, std::size_t bytes) noexcept;

private:
    void release() noexcept {
        if (ptr != nullptr) unmap(Mapping{ptr, mapped_len});
        ptr = nullptr;
        len = 0;
        mapped_len = 0;
        counted.uncount_to(0);
    }
};

}  // namespace memory
