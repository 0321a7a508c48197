// State construction and inspection for the driver, measurement and run tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "error.hpp"
#include "statevector/kernels.hpp"
#include "matrix.hpp"
#include "statevector/state.hpp"

namespace state_helpers {

template <class Float>
state::StateVector<Float> make_zero(uint64_t n) {
    auto made = state::StateVector<Float>::zero(n);
    if (auto* code = std::get_if<int>(&made)) ADD_FAILURE() << "mapping refused, errno " << *code;
    return std::move(std::get<state::StateVector<Float>>(made));
}

// Physical index of a logical index under the state's map.
template <class Float>
uint64_t physical(const state::StateVector<Float>& s, uint64_t logical) {
    uint64_t p = 0;
    for (std::size_t q = 0; q < s.qubit_map.size(); ++q) p |= ((logical >> q) & 1) << s.qubit_map[q];
    return p;
}

// Writes logical amplitudes into the state, through its map.
template <class Float>
void load(state::StateVector<Float>& s, const std::vector<matrix::Complex>& amps) {
    constexpr uint64_t L = kernels::LANES<Float>;
    for (uint64_t i = 0; i < amps.size(); ++i) {
        const uint64_t a = physical(s, i);
        Float* block = s.data() + (a / L) * 2 * L;
        block[a % L] = static_cast<Float>(amps[i].re);
        block[L + a % L] = static_cast<Float>(amps[i].im);
    }
}

// The logical amplitudes, widened to double.
template <class Float>
std::vector<matrix::Complex> read(const state::StateVector<Float>& s) {
    std::vector<matrix::Complex> out(s.len());
    for (uint64_t i = 0; i < out.size(); ++i) out[i] = s.amplitude(i);
    return out;
}

inline std::string internal_error(auto&& f) {
    try {
        f();
    } catch (const error::InternalError& e) {
        return e.message;
    }
    return "(no error)";
}

template <class Float>
constexpr double tolerance = sizeof(Float) == 8 ? 1e-12 : 2e-5;

}  // namespace state_helpers
