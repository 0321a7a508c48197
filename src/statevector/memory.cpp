#include "statevector/memory.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "error.hpp"
#include "parallel.hpp"

namespace memory {

std::optional<std::size_t> mapped_size(std::size_t bytes) {
    if (bytes > std::numeric_limits<std::size_t>::max() - (ALIGNMENT - 1)) return std::nullopt;
    std::size_t mapped_len = (bytes + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
    if (mapped_len == 0) mapped_len = ALIGNMENT;
    // Over-mapped by one alignment unit to find the aligned window.
    if (mapped_len > std::numeric_limits<std::size_t>::max() - ALIGNMENT) return std::nullopt;
    return mapped_len;
}

std::variant<Mapping, int> map_aligned(std::size_t bytes) {
    const std::optional<std::size_t> size = mapped_size(bytes);
    if (!size) return ENOMEM;
    const std::size_t mapped_len = *size;
    const std::size_t request = mapped_len + ALIGNMENT;

    void* start = mmap(nullptr, request, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) return errno;

    // Over-map by one alignment unit and trim both ends, which leaves an aligned window.
    const auto first = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t aligned = (first + ALIGNMENT - 1) & ~std::uintptr_t{ALIGNMENT - 1};
    if (aligned > first) munmap(start, aligned - first);
    const std::uintptr_t tail = aligned + mapped_len;
    const std::uintptr_t end = first + request;
    if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
    if (aligned == 0) {
        munmap(nullptr, mapped_len);
        error::fail("allocation returned null");
    }

    void* ptr = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    // Advisory only: huge pages make the first touch of a fresh state several times faster and
    // cut TLB misses in the sweeps; the mapping works without them.
    madvise(ptr, mapped_len, MADV_HUGEPAGE);
#endif
    return Mapping{ptr, mapped_len};
}

void unmap(Mapping mapping) noexcept {
    if (mapping.ptr != nullptr) munmap(mapping.ptr, mapping.mapped_len);
}

void first_touch(Mapping mapping) {
    auto* bytes = static_cast<volatile unsigned char*>(mapping.ptr);
    const std::size_t pages = mapping.mapped_len / PAGE;
    parallel::for_ranges(pages, TOUCH_PAGES_PER_TASK, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) bytes[k * PAGE] = 0;
    });
}

template <class T>
std::variant<Buffer<T>, int> Buffer<T>::allocate(std::size_t len, ledger::Reserved counted) {
    if (len > std::numeric_limits<std::size_t>::max() / sizeof(T)) return ENOMEM;
    const std::optional<std::size_t> size = mapped_size(len * sizeof(T));
    if (!size) return ENOMEM;
    counted.grow_to(*size);
    auto mapped = map_aligned(len * sizeof(T));
    if (const int* code = std::get_if<int>(&mapped)) return *code;
    Mapping mapping = std::get<Mapping>(mapped);
    try {
        first_touch(mapping);
    } catch (...) {
        unmap(mapping);
        throw;
    }
    Buffer buffer;
    buffer.ptr = static_cast<T*>(mapping.ptr);
    buffer.len = len;
    buffer.mapped_len = mapping.mapped_len;
    buffer.counted = std::move(counted);
    return buffer;
}

template <class T>
void Buffer<T>::discard(std::size_t first, std::size_t bytes) noexcept {
    if (bytes == 0) return;
    // Private anonymous pages are freed at once. Unmapping them instead would leave a hole that
    // another mapping could fill before the buffer unmaps its whole range. A refused call (locked
    // pages) leaves them counted until the buffer goes.
    if (madvise(reinterpret_cast<char*>(ptr) + first, bytes, MADV_DONTNEED) == 0)
        counted.uncount_to(counted.bytes() - bytes);
}

template struct Buffer<float>;
template struct Buffer<double>;

}  // namespace memory
