/*
 * Checks how system_info measures memory. cgroup_memory_left and machine_memory_available read
 * hand-written files under a FakeRoot, and each result is compared with an expected byte count or
 * with none. memory_budget is checked against live readings of this machine. Each table case gets
 * a fresh root, and SCOPED_TRACE names the case that fails. The address-space case runs in a
 * forked child, so the limit it lowers never reaches the test process.
 */
#include "system.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_root.hpp"

namespace {

// Each case lays out /proc/self/cgroup and the limit, usage and counter files of a machine.
struct CgroupCase {
    // Printed through SCOPED_TRACE, so a failed expectation names its case.
    const char* name;
    // Paths relative to the fake root, each paired with its full text. An empty list leaves even
    // /proc/self/cgroup absent.
    std::vector<std::pair<std::string, std::string>> files;
    // Bytes left, or none when no limit applies. EXPECT_EQ compares the double exactly, so every
    // expectation is a whole number.
    std::optional<double> left;
};

// Room is a limit less usage, and the smallest room along the group's path wins. For example,
// inner 2000 - 500 = 1500 against outer 4000 - 1000 = 3000 gives 1500, but outer 4000 - 3800 = 200
// wins over the child's 1500.
TEST(CgroupMemoryLeft, ReadsTheLeastRoomLeftOnTheGroupsPath) {
    // Version 1 groups are looked up under the memory controller's own mount, unified groups under
    // the cgroup mount itself.
    const std::string v1 = "sys/fs/cgroup/memory";
    const std::string v2 = "sys/fs/cgroup";
    // Written for both the group and the mount's root in the case that expects no limit, so
    // neither level counts as a bound.
    const std::string v1_unlimited = "9223372036854771712\n";
    // Usage less inactive cache, traced. Version 1: 600000000 - total_inactive_file 100000000 =
    // 500000000 used, and the plain inactive_file line is not taken. Version 2: 600000000 -
    // inactive_file 200000000 = 400000000 used. Usage above the limit gives 0, not a negative
    // room.
    const std::vector<CgroupCase> cases = {
        {"no membership file", {}, std::nullopt},
        {"unified group with a limit",
         {{"proc/self/cgroup", "0::/user.slice/app\n"}, {v2 + "/user.slice/app/memory.max", "2147483648\n"}},
         2147483648.0},
        {"unified group without one", {{"proc/self/cgroup", "0::/app\n"}, {v2 + "/app/memory.max", "max\n"}},
         std::nullopt},
        {"a parent's limit bounds its children",
         {{"proc/self/cgroup", "0::/outer/inner\n"},
          {v2 + "/outer/memory.max", "1073741824\n"},
          {v2 + "/outer/inner/memory.max", "4294967296\n"}},
         1073741824.0},
        {"a namespaced group whose path is not mounted reads the mount's own root",
         {{"proc/self/cgroup", "0::/docker/abc\n"}, {v2 + "/memory.max", "536870912\n"}},
         536870912.0},
        {"version 1 memory controller among others",
         {{"proc/self/cgroup", "5:cpu,cpuacct:/x\n4:memory:/jobs/7\n0::/\n"},
          {v1 + "/jobs/7/memory.limit_in_bytes", "805306368\n"},
          {v2 + "/memory.max", "1024\n"}},
         805306368.0},
        {"version 1 controller listed with another",
         {{"proc/self/cgroup", "3:blkio,memory:/j\n"}, {v1 + "/j/memory.limit_in_bytes", "1048576"}},
         1048576.0},
        {"version 1 without a limit",
         {{"proc/self/cgroup", "4:memory:/jobs/7\n"},
          {v1 + "/jobs/7/memory.limit_in_bytes", v1_unlimited},
          {v1 + "/memory.limit_in_bytes", v1_unlimited}},
         std::nullopt},
        {"a name-only hierarchy is not the memory controller",
         {{"proc/self/cgroup", "1:name=memory:/a\n"}, {v1 + "/a/memory.limit_in_bytes", "1048576\n"}},
         std::nullopt},
        {"unreadable or implausible values are no limit",
         {{"proc/self/cgroup", "0::/a/b/c\n"},
          {v2 + "/a/memory.max", "12 MB\n"},
          {v2 + "/a/b/memory.max", "0\n"},
          {v2 + "/a/b/c/memory.max", "-5\n"}},
         std::nullopt},
        {"a trailing slash and blank lines",
         {{"proc/self/cgroup", "\n0::/svc/\n\n"}, {v2 + "/svc/memory.max", " 65536 \n"}},
         65536.0},
        {"malformed lines are skipped", {{"proc/self/cgroup", "garbage\n0:/x\n"}}, std::nullopt},
        {"version 1 usage less the inactive page cache",
         {{"proc/self/cgroup", "4:memory:/jobs/7\n"},
          {v1 + "/jobs/7/memory.limit_in_bytes", "1073741824\n"},
          {v1 + "/jobs/7/memory.usage_in_bytes", "600000000\n"},
          {v1 + "/jobs/7/memory.stat", "cache 300000000\ninactive_file 5\ntotal_inactive_file 100000000\n"}},
         1073741824.0 - 500000000.0},
        {"version 2 usage less the inactive page cache",
         {{"proc/self/cgroup", "0::/app\n"},
          {v2 + "/app/memory.max", "1073741824\n"},
          {v2 + "/app/memory.current", "600000000\n"},
          {v2 + "/app/memory.stat", "anon 1\nactive_file 7\ninactive_file 200000000\n"}},
         1073741824.0 - 400000000.0},
        {"usage without counters counts in full",
         {{"proc/self/cgroup", "0::/app\n"}, {v2 + "/app/memory.max", "1000\n"}, {v2 + "/app/memory.current", "400\n"}},
         600.0},
        {"a group past its limit has nothing left",
         {{"proc/self/cgroup", "0::/app\n"}, {v2 + "/app/memory.max", "1000\n"}, {v2 + "/app/memory.current", "4000\n"}},
         0.0},
        {"a parent with more room than its child is not the bound",
         {{"proc/self/cgroup", "0::/outer/inner\n"},
          {v2 + "/outer/memory.max", "4000\n"},
          {v2 + "/outer/memory.current", "1000\n"},
          {v2 + "/outer/inner/memory.max", "2000\n"},
          {v2 + "/outer/inner/memory.current", "500\n"}},
         1500.0},
        {"a parent whose other children use most of its limit is",
         {{"proc/self/cgroup", "0::/outer/inner\n"},
          {v2 + "/outer/memory.max", "4000\n"},
          {v2 + "/outer/memory.current", "3800\n"},
          {v2 + "/outer/inner/memory.max", "2000\n"},
          {v2 + "/outer/inner/memory.current", "500\n"}},
         200.0},
        {"an unlimited group's usage does not matter",
         {{"proc/self/cgroup", "0::/app\n"}, {v2 + "/app/memory.max", "max\n"}, {v2 + "/app/memory.current", "400\n"}},
         std::nullopt},
        {"an unreadable usage counts as nothing used",
         {{"proc/self/cgroup", "0::/app\n"}, {v2 + "/app/memory.max", "1000\n"}, {v2 + "/app/memory.current", "a lot\n"}},
         1000.0},
    };
    for (const CgroupCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root per case, so one case's files never reach the next.
        FakeRoot root;
        for (const auto& [path, text] : c.files) root.write(path, text);
        // The root argument makes the reader look there instead of at the real /.
        EXPECT_EQ(system_info::cgroup_memory_left(root.root()), c.left);
    }
}

// Each case lays out /proc/meminfo as a kernel writes it, or fails to.
struct MeminfoCase {
    const char* name;
    std::optional<std::string> text;  // none: no file
    // Bytes: the kB figure times 1024, as the expectations show.
    std::optional<double> available;
};

// Only a line named exactly MemAvailable with a plain decimal in kB counts. A missing unit,
// another unit, a sign, a value past 64 bits or an empty value all give none, and the first
// matching line wins.
TEST(MachineMemoryAvailable, ReadsMemAvailableAndNothingElse) {
    // Lines a real file starts with, so the cases also show that MemTotal and MemFree are never
    // used in its place.
    const std::string head = "MemTotal:       24682168 kB\nMemFree:        21669024 kB\n";
    const std::vector<MeminfoCase> cases = {
        {"no file", std::nullopt, std::nullopt},
        {"an empty file", "", std::nullopt},
        {"the kernel's layout", head + "MemAvailable:   22179328 kB\nBuffers:           21552 kB\n",
         22179328.0 * 1024},
        {"a kernel before 3.14 writes no such line; free memory is not taken for it",
         head + "Buffers:           21552 kB\nCached:           689724 kB\n", std::nullopt},
        {"the last line without its newline", head + "MemAvailable: 1 kB", 1024.0},
        {"nothing available", head + "MemAvailable:          0 kB\n", 0.0},
        {"a line whose name only begins the same",
         "MemAvailableX:  5 kB\nMemAvailable:   7 kB\n", 7.0 * 1024},
        {"a value without its unit", head + "MemAvailable:   22179328\n", std::nullopt},
        {"a value in another unit", head + "MemAvailable:   21 GB\n", std::nullopt},
        {"a value that is no number", head + "MemAvailable:   -5 kB\n", std::nullopt},
        {"a value past 64 bits", head + "MemAvailable:   99999999999999999999999 kB\n", std::nullopt},
        {"an empty value", head + "MemAvailable:    kB\n", std::nullopt},
        {"the first such line counts", head + "MemAvailable: 3 kB\nMemAvailable: 9 kB\n", 3.0 * 1024},
    };
    for (const MeminfoCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRoot root;
        // A case without text writes no file at all, unlike the empty-text case.
        if (c.text) root.write("proc/meminfo", *c.text);
        EXPECT_EQ(system_info::machine_memory_available(root.root()), c.available);
    }
}

// What other processes hold is no room: the budget is at most what the machine has available,
// as read just before and just after it (other processes may take or free memory meanwhile).
TEST(MemoryBudget, IsNeverAboveWhatTheMachineHasAvailable) {
    // Read before and after the budget, so the larger reading bounds it even if memory moved in
    // between.
    const std::optional<double> before = mem_available();
    // Skipped rather than failed where the machine reports no MemAvailable.
    if (!before) GTEST_SKIP() << "no MemAvailable here";
    const double budget = system_info::memory_budget();
    const std::optional<double> after = mem_available();
    ASSERT_TRUE(after.has_value());
    EXPECT_GT(budget, 0.0);
    // 1 << 24 is 16 MiB of slack for pages freed between the readings.
    EXPECT_LE(budget, std::max(*before, *after) + (1 << 24));
}

TEST(MemoryBudget, IsNeverAboveThePhysicalMemoryOrWhatTheGroupLeaves) {
    // Called without a root, so it reads this machine's own cgroup files.
    const std::optional<double> group = system_info::cgroup_memory_left();
    const double budget = system_info::memory_budget();
    EXPECT_GT(budget, 0.0);
    // No slack here, since physical memory does not change between the readings.
    EXPECT_LE(budget, system_info::physical_memory());
    // Between the two readings the group may free or touch a few pages.
    if (group) {
        EXPECT_LE(budget, *group + (1 << 24));
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// The address-space limit is tried in a child process, which may lower it freely. (The address
// sanitizer reserves more address space than any such limit leaves.)
TEST(MemoryBudget, LeavesWhatTheAddressSpaceLimitDoesNotUse) {
    // The child gets its own copy of the limit, so lowering it leaves the test process unaffected.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 4 GiB: 4 shifted left by 30.
        const rlim_t limit = rlim_t{4} << 30;
        rlimit r{};
        // Exit codes 10 and 11 tell a failed getrlimit from a failed setrlimit in the parent's
        // output.
        if (getrlimit(RLIMIT_AS, &r) != 0) _exit(10);
        // A soft limit already below 4 GiB is left as it is, and the child exits 0 without
        // checking anything.
        if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < limit) _exit(0);  // already tighter
        r.rlim_cur = limit;
        if (setrlimit(RLIMIT_AS, &r) != 0) _exit(11);
        const std::optional<double> left = system_info::address_space_left();
        const double budget = system_info::memory_budget();
        // Some of the 4 GiB are already mapped (the program, its libraries, the pool's stacks);
        // between the two readings the heap may grow or shrink by a few pages.
        const bool ok = left && *left > 0 && *left < static_cast<double>(limit) && budget <= *left + (1 << 20);
        // _exit skips atexit handlers and the framework's teardown in the child, so only the exit
        // status reaches the parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal fails here rather than passing unnoticed.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
