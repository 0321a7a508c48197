/*
 * Checks the random generator and the run record types. Fixed seeds must give exact 64-bit
 * outputs, equal seeds must give equal streams and different seeds different ones, and
 * floating-point draws must fall in [0, 1). It also checks that a default Stats starts empty with
 * backend code 255, which is named "auto". RunError texts must format OS errors and plain
 * messages, and backend names must parse exactly and round-trip for codes 0 to 4.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "base/random.hpp"
#include "base/records.hpp"

namespace {

// Prints v as exactly 16 lowercase hex digits with leading zeros, so outputs compare as strings.
// The buffer holds 16 digits plus the terminator.
std::string hex(uint64_t v) {
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%016" PRIx64, v);
    return buffer;
}

TEST(RandomGenerator, KnownAnswers) {
    struct Case {
        uint64_t seed;
        const char* first[3];
    };
    // The first three outputs are pinned for each seed, including both extremes, 0 and UINT64_MAX.
    // Any change to seeding or to the step function breaks these cases.
    const Case cases[] = {
        {0, {"20ae25dad4e2bc53", "58f938e12bbf69fb", "b5b235d60cf8e231"}},
        {42, {"39fcb970a3001809", "3d3618972c55d911", "c2c5fa789a8b6a2d"}},
        {UINT64_MAX, {"d78e73f247b68a71", "bd948ee639a5d81a", "f59a0d7da765df21"}},
    };
    for (const Case& c : cases) {
        auto g = simulator::RandomGenerator::from_seed(c.seed);
        // The seed is streamed into the failure message so the failing case can be identified.
        for (const char* expected : c.first) EXPECT_EQ(hex(g.next_u64()), expected) << "seed " << c.seed;
    }
}

TEST(RandomGenerator, SeedsReproduceAndDiffer) {
    auto a = simulator::RandomGenerator::from_seed(7), b = simulator::RandomGenerator::from_seed(7);
    auto c = simulator::RandomGenerator::from_seed(0), d = simulator::RandomGenerator::from_seed(1);
    // differ only needs one unequal pair among 100 draws, while the two equal-seed streams must
    // match on every draw.
    bool differ = false;
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(a.next_u64(), b.next_u64());
        differ |= c.next_u64() != d.next_u64();
    }
    EXPECT_TRUE(differ);
}

TEST(RandomGenerator, UniformsStayBelowOne) {
    // The largest output maps to 1 - 2^-53, never 1.0.
    EXPECT_EQ(static_cast<double>(UINT64_MAX >> 11) * 0x1.0p-53, 1.0 - 0x1.0p-53);
    // This stream has no fixed seed, so only the bounds can be checked, over 1000 draws.
    auto g = simulator::RandomGenerator::from_thread_generator();
    for (int i = 0; i < 1000; ++i) {
        double u = g.next_f64();
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
    }
}

TEST(RunRecords, FreshStatsAndErrorTexts) {
    simulator::Stats stats;
    // Every counter and optional statistic of a fresh Stats reads as zero or false.
    EXPECT_FALSE(stats.fidelity || stats.max_bond_dimension || stats.peak_active_qubits);
    EXPECT_EQ(stats.gates + stats.fused_ops + stats.passes, 0u);
    EXPECT_EQ(stats.backend, 255);
    EXPECT_STREQ(simulator::backend_name(stats.backend), "auto");

    // os(12) appends "(os error 12)" to the system's message text, while message() returns its
    // text unchanged.
    EXPECT_EQ(simulator::RunError::os(12).text(), "Cannot allocate memory (os error 12)");
    EXPECT_EQ(simulator::RunError::message("qubit 3 is busy").text(), "qubit 3 is busy");
}

TEST(RunRecords, BackendSpellingsAreExact) {
    using simulator::Backend;
    struct Case {
        const char* name;
        std::optional<Backend> code;
    };
    // Parsing is exact: the upper-case "MPS", a leading space and the empty string are refused.
    // Each backend accepts the spellings listed here, two for most.
    const Case cases[] = {
        {"auto", Backend::Auto},           {"statevector", Backend::Statevector},
        {"state_vector", Backend::Statevector}, {"stabilizer", Backend::Stabilizer},
        {"mps", Backend::Mps},             {"matrix_product_state", Backend::Mps},
        {"near_clifford", Backend::NearClifford}, {"nearclifford", Backend::NearClifford},
        {"MPS", std::nullopt},             {" auto", std::nullopt}, {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(simulator::parse_backend(c.name), c.code) << c.name;
    // Every code from 0 to 4 must parse back from its own name.
    for (uint8_t code = 0; code < 5; ++code)
        EXPECT_EQ(simulator::parse_backend(simulator::backend_name(code)), Backend(code));
}

}  // namespace
