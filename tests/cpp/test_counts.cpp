#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "error.hpp"
#include "base/counts.hpp"

namespace {

using simulator::Counts;
using simulator::MeasurePair;
using simulator::OutcomeKey;

TEST(Counts, KeyAndBitStringsPutClassicalBitZeroRightmost) {
    EXPECT_EQ(simulator::key_string(5, 3), "101");
    EXPECT_EQ(simulator::key_string(3, 3), "011");
    EXPECT_EQ(simulator::key_string(1, 4), "0001");
    EXPECT_EQ(simulator::key_string(0, 0), "");
    OutcomeKey top = OutcomeKey{1} << 127;
    std::string s = simulator::key_string(top | 1, 128);
    EXPECT_EQ(s, "1" + std::string(126, '0') + "1");
    // Past 128 bits a key has nothing to say: the extra bits read '0'.
    EXPECT_EQ(simulator::key_string(top, 130), "001" + std::string(127, '0'));

    const uint8_t bits[] = {1, 0, 0, 1, 1};
    EXPECT_EQ(simulator::bits_string(bits), "11001");
    EXPECT_EQ(simulator::bits_string({}), "");
}

TEST(Counts, FromKeys) {
    struct Case {
        std::vector<OutcomeKey> keys;
        uint64_t num_clbits;
        Counts expected;
    };
    const Case cases[] = {
        {{}, 0, {}},
        {{}, 3, {}},
        {{}, 128, {}},
        {{0, 0, 0, 0}, 0, {{"", 4}}},
        {{5, 3}, 3, {{"011", 1}, {"101", 1}}},
        {{7, 0, 7, 2, 0, 7}, 3, {{"000", 2}, {"010", 1}, {"111", 3}}},
        {{OutcomeKey{1} << 100, 1, OutcomeKey{1} << 100}, 101,
         {{std::string(100, '0') + "1", 1}, {"1" + std::string(100, '0'), 2}}},
    };
    for (const Case& c : cases) {
        Counts got = simulator::counts_from_keys(c.keys, c.num_clbits);
        EXPECT_EQ(got, c.expected) << c.keys.size() << " keys, " << c.num_clbits << " bits";
    }
    Counts ordered = simulator::counts_from_keys({5, 3}, 3);
    EXPECT_EQ(ordered.begin()->first, "011");
}

TEST(Counts, FromKeysAgreesWithOneByOneCountingOnRandomKeys) {
    const uint64_t seed = 1234567;
    std::mt19937_64 rng(seed);
    for (uint64_t bits : {1u, 7u, 64u, 100u, 128u}) {
        std::vector<OutcomeKey> keys(50000);
        Counts expected;
        for (OutcomeKey& k : keys) {
            // few distinct values so runs are long, plus some stray wide ones
            OutcomeKey v = rng() % 37;
            if (rng() % 10 == 0) v = (OutcomeKey{rng()} << 64) | rng();
            if (bits < 128) v &= (OutcomeKey{1} << bits) - 1;
            k = v;
            ++expected[simulator::key_string(v, bits)];
        }
        EXPECT_EQ(simulator::counts_from_keys(keys, bits), expected) << "seed " << seed << ", bits " << bits;
    }
}

TEST(Counts, OutcomesFollowThePairsInOrder) {
    struct Case {
        std::vector<uint64_t> indices;
        std::vector<MeasurePair> pairs;
        uint64_t num_clbits;
        Counts expected;
    };
    const Case cases[] = {
        // q0 -> c1, q1 -> c0 on q0 = 1, q1 = 0
        {{0b01}, {{0, 1}, {1, 0}}, 2, {{"10", 1}}},
        // two pairs into one classical bit: the later one wins
        {{0b01}, {{0, 0}, {1, 0}}, 1, {{"0", 1}}},
        {{0b01}, {{1, 0}, {0, 0}}, 1, {{"1", 1}}},
        // a classical bit nobody writes reads '0'
        {{0b11, 0b11, 0b10}, {{1, 2}}, 3, {{"100", 3}}},
        {{}, {{0, 0}}, 1, {}},
        {{}, {}, 200, {}},
        {{5, 6, 7}, {}, 0, {{"", 3}}},
        {{uint64_t{1} << 63}, {{63, 0}}, 1, {{"1", 1}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(simulator::count_outcomes(c.indices, c.pairs, c.num_clbits), c.expected)
            << c.indices.size() << " shots, " << c.pairs.size() << " pairs";
}

TEST(Counts, WideOutcomesCountStringsLikeThePackedPath) {
    const uint64_t seed = 99;
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> indices(3000);
    for (uint64_t& i : indices) i = rng() & 0xff;
    std::vector<MeasurePair> pairs;
    for (uint64_t q = 0; q < 8; ++q) pairs.push_back({q, (q * 37) % 128});
    pairs.push_back({3, 5});  // overwrites what q5 wrote

    Counts packed = simulator::count_outcomes(indices, pairs, 128);
    Counts wide = simulator::count_outcomes(indices, pairs, 130);
    ASSERT_EQ(packed.size(), wide.size()) << "seed " << seed;
    for (auto p = packed.begin(), w = wide.begin(); p != packed.end(); ++p, ++w) {
        EXPECT_EQ(p->first.size(), 128u);
        EXPECT_EQ(w->first, "00" + p->first) << "seed " << seed;
        EXPECT_EQ(w->second, p->second);
    }
    // Pairs beyond bit 127 work on the wide path.
    Counts beyond = simulator::count_outcomes(std::vector<uint64_t>{1, 0, 1}, std::vector<MeasurePair>{{0, 129}}, 130);
    EXPECT_EQ(beyond, (Counts{{std::string(130, '0'), 1}, {"1" + std::string(129, '0'), 2}}));
}

TEST(Counts, APairOutsideTheClassicalBitsIsABrokenInvariant) {
    std::string message;
    try {
        simulator::count_outcomes(std::vector<uint64_t>{0}, std::vector<MeasurePair>{{0, 3}}, 3);
    } catch (const error::InternalError& e) {
        message = e.message;
    }
    EXPECT_EQ(message, "assertion failed: pair.clbit < num_clbits");
}

}  // namespace
