/*
 * Implements the generator declared in the header. A 64-bit seed is expanded through a PCG32
 * stream, or a per-thread generator supplies the seed bytes. Both routes end in from_seed_bytes,
 * which takes the state from the first 16 bytes and an odd increment from the last 16. Each draw
 * advances the 128-bit state by one multiply-add step and folds it to 64 bits.
 */
#include "base/random.hpp"

#include <array>
#include <cstring>
#include <random>

#include "system.hpp"

namespace simulator {
namespace {

// The 128-bit multiplier that step uses, built from two 64-bit halves because standard C++ has no
// 128-bit literal.
constexpr unsigned __int128 MULTIPLIER =
    (static_cast<unsigned __int128>(0x2360ED051FC65DA4ULL) << 64) | 0x4385DF649FCCF645ULL;

void step(RandomGenerator& g) { g.state = g.state * MULTIPLIER + g.increment; }

unsigned __int128 read_le128(const uint8_t* bytes) {
    unsigned __int128 v = 0;
    // Walking from byte 15 down leaves byte 0 as the lowest byte: bytes 01 00 … 00 read as 1.
    for (int i = 15; i >= 0; --i) v = (v << 8) | bytes[i];
    return v;
}

RandomGenerator from_seed_bytes(const std::array<uint8_t, 32>& bytes) {
    RandomGenerator g;
    g.state = read_le128(bytes.data());
    // Setting the low bit keeps the increment odd whatever the seed bytes hold.
    g.increment = read_le128(bytes.data() + 16) | 1;
    g.state += g.increment;
    step(g);
    return g;
}

}  // namespace

RandomGenerator RandomGenerator::from_seed(uint64_t seed) {
    // A PCG32 stream fills the 32 seed bytes, one little-endian word at a time.
    std::array<uint8_t, 32> bytes{};
    uint64_t s = seed;
    for (int w = 0; w < 8; ++w) {
        s = s * 6364136223846793005ULL + 11634580027462260723ULL;
        uint32_t xorshifted = static_cast<uint32_t>(((s >> 18) ^ s) >> 27);
        unsigned rot = static_cast<unsigned>(s >> 59);
        // The & 31 turns a zero rotation into a shift by 0, not by 32, which would be undefined
        // for a 32-bit value.
        uint32_t word = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
        for (int b = 0; b < 4; ++b) bytes[w * 4 + b] = static_cast<uint8_t>(word >> (8 * b));
    }
    return from_seed_bytes(bytes);
}

RandomGenerator RandomGenerator::from_thread_generator() {
    // Seeded from the system's entropy on a thread's first use, and again in a child of a fork,
    // which would otherwise draw what its parent (and every other child) draws next.
    struct Seeded {
        RandomGenerator generator;
        uint64_t generation = 0;
        bool seeded = false;
    };
    thread_local Seeded thread_state;
    const uint64_t generation = system_info::fork_generation();
    if (!thread_state.seeded || thread_state.generation != generation) {
        std::random_device device;
        std::array<uint8_t, 32> bytes{};
        for (int i = 0; i < 32; i += 4) {
            uint32_t v = device();
            std::memcpy(bytes.data() + i, &v, 4);
        }
        thread_state = {from_seed_bytes(bytes), generation, true};
    }
    RandomGenerator& thread_generator = thread_state.generator;
    std::array<uint8_t, 32> bytes{};
    // Four outputs seed the returned generator and advance the thread's generator four steps, so
    // successive calls on one thread return different generators.
    for (int i = 0; i < 32; i += 8) {
        uint64_t v = thread_generator.next_u64();
        std::memcpy(bytes.data() + i, &v, 8);
    }
    return from_seed_bytes(bytes);
}

uint64_t RandomGenerator::next_u64() {
    step(*this);
    uint64_t hi = static_cast<uint64_t>(state >> 64);
    uint64_t lo = static_cast<uint64_t>(state);
    // The top six bits of the new state choose a rotation from 0 to 63; the & 63 below keeps a
    // zero rotation from shifting by 64.
    unsigned rot = static_cast<unsigned>(state >> 122);
    uint64_t x = hi ^ lo;
    return (x >> rot) | (x << ((64 - rot) & 63));
}

}  // namespace simulator
