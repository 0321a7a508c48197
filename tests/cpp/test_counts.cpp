/*
 * Checks how measured outcomes are counted: `key_text` renders packed keys as bit strings,
 * `counts_from_keys` and `counts_from_key_words` turn many keys into sorted (string, count)
 * entries, `Tally` merges partial counts, and `count_outcomes` maps basis-state indices through
 * measure pairs. `expect_ascending` is the shared check that a result lists each string once, in
 * order, at full width. `random_key_words` makes keys with many repeats, and `one_by_one` counts
 * them string by string as the reference that the sorted path must match.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/counts.hpp"
#include "counts_helpers.hpp"
#include "error.hpp"

namespace {

using counts_helpers::as_map;
using counts_helpers::CountMap;
using simulator::Counts;
using simulator::MeasurePair;
using simulator::OutcomeKey;

// Every outcome string once, in ascending order, and as long as the classical bits.
void expect_ascending(const Counts& counts, const std::string& name) {
    // Strictly less than the previous entry means no string appears twice, and every stored count
    // must be positive, so no empty entries are kept.
    for (std::size_t i = 0; i < counts.size(); ++i) {
        EXPECT_EQ(counts.text(i).size(), counts.num_clbits) << name;
        EXPECT_GT(counts.shots[i], 0u) << name;
        if (i > 0) {
            EXPECT_LT(counts.text(i - 1), counts.text(i)) << name << ", entry " << i;
        }
    }
}

// A key is a list of 64-bit words with word 0 holding bits 0 to 63. For example, {1, 1<<63} at 128
// bits sets bit 0, the rightmost character, and bit 127, the leftmost: "1", then 126 zeros, then
// "1".
TEST(Counts, KeyTextPutsClassicalBitZeroRightmost) {
    struct Case {
        std::vector<uint64_t> key;
        uint64_t num_clbits;
        std::string text;
    };
    const Case cases[] = {
        {{5}, 3, "101"},
        {{3}, 3, "011"},
        {{1}, 4, "0001"},
        {{}, 0, ""},
        {{0x1ff}, 9, "111111111"},
        {{0xa5}, 8, "10100101"},
        {{1, uint64_t{1} << 63}, 128, "1" + std::string(126, '0') + "1"},
        {{~uint64_t{0}, 1}, 65, std::string(65, '1')},
        {{0, 0, 2}, 130, "10" + std::string(128, '0')},
    };
    // The expected text doubles as the failure label, since the key vector has no printable form.
    for (const Case& c : cases) EXPECT_EQ(simulator::key_text(c.key, c.num_clbits), c.text) << c.text;
}

// With no keys, the result is empty whatever the width. With zero bits, every shot counts toward
// the single empty string, so four zero keys give {"": 4}.
TEST(Counts, FromKeys) {
    struct Case {
        std::vector<OutcomeKey> keys;
        uint64_t num_clbits;
        CountMap expected;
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
        // Copied out of the const case so the call gets a vector of its own.
        std::vector<OutcomeKey> keys = c.keys;
        const Counts got = simulator::counts_from_keys(keys, c.num_clbits);
        EXPECT_EQ(as_map(got), c.expected) << c.keys.size() << " keys, " << c.num_clbits << " bits";
        expect_ascending(got, std::to_string(c.num_clbits) + " bits");
    }
}

// Keys drawn from few values, so that runs are long, with some stray ones seen once.
std::vector<uint64_t> random_key_words(std::mt19937_64& rng, uint64_t bits, std::size_t shots) {
    // Each key takes `key_words(bits)` consecutive words, and all keys are laid end to end.
    const uint64_t words = simulator::key_words(bits);
    std::vector<uint64_t> keys(shots * words);
    for (std::size_t s = 0; s < shots; ++s) {
        const bool stray = rng() % 10 == 0;
        const uint64_t common = rng() % 37;
        for (uint64_t w = 0; w < words; ++w) {
            // A stray shot fills every word at random. Any other shot derives all of its words
            // from one of only 37 values, so those keys repeat often.
            uint64_t word = stray ? rng() : (w == words - 1 ? common : common * 0x9E3779B97F4A7C15ull);
            // Clears bits above the width in the top word. At 100 bits, 100 % 64 = 36, so only the
            // low 36 bits are kept. At multiples of 64 the whole word is used.
            if (w == words - 1 && bits % 64 != 0) word &= (uint64_t{1} << (bits % 64)) - 1;
            keys[s * words + w] = word;
        }
    }
    return keys;
}

// Steps one key (`words` words) at a time, renders each key to text and counts it in an ordered
// map. This gives the reference without any sorting of keys.
CountMap one_by_one(const std::vector<uint64_t>& keys, uint64_t bits) {
    const uint64_t words = simulator::key_words(bits);
    CountMap expected;
    for (std::size_t at = 0; at < keys.size(); at += words)
        ++expected[simulator::key_text(std::span<const uint64_t>(keys).subspan(at, words), bits)];
    return expected;
}

// Packed keys of any width, counted by sorting, agree with counting their strings one by one.
TEST(Counts, KeysOfAnyWidthCountLikeTheirStrings) {
    const uint64_t seed = 1234567;
    std::mt19937_64 rng(seed);
    // The widths cover less than a word, exactly one word, two words, just over two words, and
    // several words.
    for (uint64_t bits : {1u, 7u, 64u, 100u, 128u, 129u, 200u, 300u}) {
        const std::vector<uint64_t> keys = random_key_words(rng, bits, 20000);
        const Counts got = simulator::counts_from_key_words(keys, bits);
        EXPECT_EQ(as_map(got), one_by_one(keys, bits)) << "seed " << seed << ", bits " << bits;
        expect_ascending(got, "bits " + std::to_string(bits));
        // Only widths up to `MAX_KEY_CLBITS` have an `OutcomeKey` form; wider keys are checked
        // only through the word path.
        if (bits > simulator::MAX_KEY_CLBITS) continue;
        std::vector<OutcomeKey> packed(keys.size() / simulator::key_words(bits));
        for (std::size_t s = 0; s < packed.size(); ++s)
            packed[s] = bits > 64 ? (OutcomeKey{keys[2 * s + 1]} << 64) | keys[2 * s] : OutcomeKey{keys[s]};
        EXPECT_EQ(simulator::counts_from_keys(packed, bits), got) << "seed " << seed << ", bits " << bits;
    }
}

// Counts that arrive in parts of every size (tiny ones, one large one, shots one at a time)
// add up to the counts of all the shots at once, whatever the order of the parts.
TEST(Counts, PartsAddUpToTheCountsOfAllShots) {
    const uint64_t seed = 7654321;
    std::mt19937_64 rng(seed);
    // A width of zero has no key words at all, so its parts are built with `all_zero(0, n)` for n
    // shots instead.
    for (uint64_t bits : {0u, 3u, 64u, 130u}) {
        const uint64_t words = simulator::key_words(bits);
        const std::size_t shots = 30000;
        std::vector<uint64_t> keys = bits == 0 ? std::vector<uint64_t>{} : random_key_words(rng, bits, shots);
        const Counts whole = bits == 0 ? simulator::all_zero(0, shots) : simulator::counts_from_key_words(keys, bits);
        // Parts of 1 to 1000 shots, then one of a third of the shots, then shots one at a time.
        simulator::Tally tally(bits);
        std::size_t at = 0;
        // Of 30000 shots, the first 15000 arrive in random parts of 1 to 1000 shots, each cut
        // short at the halfway mark. Then 10000 come in one part, and the last 5000 come one at a
        // time.
        while (at < shots / 2) {
            const std::size_t size = std::min<std::size_t>(1 + rng() % 1000, shots / 2 - at);
            tally.add(bits == 0 ? simulator::all_zero(0, size)
                                : simulator::counts_from_key_words(
                                      std::span<const uint64_t>(keys).subspan(at * words, size * words), bits));
            at += size;
        }
        const std::size_t third = shots / 3;
        tally.add(bits == 0 ? simulator::all_zero(0, third)
                            : simulator::counts_from_key_words(
                                  std::span<const uint64_t>(keys).subspan(at * words, third * words), bits));
        at += third;
        // An empty part of the same width must leave the tally unchanged.
        tally.add(Counts{bits, {}, {}});
        for (; at < shots; ++at) tally.add_shot(std::span<const uint64_t>(keys).subspan(at * words, words));
        // Twenty parts is the ceiling allowed, even though hundreds of parts and thousands of
        // single shots were added.
        EXPECT_LE(tally.parts.size(), 20u) << "the parts waiting should stay logarithmic in their number";
        const Counts total = tally.total();
        EXPECT_EQ(total, whole) << "seed " << seed << ", bits " << bits;
        EXPECT_EQ(total.total_shots(), shots);
        // `total()` drains the waiting parts as it merges them.
        EXPECT_TRUE(tally.parts.empty());
        EXPECT_EQ(simulator::merge(whole, Counts{bits, {}, {}}), whole);
    }
    // A tally that was never fed totals to empty counts of its own width.
    EXPECT_EQ(simulator::Tally(5).total(), (Counts{5, {}, {}}));
}

// Each index is a basis state, and a pair copies that index's bit at `qubit` into `clbit`, with
// later pairs writing over earlier ones. In the first case, index 0b01 has q0 = 1, which goes to
// c1, and q1 = 0, which goes to c0, so the result reads "10".
TEST(Counts, OutcomesFollowThePairsInOrder) {
    struct Case {
        std::vector<uint64_t> indices;
        std::vector<MeasurePair> pairs;
        uint64_t num_clbits;
        CountMap expected;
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
        EXPECT_EQ(as_map(simulator::count_outcomes(c.indices, c.pairs, c.num_clbits)), c.expected)
            << c.indices.size() << " shots, " << c.pairs.size() << " pairs";
}

// Every pair here targets a bit below 128, so the 130-bit counts must equal the 128-bit ones with
// "00" put in front of each string. The mask 0xff makes only qubits 0 to 7 vary.
TEST(Counts, WideOutcomesCountLikeThePackedPath) {
    const uint64_t seed = 99;
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> indices(3000);
    for (uint64_t& i : indices) i = rng() & 0xff;
    std::vector<MeasurePair> pairs;
    for (uint64_t q = 0; q < 8; ++q) pairs.push_back({q, (q * 37) % 128});
    pairs.push_back({3, 5});  // overwrites what q5 wrote

    const CountMap packed = as_map(simulator::count_outcomes(indices, pairs, 128));
    const CountMap wide = as_map(simulator::count_outcomes(indices, pairs, 130));
    ASSERT_EQ(packed.size(), wide.size()) << "seed " << seed;
    // Both maps are ordered, and putting the same prefix on every key keeps their order, so the
    // entries can be walked side by side.
    for (auto p = packed.begin(), w = wide.begin(); p != packed.end(); ++p, ++w) {
        EXPECT_EQ(p->first.size(), 128u);
        EXPECT_EQ(w->first, "00" + p->first) << "seed " << seed;
        EXPECT_EQ(w->second, p->second);
    }
    // Pairs beyond bit 127 work on the wide path.
    const Counts beyond =
        simulator::count_outcomes(std::vector<uint64_t>{1, 0, 1}, std::vector<MeasurePair>{{0, 129}}, 130);
    // Qubit 0 is 1 in two of the three shots and lands in bit 129, the leftmost character.
    EXPECT_EQ(as_map(beyond), (CountMap{{std::string(130, '0'), 1}, {"1" + std::string(129, '0'), 2}}));
}

// Clbit 3 lies outside 3 classical bits, so the call must throw `InternalError` with this exact
// text. If nothing is thrown, `message` stays empty and the check fails.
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
