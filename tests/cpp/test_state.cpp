/*
 * Typed Google Test checks of state::StateVector in float and double: a zero state's layout,
 * refusal of too many qubits, and swap_physical, which moves amplitudes between physical qubits
 * and records the relabelling in qubit_map. After each swap, amplitude, to_vec and copy_to must
 * still give the same logical amplitudes as before. The randomise helper writes straight into the
 * block format, where each block of 2*L Floats holds L real parts followed by L imaginary parts.
 * Each refusal is checked by comparing the text internal_error returns for a lambda with the
 * expected message, and the buffer and map are then shown to be unchanged.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <complex>
#include <random>
#include <vector>

#include "error.hpp"
#include "statevector/state.hpp"
#include "state_helpers.hpp"

namespace {

using state_helpers::internal_error;
using state_helpers::make_zero;

// Fills the state with seeded random amplitudes (not normalised; the kernels do not care).
template <class Float>
void randomise(state::StateVector<Float>& s, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    const uint64_t n = s.num_qubits();
    constexpr unsigned L = kernels::LANES<Float>;
    for (uint64_t a = 0; a < s.len(); ++a) {
        // Amplitude a sits in block a/L, at slot a%L for the real part and L+a%L for the imaginary
        // part. With L=4 and a=6, the block starts at Float 8, the real part is at 10 and the
        // imaginary part is at 14.
        Float* block = s.data() + (a / L) * 2 * L;
        block[a % L] = static_cast<Float>(dist(rng));
        block[L + a % L] = static_cast<Float>(dist(rng));
    }
    (void)n;
}

template <class Float>
class StateTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(StateTest, Precisions);

TYPED_TEST(StateTest, ZeroHasOneAmplitudeAndIdentityMap) {
    using Float = TypeParam;
    constexpr uint64_t L = kernels::LANES<Float>;
    for (uint64_t n : {0u, 1u, 2u, 3u, 4u, 10u, 20u}) {
        auto s = make_zero<Float>(n);
        EXPECT_EQ(s.num_qubits(), n);
        EXPECT_EQ(s.len(), uint64_t{1} << n);
        // The buffer never holds less than one full block, so for double with 4 lanes and n=0 it
        // holds 2*max(1,4)=8 Floats, not 2.
        EXPECT_EQ(s.buffer.len, 2 * std::max<uint64_t>(uint64_t{1} << n, L)) << n;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(s.buffer.ptr) % memory::ALIGNMENT, 0u);
        EXPECT_EQ(s.buffer.mapped_len % memory::ALIGNMENT, 0u);
        EXPECT_GE(s.buffer.mapped_len, s.buffer.len * sizeof(Float));
        // num_blocks is a power of two, so its trailing-zero count is its base-2 logarithm.
        EXPECT_EQ(s.region_bits(), std::countr_zero(s.num_blocks()));
        for (uint64_t q = 0; q < n; ++q) EXPECT_EQ(s.qubit_map[q], q);
        EXPECT_EQ(s.buffer.ptr[0], Float{1});
        for (std::size_t i = 1; i < s.buffer.len; ++i) ASSERT_EQ(s.buffer.ptr[i], Float{0}) << n << " " << i;
    }
}

// 56 qubits is refused by the limit check, while 55 gets past it and fails only at mapping.
TYPED_TEST(StateTest, TooManyQubitsIsRefusedBeforeMapping) {
    using Float = TypeParam;
    // A request would come back as an error code (as 55 qubits does below); the internal
    // error shows the limit is checked first.
    EXPECT_EQ(internal_error([] { (void)state::StateVector<Float>::zero(56); }), "too many qubits");
    EXPECT_EQ(internal_error([] { (void)state::StateVector<Float>::zero(1000); }), "too many qubits");
}

TYPED_TEST(StateTest, RefusedMappingReturnsTheErrorCode) {
    using Float = TypeParam;
    // 55 qubits asks for 2^58 or 2^59 bytes, far beyond this machine's address space limits.
    auto made = state::StateVector<Float>::zero(55);
    ASSERT_TRUE(std::holds_alternative<int>(made));
    // A failed mapping comes back as the int alternative holding ENOMEM instead of as a thrown
    // error.
    EXPECT_EQ(std::get<int>(made), ENOMEM);
}

TYPED_TEST(StateTest, SwapPhysicalRefusalsLeaveTheStateUntouched) {
    using Float = TypeParam;
    constexpr uint64_t B = kernels::LANE_BITS<Float>;
    // Qubits below B index lanes inside a block and may not be swapped, and B+6 is the first index
    // out of range.
    auto s = make_zero<Float>(B + 6);
    randomise(s, 7);
    const std::vector<Float> before(s.buffer.ptr, s.buffer.ptr + s.buffer.len);
    struct Case {
        std::vector<std::pair<uint64_t, uint64_t>> pairs;
        std::string message;
    };
    // These cases are a pair touching a lane qubit, a qubit named in two pairs of one pass, or an
    // index beyond num_qubits. A pair naming the same qubit twice also gets the lane-qubit text.
    const Case cases[] = {
        {{{B + 1, B + 1}}, "swap of a lane qubit"},
        {{{B - 1, B + 2}}, "swap of a lane qubit"},
        {{{B + 2, 0}}, "swap of a lane qubit"},
        {{{B, B + 3}, {B + 3, B + 5}}, "qubit swapped twice in one pass"},
        {{{B, B + 3}, {B + 4, B}}, "qubit swapped twice in one pass"},
        {{{B, B + 3}, {B + 4, B + 4}}, "swap of a lane qubit"},
        {{{B, B + 6}}, "assertion failed: a < self.num_qubits() && b < self.num_qubits()"},
        {{{B, 200}}, "assertion failed: a < self.num_qubits() && b < self.num_qubits()"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(internal_error([&] { s.swap_physical(c.pairs); }), c.message);
        // The state is compared with the snapshot after every case, so a pass that had moved some
        // pairs before being refused would fail here.
        EXPECT_EQ(std::vector<Float>(s.buffer.ptr, s.buffer.ptr + s.buffer.len), before);
        for (uint64_t q = 0; q < s.num_qubits(); ++q) EXPECT_EQ(s.qubit_map[q], q);
    }
}

TYPED_TEST(StateTest, SwapPhysicalKeepsTheLogicalState) {
    using Float = TypeParam;
    constexpr uint64_t B = kernels::LANE_BITS<Float>;
    const uint64_t n = B + 16;  // 2^16 blocks: the swap loop splits over the pool
    auto s = make_zero<Float>(n);
    randomise(s, 11);
    std::vector<matrix::Complex> before(s.len());
    for (uint64_t i = 0; i < s.len(); ++i) before[i] = s.amplitude(i);

    // The passes build on one another. The empty pass must change nothing, and a reversed pair
    // such as {B+4, B} must act like its forward form.
    const std::vector<std::vector<std::pair<uint64_t, uint64_t>>> passes = {
        {{B, B + 15}},
        {{B + 1, B + 3}, {B + 2, B + 10}, {B + 15, B + 4}},
        {},
        {{B + 4, B}, {B + 3, B + 1}},
        // Seven pairs: two bits stay free, and each run covers both (the first pass cuts its
        // runs at 64 of 2^14 free placements).
        {{B, B + 8}, {B + 1, B + 15}, {B + 2, B + 9}, {B + 3, B + 14}, {B + 4, B + 10}, {B + 5, B + 13},
         {B + 6, B + 11}},
    };
    for (const auto& pairs : passes) {
        s.swap_physical(pairs);
        std::vector<bool> used(n, false);
        // After every pass, qubit_map must remain a permutation of 0..n-1.
        for (uint64_t q = 0; q < n; ++q) {
            ASSERT_LT(s.qubit_map[q], n);
            EXPECT_FALSE(used[s.qubit_map[q]]);
            used[s.qubit_map[q]] = true;
        }
        // Swaps only move values and do no arithmetic, so logical amplitudes read through the map
        // must match the originals exactly.
        for (uint64_t i = 0; i < s.len(); ++i) ASSERT_EQ(s.amplitude(i), before[i]) << i;
    }
}

TEST(StateToVec, LogicalOrderAfterSwaps) {
    auto s = make_zero<double>(20);
    randomise(s, 3);
    const std::vector<matrix::Complex> before = s.to_vec();
    ASSERT_EQ(before.size(), s.len());
    // Identity map: a straight copy of the block format.
    for (uint64_t i = 0; i < s.len(); ++i) {
        // For double there are 4 lanes, so a block spans 8 doubles.
        const double* block = s.data() + (i / 4) * 8;
        ASSERT_EQ(before[i], (matrix::Complex{block[i % 4], block[4 + i % 4]})) << i;
    }
    // Qubit 2 is the lowest non-lane qubit when a block holds 4 lanes.
    s.swap_physical(std::vector<std::pair<uint64_t, uint64_t>>{{2, 19}, {5, 11}});
    EXPECT_EQ(s.qubit_map[2], 19u);
    EXPECT_EQ(s.qubit_map[19], 2u);
    EXPECT_EQ(s.qubit_map[5], 11u);
    EXPECT_EQ(s.to_vec(), before);
    std::vector<matrix::Complex> copied(s.len());
    // copy_to fills a caller buffer of len() entries in the same logical order as to_vec.
    s.copy_to(copied.data());
    EXPECT_EQ(copied, before);
}

TEST(StateToVec, SmallStates) {
    auto six = make_zero<double>(6);
    const std::vector<matrix::Complex> zero = six.to_vec();
    ASSERT_EQ(zero.size(), 64u);
    EXPECT_EQ(zero[0], (matrix::Complex{1.0, 0.0}));
    for (std::size_t i = 1; i < zero.size(); ++i) EXPECT_EQ(zero[i], matrix::Complex{}) << i;
    randomise(six, 5);
    const auto before = six.to_vec();
    six.swap_physical(std::vector<std::pair<uint64_t, uint64_t>>{{2, 5}});
    EXPECT_EQ(six.qubit_map[2], 5u);
    EXPECT_EQ(six.qubit_map[5], 2u);
    EXPECT_EQ(six.to_vec(), before);

    auto none = make_zero<double>(0);
    EXPECT_EQ(none.to_vec(), (std::vector<matrix::Complex>{{1.0, 0.0}}));
    // Even with zero qubits, one whole alignment unit is mapped to hold the single amplitude 1.
    EXPECT_EQ(none.buffer.mapped_len, memory::ALIGNMENT);
}

TEST(StateToVec, AmplitudeIndexIsChecked) {
    auto s = make_zero<double>(3);
    // Three qubits give 8 amplitudes, so 8 is the first index out of range.
    EXPECT_EQ(internal_error([&] { (void)s.amplitude(8); }), "assertion failed: index < self.len()");
}

}  // namespace
