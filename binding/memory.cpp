#include "memory.hpp"

#include <atomic>

#include "system.hpp"

namespace binding {
namespace {

constexpr uint64_t CHECKED_FROM = uint64_t{1} << 20;    // a count this large opens a scope
constexpr uint64_t UNCHECKED_BYTES = uint64_t{1} << 24;  // so does one that brings the unchecked here

// Bytes counted without a scope since a count last opened one, by every call of the process.
std::atomic<uint64_t> unchecked{0};

}  // namespace

void Counting::grow(ledger::Reserved& count, uint64_t bytes) {
    if (bytes <= count.bytes()) return;
    const uint64_t more = bytes - count.bytes();
    if (!scope_) {
        if (more < CHECKED_FROM && unchecked.fetch_add(more) + more < UNCHECKED_BYTES) {
            count.grow_to(bytes);
            return;
        }
        unchecked.store(0);
        scope_.emplace();
    }
    count.grow_to(bytes);
}

void Counting::give_back(ledger::Reserved& count, uint64_t bytes) {
    const uint64_t less = count.bytes() - bytes;
    count.shrink_to(bytes);
    uint64_t now = unchecked.load();
    while (!unchecked.compare_exchange_weak(now, now > less ? now - less : 0)) {
    }
}

void does_not_fit(const std::string& what) {
    const auto budget = static_cast<uint64_t>(system_info::memory_budget());
    py::raise(PyExc_RuntimeError, what + " in the " + std::to_string(budget) + " bytes of memory available");
}

}  // namespace binding
