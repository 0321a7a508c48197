// Bit-exact comparisons of complex values and matrices, and the text of an internal error.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

#include "error.hpp"
#include "matrix.hpp"

namespace matrix_helpers {

inline bool same_bits(matrix::Complex a, matrix::Complex b) {
    return std::bit_cast<uint64_t>(a.re) == std::bit_cast<uint64_t>(b.re) &&
           std::bit_cast<uint64_t>(a.im) == std::bit_cast<uint64_t>(b.im);
}

// Bit-for-bit equality of every entry, so signed zeros and NaN payloads count.
inline ::testing::AssertionResult identical(const matrix::Matrix& a, const matrix::Matrix& b) {
    if (a.dim != b.dim || a.entries.size() != b.entries.size())
        return ::testing::AssertionFailure() << "sides " << a.dim << " and " << b.dim;
    for (std::size_t i = 0; i < a.entries.size(); ++i)
        if (!same_bits(a.entries[i], b.entries[i]))
            return ::testing::AssertionFailure() << "entry " << i << " differs\n"
                                                 << a.debug() << "\n" << b.debug();
    return ::testing::AssertionSuccess();
}

inline std::string internal_error_of(auto&& call) {
    try {
        call();
    } catch (const error::InternalError& e) {
        return e.message;
    }
    return "<no error>";
}

}  // namespace matrix_helpers
