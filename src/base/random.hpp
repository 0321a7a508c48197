// The PCG XSL RR 128/64 generator every method draws from, with the standard 64-bit seed
// expansion (a PCG32 stream fills the 32-byte seed).
#pragma once

#include <cstdint>

namespace simulator {

struct RandomGenerator {
    unsigned __int128 state = 0;
    unsigned __int128 increment = 1;  // always odd

    static RandomGenerator from_seed(uint64_t seed);
    // Seeded from the running thread's generator, itself seeded from OS entropy.
    static RandomGenerator from_thread_generator();

    uint64_t next_u64();
    // (next_u64() >> 11) * 2^-53, in [0, 1).
    double next_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }
    // Bit 31 of the next output.
    bool next_bool() { return (next_u64() >> 31) & 1; }
};

}  // namespace simulator
