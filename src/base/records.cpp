/*
 * Converts between method codes and user names, renders a run failure as text, and reads the
 * monotonic clock.
 */
#include "base/records.hpp"

#include <cstring>
#include <ctime>

namespace simulator {
namespace {
constexpr const char* BACKEND_NAMES[] = {"auto", "statevector", "stabilizer", "mps", "near_clifford"};
}

const char* backend_name(uint8_t code) {
    // Codes 0 to 4 index the table in enum order, and every other code falls back.
    return code < 5 ? BACKEND_NAMES[code] : "auto";
}

std::optional<Backend> parse_backend(std::string_view name) {
    // Matching is exact and case-sensitive, and any other name gives no value.
    if (name == "auto") return Backend::Auto;
    if (name == "statevector" || name == "state_vector") return Backend::Statevector;
    if (name == "stabilizer") return Backend::Stabilizer;
    if (name == "mps" || name == "matrix_product_state") return Backend::Mps;
    if (name == "near_clifford" || name == "nearclifford") return Backend::NearClifford;
    return std::nullopt;
}

std::string RunError::text() const {
    if (const auto* code = std::get_if<int32_t>(&cause)) {
        char buffer[256];
        // The GNU strerror_r may return a static string instead of filling the buffer.
        const char* description = strerror_r(*code, buffer, sizeof buffer);
        return std::string(description) + " (os error " + std::to_string(*code) + ")";
    }
    return std::get<std::string>(cause);
}

double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 3 s and 500000000 ns give 3.5.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace simulator
