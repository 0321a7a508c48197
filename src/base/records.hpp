// Run settings, run statistics, run results and the run failure value shared by every
// simulation method and by the Python module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/counts.hpp"

namespace simulator {

enum class Backend : uint8_t { Auto = 0, Statevector = 1, Stabilizer = 2, Mps = 3, NearClifford = 4 };
inline constexpr uint8_t BACKEND_NOT_RECORDED = 255;

// Canonical user name of a method code; 255 (not recorded) reads "auto".
const char* backend_name(uint8_t code);
// Byte-exact spellings: "auto", "statevector", "state_vector", "stabilizer", "mps",
// "matrix_product_state", "near_clifford", "nearclifford".
std::optional<Backend> parse_backend(std::string_view name);

struct Options {
    std::optional<uint64_t> seed;
    std::optional<uint32_t> region_bits = 14;  // log2 of 64-byte blocks per cache-blocking region
    uint64_t max_fused_qubits = 4;
    uint64_t max_bond_dimension = 256;
    double truncation_threshold = 1e-16;
    Backend backend = Backend::Auto;
};

struct Stats {
    std::optional<double> fidelity;               // MPS only
    std::optional<uint64_t> max_bond_dimension;   // MPS only
    std::optional<uint64_t> peak_active_qubits;   // near-Clifford only
    uint64_t gates = 0;
    uint64_t fused_ops = 0;  // not shown to Python
    uint64_t passes = 0;     // not shown to Python
    double gate_seconds = 0.0;
    double measure_seconds = 0.0;
    uint8_t backend = BACKEND_NOT_RECORDED;
};

struct RunResult {
    Stats stats;
    Counts counts;
};

// The failure of one run: an operating-system error code, or a backend's message.
struct RunError {
    std::variant<int32_t, std::string> cause;

    static RunError os(int32_t code) { return RunError{code}; }
    static RunError message(std::string text) { return RunError{std::move(text)}; }
    // "<strerror text> (os error <code>)" or the message itself.
    std::string text() const;
};

// Seconds on the monotonic clock since an arbitrary origin: whole seconds + nanoseconds / 1e9.
double monotonic_seconds();

}  // namespace simulator
