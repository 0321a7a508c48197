/*
 * Applies a dense gate matrix to chosen qubits of a state vector in place, one group of 2^L
 * amplitudes at a time: it gathers the amplitudes the gate mixes, multiplies them by the matrix,
 * then scatters the products back.
 */
#include "reference.hpp"

#include <bit>
#include <vector>

#include "error.hpp"

namespace reference {

void apply(std::span<matrix::Complex> state, const matrix::Matrix& gate,
           std::span<const uint64_t> qubits) {
    using matrix::Complex;
    const uint64_t size = state.size();
    error::check(std::has_single_bit(size), "std::has_single_bit(state.size())");
    const unsigned num_qubits = static_cast<unsigned>(std::countr_zero(size));
    const size_t width = qubits.size();
    error::check(width < 64 && gate.dim == (uint64_t{1} << width),
                 "gate.dim == 1 << qubits.size()");

    uint64_t mask = 0;
    for (const uint64_t q : qubits) {
        error::check(q < num_qubits, "q < num_qubits");
        error::check((mask >> q & 1) == 0, "qubits are distinct");
        mask |= uint64_t{1} << q;
    }
    const uint64_t dim = gate.dim;
    // offset[a] places bit j of a at bit qubits[j]: with qubits {2, 0}, a = 1 gives 4, a = 2 gives
    // 1 and a = 3 gives 5.
    std::vector<uint64_t> offset(dim, 0);
    for (uint64_t a = 0; a < dim; ++a)
        for (size_t j = 0; j < width; ++j)
            if (a >> j & 1) offset[a] |= uint64_t{1} << qubits[j];

    std::vector<Complex> gathered(dim);
    std::vector<Complex> result(dim);
    uint64_t b = 0;
    for (;;) {
        for (uint64_t a = 0; a < dim; ++a) gathered[a] = state[b + offset[a]];
        // Rows go into result first, because writing state directly would change amplitudes that
        // later rows still read.
        for (uint64_t r = 0; r < dim; ++r) {
            Complex sum{0.0, 0.0};
            const Complex* row = &gate.entries[r * dim];
            for (uint64_t a = 0; a < dim; ++a) sum = sum + row[a] * gathered[a];
            result[r] = sum;
        }
        for (uint64_t r = 0; r < dim; ++r) state[b + offset[r]] = result[r];
        // The next index with every gate bit clear.
        const uint64_t following = ((b | mask) + 1) & ~mask;
        // With mask 0b010 and b = 0b001, b | mask is 0b011, plus 1 is 0b100; reaching size ends
        // the sweep, and the second test catches a wrap to 0.
        if (following >= size || following <= b) break;
        b = following;
    }
}

}  // namespace reference
