// Unsigned arithmetic that stops at the largest value instead of wrapping: sizes and budgets fed
// by user input compare against limits without an overflow ever passing a check.
#pragma once

#include <cstdint>

namespace saturating {

constexpr uint64_t add(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

constexpr uint64_t mul(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

}  // namespace saturating
