// The process's memory ledger: the limit that live scopes share.
#include "ledger.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "ledger_helpers.hpp"

namespace {

using ledger_helpers::AllowanceGuard;
using ledger_helpers::MIB;

// A scope that starts while another is live and finds less room (the process grew outside the
// count) lowers the shared limit; one that finds more leaves it as it is.
TEST(Ledger, ALaterScopeLowersTheLimitToTheRoomItFinds) {
    struct Case {
        uint64_t first_allowance;
        uint64_t later_allowance;
        uint64_t held_between;  // counted by the first scope before the later one starts
        uint64_t expected_room;  // left once the later scope has started
    };
    const Case cases[] = {
        {400 * MIB, 100 * MIB, 50 * MIB, 100 * MIB},  // the process grew: the later room rules
        {400 * MIB, 900 * MIB, 50 * MIB, 350 * MIB},  // more room now: the first limit stays
        {400 * MIB, 0, 0, 0},                         // nothing left: every count is refused
    };
    const AllowanceGuard guard;
    for (const Case& c : cases) {
        ledger::testing_hooks::set_allowance(c.first_allowance);
        const ledger::Scope first;
        const ledger::Reserved held(c.held_between);
        ledger::testing_hooks::set_allowance(c.later_allowance);
        {
            const ledger::Scope later;
            ASSERT_TRUE(ledger::room_left().has_value());
            EXPECT_EQ(*ledger::room_left(), c.expected_room);
            EXPECT_FALSE(ledger::take(c.expected_room + 1));
            if (c.expected_room > 0) {
                EXPECT_TRUE(ledger::take(c.expected_room));
                ledger::give_back(c.expected_room);
            }
        }
    }
    // With no scope live, nothing is refused.
    EXPECT_FALSE(ledger::limit().has_value());
    EXPECT_TRUE(ledger::take(uint64_t{1} << 40));
    ledger::give_back(uint64_t{1} << 40);
}

// A count handed on with the memory it stands for is given back once, by its last holder, and a
// count given back part by part ends at nothing.
TEST(Ledger, AReservedCountMovesWithItsMemoryAndShrinksAsItIsFreed) {
    const AllowanceGuard guard;
    ledger::testing_hooks::set_allowance(100 * MIB);
    const ledger::Scope scope;
    const uint64_t before = ledger::in_use();
    {
        ledger::Reserved first(60 * MIB);
        ledger::Reserved second(std::move(first));
        EXPECT_EQ(first.bytes(), 0u);
        EXPECT_EQ(ledger::in_use(), before + 60 * MIB);
        EXPECT_FALSE(second.try_grow_to(101 * MIB));
        EXPECT_EQ(second.bytes(), 60 * MIB);
        ledger::Reserved third;
        third = std::move(second);
        third.shrink_to(20 * MIB);
        EXPECT_EQ(ledger::in_use(), before + 20 * MIB);
        EXPECT_TRUE(third.try_grow_to(100 * MIB));
        third.shrink_to(200 * MIB);  // more than is counted: nothing changes
        EXPECT_EQ(ledger::in_use(), before + 100 * MIB);
    }
    EXPECT_EQ(ledger::in_use(), before);
}

// Freed small blocks stay with the C library, resident, until it is asked for its free pages: the
// count holds them as loose bytes until then, and asks only when they could make a count fit.
TEST(Ledger, FreedBlocksStayCountedUntilTheLibraryGivesThemBack) {
    const AllowanceGuard guard;
    ledger::testing_hooks::set_allowance(100 * MIB);
    const ledger::Scope scope;
    const uint64_t before = ledger::in_use();
    {
        ledger::Reserved freed(60 * MIB);
        freed.shrink_to(0);
    }
    EXPECT_EQ(ledger::in_use(), before);
    EXPECT_GE(ledger::loose(), 60 * MIB);
    const uint64_t held_with_loose = ledger::held();

    // No count could fit whatever is let go: the loose bytes stay.
    EXPECT_FALSE(ledger::take(101 * MIB));
    EXPECT_GE(ledger::loose(), 60 * MIB);

    // This one fits once they are gone.
    ASSERT_TRUE(ledger::take(50 * MIB));
    EXPECT_LT(ledger::loose(), MIB);
    EXPECT_LE(ledger::held(), held_with_loose - 10 * MIB);

    // Memory no allocator keeps leaves the count at once.
    const uint64_t loose_before = ledger::loose();
    ledger::uncount(50 * MIB);
    EXPECT_EQ(ledger::in_use(), before);
    EXPECT_EQ(ledger::loose(), loose_before);
}

// A fork copies the count while other threads may be halfway through changing it: a trim between
// taking the loose bytes and uncounting them, a count taken and not yet live, a block on its way
// to the kept ones or back. Whatever the moment, the child holds what is live and loose and no
// more, so a count that its allowance leaves room for fits.
TEST(Ledger, AChildForkedAtAnyMomentHoldsWhatItsCountsShow) {
    constexpr uint64_t SEED = 31;
    constexpr int FORKS = 300;
    const AllowanceGuard guard;
    ledger::testing_hooks::set_allowance(256 * MIB);
    std::atomic<bool> stop{false};
    std::thread changes([&] {
        while (!stop.load()) {
            const ledger::Scope scope;
            ledger::Reserved freed(64 * MIB);
            freed.shrink_to(0);  // loose: trimmed as the scope ends
            const ledger::Vector<char> block(MIB);  // mapped: kept when freed, reused next time
            ledger::Reserved handed_on(MIB);
            handed_on.uncount_to(0);
        }
    });
    std::mt19937_64 random(SEED);
    int wrong = 0;
    for (int i = 0; i < FORKS; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
        const pid_t child = fork();
        if (child == 0) {
            const bool settled = ledger::held() == ledger::in_use() + ledger::loose();
            ledger::testing_hooks::set_allowance(256 * MIB);
            bool fits = false;
            {
                const ledger::Scope scope;
                fits = ledger::take(255 * MIB);
            }
            _exit(settled && fits ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        wrong += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    stop.store(true);
    changes.join();
    EXPECT_EQ(wrong, 0) << "children with a wrong count, of " << FORKS << " (seed " << SEED << ")";
}

}  // namespace
