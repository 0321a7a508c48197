// The dense amplitudes of the active qubits of a near-Clifford state: the only floating-point
// work of the method. Amplitudes are one contiguous array of complex doubles; bit i of an index
// is active position i, so position 0 is the least significant bit. Index loops run on the
// calling thread below 2^14 amplitudes and on the current pool from there on; every sum goes
// through the fixed summation tree of the parallel layer, so the bits of a result never depend
// on the number of workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ledger.hpp"
#include "matrix.hpp"
#include "parallel.hpp"
#include "stabilizer/clifford.hpp"

namespace nearclifford::dense {

using matrix::Complex;

// A Pauli product on the active positions: (-1)^sign * i^popcount(x & z) * X^x * Z^z, so a
// position with both bits set carries the ordinary Y.
struct PauliMask {
    uint64_t x = 0;  // bit i: X or Y at position i
    uint64_t z = 0;  // bit i: Z or Y at position i
    bool sign = false;
    friend bool operator==(const PauliMask&, const PauliMask&) = default;
};

// Re <phi|P|phi> and <phi|phi> of one pass: a Z measurement reads its probabilities from both,
// since rounding leaves the norm of phi a little off 1.
struct Expectation {
    double value = 0.0;  // Re <phi|P|phi>
    double norm = 0.0;   // <phi|phi>
    friend Expectation operator+(Expectation a, Expectation b) {
        return {a.value + b.value, a.norm + b.norm};
    }
};

// Vectors shorter than this stay on the calling thread.
inline constexpr std::size_t PARALLEL_LENGTH = std::size_t{1} << 14;
// Smallest piece of a parallel index loop or sum.
inline constexpr std::size_t PIECE_LENGTH = 4096;
// Smallest piece of the parallel copy in `shrink`.
inline constexpr std::size_t SHRINK_PIECE_LENGTH = std::size_t{1} << 14;

// a * i^power, exactly (the parts are swapped and negated, never multiplied).
inline Complex times_i_power(Complex a, unsigned power) {
    switch (power & 3u) {
        case 0: return a;
        case 1: return {-a.im, a.re};
        case 2: return {-a.re, -a.im};
        default: return {a.im, -a.re};
    }
}

// Counted as a whole by the run before they are made (see growth_bytes).
using Amplitudes = ledger::MappedVector<Complex>;

struct Dense {
    Amplitudes amplitudes{Complex{1.0, 0.0}};  // 2^k entries for k active positions

    std::size_t size() const { return amplitudes.size(); }

    // Appends as many zeros as the vector holds: a new top position in |0>.
    void grow();
    // Applies exp(-i * angle / 2 * P).
    void rotate(const PauliMask& mask, double angle);
    // Re <phi|P|phi>, without normalising first.
    double expectation(const PauliMask& mask) const;
    // The same value and the squared norm, summed side by side in one fixed order.
    Expectation expectation_and_norm(const PauliMask& mask) const;
    // phi <- factor * (phi + s * P * phi), with s = +1 or -1.
    void project(const PauliMask& mask, double s, double factor);
    // Drops position p; the caller guarantees that the half with bit p set is zero.
    void shrink(unsigned position);

    // H, S, Sdg, X, CX or CZ whose fields are positions; any other gate is an internal error.
    void apply(const stabilizer::Clifford& gate);
    // The basis changes on positions that the collapse uses.
    void apply_h(unsigned p);
    void apply_s(unsigned p);
    void apply_sdg(unsigned p);
    void apply_x(unsigned p);
    void apply_cx(unsigned control, unsigned target);
    void apply_cz(unsigned a, unsigned b);

    // body(j) for every index j with (j & pair_bit) == 0; pair_bit has at most one bit set.
    // A body may touch j and j's partner only, so all visits may run at once.
    template <class Body>
    void for_pairs(uint64_t pair_bit, Body&& body) {
        const std::size_t len = amplitudes.size();
        if (len < PARALLEL_LENGTH) {
            for (std::size_t j = 0; j < len; ++j)
                if ((j & pair_bit) == 0) body(j);
            return;
        }
        parallel::for_ranges(len, PIECE_LENGTH, [&](std::size_t begin, std::size_t end) {
            for (std::size_t j = begin; j < end; ++j)
                if ((j & pair_bit) == 0) body(j);
        });
    }
};

// Bytes of a dense vector over k active positions (a double, so no shift overflows).
double bytes_for(uint64_t active_positions);

// Bytes a vector over k active positions takes together with the vector it grows from or
// shrinks to: growing and dropping a position both fill a new buffer before the old one goes.
double growth_bytes(uint64_t active_positions);

}  // namespace nearclifford::dense
