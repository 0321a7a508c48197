/*
 * Updates the dense amplitudes of the active positions. Updates cover Pauli rotations, projections
 * and expectation values, the six Cliffords the collapse uses, and adding or dropping a position.
 * A Pauli mask flips the bits in x and sends j to j ^ x, with a phase that phase_power works out
 * per index. Updates that mix amplitudes visit each pair (j, j ^ x) once through for_pairs, taking
 * the j whose lowest x bit is clear. Diagonal updates visit every index alone. bytes_for and
 * growth_bytes give the bytes a run reckons for a vector.
 */
#include "nearclifford/dense.hpp"

#include <bit>
#include <cmath>

#include "error.hpp"

namespace nearclifford::dense {
namespace {

// Power of i of the phase ph(k) = i^m * (-1)^(sign + popcount(k & z)).
inline unsigned phase_power(const PauliMask& mask, uint64_t k) {
    // P|k> = i^power |k ^ x>: Z^z gives (-1)^popcount(k & z), X^x flips the bits, and the mask
    // adds i^m and its sign. For Y on position 0 (x = z = 1): k = 0 gives power 1 (Y|0> = i|1>),
    // and k = 1 gives 3 (Y|1> = -i|0>).
    const unsigned m = static_cast<unsigned>(std::popcount(mask.x & mask.z));
    const unsigned minus = (mask.sign ? 1u : 0u) + static_cast<unsigned>(std::popcount(k & mask.z));
    return (m + 2u * minus) & 3u;
}

// The two's complement isolates the lowest set bit: 0b1100 gives 0b0100, and 0 gives 0.
inline uint64_t lowest_bit(uint64_t v) { return v & (~v + 1); }

}  // namespace

double bytes_for(uint64_t active_positions) {
    // 16 bytes per amplitude times 2^k, so k = 3 gives 128. The cap keeps the exponent an int.
    // From k = 1020 on ldexp overflows to infinity, which no budget fits.
    return std::ldexp(16.0, static_cast<int>(std::min<uint64_t>(active_positions, 4096)));
}

double growth_bytes(uint64_t active_positions) {
    // k = 3 gives 128 + 64 = 192. k = 0 has no smaller vector and gives 16.
    return bytes_for(active_positions) + (active_positions > 0 ? bytes_for(active_positions - 1) : 0.0);
}

// The appended half holds every index with the new top bit set, so zeros there put that position
// in |0>.
void Dense::grow() { amplitudes.resize(amplitudes.size() * 2, Complex{0.0, 0.0}); }

void Dense::rotate(const PauliMask& mask, double angle) {
    const double half = angle * 0.5;
    const double c = std::cos(half);
    const double s = std::sin(half);
    Complex* amp = amplitudes.data();
    // With x zero, m is 0, so the power is 0 or 2: bit 1 marks the eigenvalue -1, which gets c + i
    // s.
    if (mask.x == 0) {
        // exp(-i angle/2 e) = c - i s e for the eigenvalue e = +-1 of index j.
        const Complex plus{c, -s};
        const Complex minus{c, s};
        for_pairs(0, [&](std::size_t j) {
            amp[j] = amp[j] * ((phase_power(mask, j) & 2u) ? minus : plus);
        });
        return;
    }
    // -i s ph(k) = s * i^(3 + power of ph(k)).
    for_pairs(lowest_bit(mask.x), [&](std::size_t j) {
        // k has the lowest x bit set while j has it clear, so each pair is written once, by one
        // body.
        const std::size_t k = j ^ mask.x;
        const Complex a = amp[j];
        const Complex b = amp[k];
        amp[j] = scale(a, c) + scale(times_i_power(b, 3u + phase_power(mask, k)), s);
        amp[k] = scale(b, c) + scale(times_i_power(a, 3u + phase_power(mask, j)), s);
    });
}

double Dense::expectation(const PauliMask& mask) const { return expectation_and_norm(mask).value; }

Expectation Dense::expectation_and_norm(const PauliMask& mask) const {
    const Complex* amp = amplitudes.data();
    const std::size_t len = amplitudes.size();
    auto term = [&](std::size_t j) {
        const std::size_t k = j ^ mask.x;
        // This fires when x has a bit at or above the active positions, so the partner lies past
        // the vector.
        if (k >= len) error::fail("index out of bounds: the partner index is past the vector");
        const Complex w = times_i_power(amp[k], phase_power(mask, k));
        const double re = amp[j].re * amp[j].re;
        const double im = amp[j].im * amp[j].im;
        return Expectation{amp[j].re * w.re + amp[j].im * w.im, re + im};
    };
    if (len < PARALLEL_LENGTH) {
        // -0.0 added to any x gives x exactly, so the serial total starts without changing a
        // signed zero.
        Expectation total{-0.0, -0.0};
        for (std::size_t j = 0; j < len; ++j) total = total + term(j);
        return total;
    }
    return parallel::sum<Expectation>(len, PIECE_LENGTH, [&](std::size_t begin, std::size_t end) {
        Expectation total = term(begin);
        for (std::size_t j = begin + 1; j < end; ++j) total = total + term(j);
        return total;
    });
}

void Dense::project(const PauliMask& mask, double s, double factor) {
    Complex* amp = amplitudes.data();
    // The diagonal case: the factor becomes factor(1 + s e), so for s = +1 an index with
    // eigenvalue -1 goes to 0 and one with +1 is doubled and scaled.
    if (mask.x == 0) {
        for_pairs(0, [&](std::size_t j) {
            const double e = (phase_power(mask, j) & 2u) ? -s : s;
            amp[j] = scale(amp[j] + scale(amp[j], e), factor);
        });
        return;
    }
    for_pairs(lowest_bit(mask.x), [&](std::size_t j) {
        const std::size_t k = j ^ mask.x;
        const Complex a = amp[j];
        const Complex b = amp[k];
        amp[j] = scale(a + scale(times_i_power(b, phase_power(mask, k)), s), factor);
        amp[k] = scale(b + scale(times_i_power(a, phase_power(mask, j)), s), factor);
    });
}

void Dense::shrink(unsigned position) {
    const std::size_t half = amplitudes.size() / 2;
    const uint64_t low = (uint64_t{1} << position) - 1;
    Amplitudes kept(half);
    const Complex* old = amplitudes.data();
    parallel::for_ranges(half, SHRINK_PIECE_LENGTH, [&](std::size_t begin, std::size_t end) {
        // Inserts a zero bit at position. With position 1, kept j = 0b101 reads old 0b1001. Reads
        // touch only the old buffer, so the pieces may run at once.
        for (std::size_t j = begin; j < end; ++j) kept[j] = old[(j & low) | ((j & ~low) << 1)];
    });
    amplitudes = std::move(kept);
}

void Dense::apply(const stabilizer::Clifford& gate) {
    using K = stabilizer::Clifford::Kind;
    const auto a = static_cast<unsigned>(gate.a), b = static_cast<unsigned>(gate.b);
    switch (gate.kind) {
        case K::H: apply_h(a); return;
        case K::S: apply_s(a); return;
        case K::Sdg: apply_sdg(a); return;
        case K::X: apply_x(a); return;
        case K::CX: apply_cx(a, b); return;
        case K::CZ: apply_cz(a, b); return;
        default: error::fail("internal error: entered unreachable code: " + gate.debug() + " is not used on positions");
    }
}

void Dense::apply_h(unsigned p) {
    const uint64_t bit = uint64_t{1} << p;
    // 1/sqrt(2). a is the component with the bit clear and b its partner with the bit set.
    const double h = 0.7071067811865476;
    Complex* amp = amplitudes.data();
    for_pairs(bit, [&](std::size_t j) {
        const Complex a = amp[j];
        const Complex b = amp[j ^ bit];
        amp[j] = scale(a + b, h);
        amp[j ^ bit] = scale(a - b, h);
    });
}

void Dense::apply_s(unsigned p) {
    const uint64_t bit = uint64_t{1} << p;
    Complex* amp = amplitudes.data();
    for_pairs(0, [&](std::size_t j) {
        // Only indices with the bit set, the |1> part, get i. Sdg below uses i^3 = -i.
        if (j & bit) amp[j] = times_i_power(amp[j], 1);
    });
}

void Dense::apply_sdg(unsigned p) {
    const uint64_t bit = uint64_t{1} << p;
    Complex* amp = amplitudes.data();
    for_pairs(0, [&](std::size_t j) {
        if (j & bit) amp[j] = times_i_power(amp[j], 3);
    });
}

void Dense::apply_x(unsigned p) {
    const uint64_t bit = uint64_t{1} << p;
    Complex* amp = amplitudes.data();
    for_pairs(bit, [&](std::size_t j) { std::swap(amp[j], amp[j ^ bit]); });
}

void Dense::apply_cx(unsigned control, unsigned target) {
    const uint64_t c = uint64_t{1} << control;
    const uint64_t t = uint64_t{1} << target;
    Complex* amp = amplitudes.data();
    // Visits indices with the target bit clear and swaps the two only where the control bit is
    // set.
    for_pairs(t, [&](std::size_t j) {
        if (j & c) std::swap(amp[j], amp[j ^ t]);
    });
}

void Dense::apply_cz(unsigned a, unsigned b) {
    const uint64_t both = (uint64_t{1} << a) | (uint64_t{1} << b);
    Complex* amp = amplitudes.data();
    for_pairs(0, [&](std::size_t j) {
        // Negates the amplitudes of indices with both bits set.
        if ((j & both) == both) amp[j] = Complex{-amp[j].re, -amp[j].im};
    });
}

}  // namespace nearclifford::dense
