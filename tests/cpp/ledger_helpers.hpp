// What tests of the memory ledger share: the allowance a test sets, put back when it ends, and
// how far the count grew in the scopes it ran.
#pragma once

#include <cstdint>
#include <optional>

#include "ledger.hpp"

namespace ledger_helpers {

inline constexpr uint64_t MIB = uint64_t{1} << 20;

// Restores the allowance read from the memory budget when the test ends.
struct AllowanceGuard {
    ~AllowanceGuard() { ledger::testing_hooks::set_allowance(std::nullopt); }
};

// The most the count grew above what it held when the first live scope started.
inline uint64_t growth() { return ledger::testing_hooks::peak() - ledger::testing_hooks::count_at_start(); }

}  // namespace ledger_helpers
