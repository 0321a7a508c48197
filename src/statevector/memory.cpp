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
    // It may be over-mapped by one alignment unit to find an aligned window.
    if (mapped_len > std::numeric_limits<std::size_t>::max() - ALIGNMENT) return std::nullopt;
    return mapped_len;
}

namespace {

constexpr int PROTECTION = PROT_READ | PROT_WRITE;
constexpr int ANONYMOUS = MAP_PRIVATE | MAP_ANONYMOUS;

bool on_boundary(const void* ptr) { return (reinterpret_cast<std::uintptr_t>(ptr) & (ALIGNMENT - 1)) == 0; }

// `len` bytes mapped exactly at `at`, or null: a place that is not free is not taken (kernels
// before 4.17, which do not know the flag, take the address as a hint only, and a mapping
// elsewhere is given back).
void* map_at(std::uintptr_t at, std::size_t len) {
#ifdef MAP_FIXED_NOREPLACE
    constexpr int flags = ANONYMOUS | MAP_FIXED_NOREPLACE;
#else
    constexpr int flags = ANONYMOUS;
#endif
    void* wanted = reinterpret_cast<void*>(at);
    void* ptr = mmap(wanted, len, PROTECTION, flags, -1, 0);
    if (ptr == MAP_FAILED) return nullptr;
    if (ptr == wanted) return ptr;
    munmap(ptr, len);
    return nullptr;
}

}  // namespace

std::variant<Mapping, int> map_aligned(std::size_t bytes, ledger::Reserved& counted) {
    const std::optional<std::size_t> size = mapped_size(bytes);
    if (!size) return ENOMEM;
    const std::size_t mapped_len = *size;

    // Mapped at its own size first, so that it takes no more address space than its count: a
    // kernel that places large anonymous mappings on huge-page boundaries (Linux 6.7 on) puts it
    // on one, and elsewhere the boundary just below where it landed is most often free, as
    // mappings are placed downwards from the highest free gap.
    void* ptr = mmap(nullptr, mapped_len, PROTECTION, ANONYMOUS, -1, 0);
    if (ptr == MAP_FAILED) return errno;
    if (ptr == nullptr) {
        munmap(nullptr, mapped_len);
        error::fail("allocation returned null");
    }
    if (!on_boundary(ptr)) {
        const std::uintptr_t below = reinterpret_cast<std::uintptr_t>(ptr) & ~std::uintptr_t{ALIGNMENT - 1};
        munmap(ptr, mapped_len);
        ptr = below == 0 ? nullptr : map_at(below, mapped_len);
    }
    if (ptr == nullptr) {
        // Over-mapped by one alignment unit and trimmed at both ends, which leaves an aligned
        // window. The unit is address space the count must see while it is mapped: under an
        // address-space limit it is what makes the mapping fail where the count had room.
        const std::size_t request = mapped_len + ALIGNMENT;
        const uint64_t counted_before = counted.bytes();
        if (!counted.try_grow_to(counted_before + ALIGNMENT)) return ENOMEM;
        void* start = mmap(nullptr, request, PROTECTION, ANONYMOUS, -1, 0);
        const int code = errno;
        if (start == MAP_FAILED) {
            counted.uncount_to(counted_before);
            return code;
        }
        const auto first = reinterpret_cast<std::uintptr_t>(start);
        const std::uintptr_t aligned = (first + ALIGNMENT - 1) & ~std::uintptr_t{ALIGNMENT - 1};
        if (aligned > first) munmap(start, aligned - first);
        const std::uintptr_t tail = aligned + mapped_len;
        const std::uintptr_t end = first + request;
        if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
        // The unit was never touched and is unmapped now.
        counted.uncount_to(counted_before);
        if (aligned == 0) {
            munmap(nullptr, mapped_len);
            error::fail("allocation returned null");
        }
        ptr = reinterpret_cast<void*>(aligned);
    }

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
    auto mapped = map_aligned(len * sizeof(T), counted);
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
