/*
 * Tests how threads reads processor topology and how it builds pools. The first half feeds
 * sysfs-like text through a FakeRoot into read_cpu_list, parse_unsigned, Topology::detect and
 * shape, checking which processors each Placement kind lists and how many workers it gets. The
 * second half runs real pools: threads_meet proves a pool has as many distinct threads as it
 * reports, and RequestLog records the affinity requests of placed workers. sched_getaffinity
 * readings confirm that pinning stays inside the pool, and that callers and default-pool threads
 * get their old affinity back. The death tests run in forked children whose address-space or
 * thread limits leave room for fewer workers than asked.
 */
#include "threads.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include "error.hpp"
#include "fake_root.hpp"
#include "parallel.hpp"

namespace {

using threads::Placement;
using Cpus = std::vector<std::size_t>;
using Kind = Placement::Kind;

// Inclusive at both ends: range(0, 7) gives the eight numbers 0 to 7, and first > last gives an
// empty list.
Cpus range(std::size_t first, std::size_t last) {
    Cpus out;
    for (std::size_t p = first; p <= last; ++p) out.push_back(p);
    return out;
}

// Core and package ids of processors first, first + 1, ... (empty text: no file).
void write_cores(const FakeRoot& root, std::size_t first, const std::vector<std::string>& core_ids,
                 const std::vector<std::string>& package_ids = {}) {
    // Files are written by position in core_ids. A package file is written only where package_ids
    // is long enough and its entry is nonempty, so a shorter package list leaves later processors
    // without one.
    for (std::size_t i = 0; i < core_ids.size(); ++i) {
        std::string cpu = "sys/devices/system/cpu/cpu" + std::to_string(first + i) + "/topology/";
        if (!core_ids[i].empty()) root.write(cpu + "core_id", core_ids[i]);
        if (i < package_ids.size() && !package_ids[i].empty()) {
            root.write(cpu + "physical_package_id", package_ids[i]);
        }
    }
}

std::size_t online_count() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure. Any count below one is taken as one, so range(0, n - 1) below
    // never wraps.
    return n < 1 ? 1 : static_cast<std::size_t>(n);
}

TEST(CpuList, ParsesSysfsText) {
    struct Case {
        std::string text;
        Cpus expected;
    };
    // The expectations show the parsing rules. Items keep their order and duplicates are kept
    // ("0,0"). Empty items are skipped, and each bad item is dropped alone: "x", the reversed
    // range "5-4", hex, exponents and overflow. Blanks are trimmed only around the whole text.
    // Invalid UTF-8 anywhere empties the whole result.
    const std::vector<Case> cases = {
        {"0-3,8-11\n", {0, 1, 2, 3, 8, 9, 10, 11}},
        {"3,1,x,5-4,2", {3, 1, 2}},
        {"0,0", {0, 0}},
        {"\t 7 \n\n", {7}},
        {",,4,,", {4}},
        {"+1,+2-+3", {1, 2, 3}},
        {"5-5", {5}},
        {"", {}},
        {"\n", {}},
        {"1 ,2", {2}},       // blanks inside an item make it fail
        {"1- 2,3", {3}},
        {"1-2-3,4", {4}},    // split at the first '-': "2-3" is not a number
        {"-1,2", {2}},
        {"+,+-1,6", {6}},
        {"18446744073709551616,1", {1}},  // overflow
        {"0x1,1e1,2", {2}},
        {"0,\xff", {}},      // not UTF-8: the whole file counts as unreadable
        {"\xc3\xa9,1", {1}},  // UTF-8, but not a number
    };
    // One root for every case, each case writing its own file list<i>.
    FakeRoot root;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string name = "list" + std::to_string(i);
        root.write(name, cases[i].text);
        EXPECT_EQ(threads::read_cpu_list(root.path(name)), cases[i].expected)
            << "text: \"" << cases[i].text << "\"";
    }
    // A missing file and a directory both read as an empty list rather than failing.
    EXPECT_TRUE(threads::read_cpu_list(root.path("missing")).empty());
    EXPECT_TRUE(threads::read_cpu_list(root.path()).empty()) << "a directory is not a list";
}

TEST(CpuList, ImpossibleProcessorNumbersCannotExhaustMemory) {
    FakeRoot root;
    // Processor numbers from 1048576 up are dropped, both alone and as a range end, while small
    // numbers around them are kept. In the second file the first range already gives 1 << 20
    // entries, and the second range and the trailing 7 add nothing, so the list stops growing
    // there.
    root.write("huge", "2,0-18446744073709551615,1048576,3-1048577,1");
    EXPECT_EQ(threads::read_cpu_list(root.path("huge")), (Cpus{2, 1}));
    root.write("long", "0-1048575,0-1048575,7");
    EXPECT_EQ(threads::read_cpu_list(root.path("long")).size(), std::size_t{1} << 20);
}

TEST(ParseUnsigned, AcceptsOnlyPlainDecimal) {
    // Stricter than read_cpu_list: no blanks or newline are trimmed. One leading '+' and leading
    // zeros are allowed. 2^64 and anything larger give none.
    const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
        {"5", 5},
        {"+5", 5},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"++5", std::nullopt},
        {" 5", std::nullopt},
        {"5\n", std::nullopt},
        {"5 6", std::nullopt},
        {"0x5", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(threads::parse_unsigned(text), expected) << "text: \"" << text << "\"";
    }
}

TEST(Topology, CoreKeysFromIdFiles) {
    FakeRoot root;
    root.write("sys/devices/system/cpu/online", "0-5,9\n");
    // cpu0: trimmed id, cpu1: two numbers, cpu2: no package, cpu3: package only,
    // cpu4: package too large to parse, cpu5: both; cpu9 has no files.
    write_cores(root, 0, {" 5 \n", "5 6", "3", "", "2", "+1"},
                {"0", "0", "", "1", "18446744073709551616", "2\n"});
    // A key is the core id, or core | package << 16 when a package id parses. cpu5: 1 | 2 << 16.
    // cpu4's package is too large to parse, so its key is the bare core id 2, like cpu2's 3.
    // cpu1's "5 6" and cpu3's missing core file give none.
    threads::Topology t = threads::Topology::detect(root.root());
    EXPECT_EQ(t.online, (Cpus{0, 1, 2, 3, 4, 5, 9}));
    // Indexed by processor number up to the highest online one (9), so 6 to 8, which are not
    // online, hold none, like cpu9, which has no files.
    ASSERT_EQ(t.core_key.size(), 10u);
    const std::vector<std::optional<uint64_t>> expected = {
        5, std::nullopt, 3, std::nullopt, 2, 1 | (2u << 16),
        std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(t.core_key, expected);
    // No cpu_core or cpu_atom list was written, so neither processor class is known.
    EXPECT_TRUE(t.performance.empty());
    EXPECT_TRUE(t.efficiency.empty());
}

TEST(Topology, OnePerCoreKeepsFirstOfEachKey) {
    threads::Topology t;
    t.online = range(0, 5);
    t.core_key = {7, 7, std::nullopt, std::nullopt, 8, 7};
    // Traced: 5 (key 7) is kept, and 0 and 1 share that key, so they are dropped. 2 and 3 have no
    // key and are kept. 4 (key 8) is kept and its repeat dropped. 40 lies past core_key, so it is
    // kept as its own core.
    EXPECT_EQ(t.one_per_core({5, 0, 1, 2, 3, 4, 4, 40}), (Cpus{5, 2, 3, 4, 40}));
    EXPECT_EQ(t.one_per_core({}), Cpus{});
}

// The processor lists of the four placed kinds on one machine.
struct PlacementCase {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> core_ids;     // of processors 0, 1, ... ("": no file)
    std::vector<std::string> package_ids;  // likewise
    // Expected processors for PCores, PThreads, Cores and All, in the order shape lists them.
    Cpus pcores, pthreads, cores, all;
};

std::vector<PlacementCase> placement_cases() {
    std::vector<PlacementCase> cases;
    // One per core keeps the first processor of each core id: 0, 2, 4, 6.
    cases.push_back({"eight threads on four cores",
                     {{"sys/devices/system/cpu/online", "0-7\n"}},
                     {"0", "0", "1", "1", "2", "2", "3", "3"},
                     {"0", "0", "0", "0", "0", "0", "0", "0"},
                     {0, 2, 4, 6}, range(0, 7), {0, 2, 4, 6}, range(0, 7)});
    // Equal core ids in different packages are different cores, because the package is part of the
    // key.
    cases.push_back({"same core id in two packages",
                     {{"sys/devices/system/cpu/online", "0-3"}},
                     {"1", "1", "1", "1"},
                     {"0", "1", "0", "1"},
                     {0, 1}, range(0, 3), {0, 1}, range(0, 3)});
    // The P kinds keep to cpu_core's 0-7, one per core or every thread. Cores keeps 0, 2, 4, 6 and
    // each efficiency processor, whose core ids all differ.
    cases.push_back({"hybrid",
                     {{"sys/devices/system/cpu/online", "0-15\n"},
                      {"sys/devices/cpu_core/cpus", "0-7\n"},
                      {"sys/devices/cpu_atom/cpus", "8-15\n"}},
                     {"0", "0", "1", "1", "2", "2", "3", "3", "8", "9", "10", "11", "12", "13",
                      "14", "15"},
                     {},
                     {0, 2, 4, 6}, range(0, 7),
                     {0, 2, 4, 6, 8, 9, 10, 11, 12, 13, 14, 15}, range(0, 15)});
    // With only one class list, or one of them empty, nothing is set apart as performance-only, so
    // the P kinds list what Cores and All list.
    cases.push_back({"performance list only",
                     {{"sys/devices/system/cpu/online", "0-3"},
                      {"sys/devices/cpu_core/cpus", "0-1"}},
                     {"0", "0", "1", "1"},
                     {},
                     {0, 2}, range(0, 3), {0, 2}, range(0, 3)});
    cases.push_back({"efficiency list only",
                     {{"sys/devices/system/cpu/online", "0-3"},
                      {"sys/devices/cpu_atom/cpus", "2-3"},
                      {"sys/devices/cpu_core/cpus", "\n"}},
                     {"0", "0", "1", "1"},
                     {},
                     {0, 2}, range(0, 3), {0, 2}, range(0, 3)});
    // A repeated processor with a key collapses to one under the per-core kinds, but All and
    // PThreads keep both entries.
    cases.push_back({"processor listed twice",
                     {{"sys/devices/system/cpu/online", "0,0"}},
                     {"4"},
                     {},
                     {0}, {0, 0}, {0}, {0, 0}});
    // Without a key, even the same processor listed twice is not merged.
    cases.push_back({"twice without core ids",
                     {{"sys/devices/system/cpu/online", "0,0"}},
                     {},
                     {},
                     {0, 0}, {0, 0}, {0, 0}, {0, 0}});
    // Order follows the online list. cpu0 (no file) and cpu1 ("x") have no key and are kept, while
    // 3 shares core 1 with 2 and is dropped.
    cases.push_back({"processors without keys are never merged",
                     {{"sys/devices/system/cpu/online", "2,0,1,3"}},
                     {"", "x", "1", "1"},
                     {},
                     {2, 0, 1}, {2, 0, 1, 3}, {2, 0, 1}, {2, 0, 1, 3}});
    return cases;
}

// The count 0 goes with placed kinds, which take their size from the processor list.
threads::PoolShape shape_of(Kind kind, const threads::Topology& t) {
    return threads::shape(Placement{kind, 0}, t);
}

TEST(Placement, ProcessorListsFromFakeSysfs) {
    for (const PlacementCase& c : placement_cases()) {
        SCOPED_TRACE(c.name);
        FakeRoot root;
        for (const auto& [path, text] : c.files) root.write(path, text);
        write_cores(root, 0, c.core_ids, c.package_ids);
        threads::Topology t = threads::Topology::detect(root.root());
        const std::pair<Kind, const Cpus*> expected[] = {
            {Kind::PCores, &c.pcores}, {Kind::PThreads, &c.pthreads},
            {Kind::Cores, &c.cores}, {Kind::All, &c.all}};
        for (const auto& [kind, cpus] : expected) {
            threads::PoolShape s = shape_of(kind, t);
            ASSERT_TRUE(s.cpus.has_value()) << "kind " << int(kind);
            EXPECT_EQ(*s.cpus, *cpus) << "kind " << int(kind);
            // A placed pool has exactly one worker per listed processor.
            EXPECT_EQ(s.workers, cpus->size()) << "kind " << int(kind);
        }
    }
}

// On eight threads of four cores (0-1, 2-3, ...), a placement keeps to the processors the
// process may run on, counting a core by its allowed processors.
TEST(Placement, KeepsToTheAllowedProcessors) {
    struct Case {
        const char* name;
        Cpus allowed;
        Cpus pcores, pthreads, cores, all;
    };
    // Each core counts only its allowed processors. With {1, 3}, the second threads of cores 0 and
    // 1 are each their core's only allowed processor, so both stay. When no allowed processor is
    // online, the allowed list is used as it stands.
    const Case cases[] = {
        {"unknown allows every processor", {}, {0, 2, 4, 6}, range(0, 7), {0, 2, 4, 6}, range(0, 7)},
        {"two processors of two cores", {4, 5}, {4}, {4, 5}, {4}, {4, 5}},
        {"the second processor of two cores", {1, 3}, {1, 3}, {1, 3}, {1, 3}, {1, 3}},
        {"one processor", {6}, {6}, {6}, {6}, {6}},
        {"none of the listed ones is its own list", {9, 12}, {9, 12}, {9, 12}, {9, 12}, {9, 12}},
    };
    FakeRoot root;
    root.write("sys/devices/system/cpu/online", "0-7\n");
    write_cores(root, 0, {"0", "0", "1", "1", "2", "2", "3", "3"}, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Detected again for each case, because the previous case overwrote allowed.
        threads::Topology t = threads::Topology::detect(root.root());
        t.allowed = c.allowed;
        const std::pair<Kind, const Cpus*> expected[] = {
            {Kind::PCores, &c.pcores}, {Kind::PThreads, &c.pthreads}, {Kind::Cores, &c.cores}, {Kind::All, &c.all}};
        for (const auto& [kind, cpus] : expected) {
            threads::PoolShape s = shape_of(kind, t);
            ASSERT_TRUE(s.cpus.has_value()) << "kind " << int(kind);
            EXPECT_EQ(*s.cpus, *cpus) << "kind " << int(kind);
            EXPECT_EQ(s.workers, cpus->size()) << "kind " << int(kind);
        }
    }
}

TEST(Placement, WithoutSysfsEveryOnlineProcessorIsOneWorker) {
    FakeRoot root;  // empty: no file at all
    threads::Topology t = threads::Topology::detect(root.root());
    const std::size_t n = online_count();
    // Falls back to processors 0 to n - 1, none of them with a key.
    EXPECT_EQ(t.online, range(0, n - 1));
    EXPECT_EQ(t.core_key.size(), n);
    EXPECT_TRUE(std::none_of(t.core_key.begin(), t.core_key.end(),
                             [](const auto& key) { return key.has_value(); }));
    for (Kind kind : {Kind::PCores, Kind::PThreads, Kind::Cores, Kind::All}) {
        threads::PoolShape s = shape_of(kind, t);
        EXPECT_EQ(*s.cpus, range(0, n - 1)) << "kind " << int(kind);
        // The processor list stays full, but the worker count is capped by max_workers.
        EXPECT_EQ(s.workers, std::min(n, threads::max_workers()));
    }
    // A whitespace-only online list counts as no list.
    root.write("sys/devices/system/cpu/online", "  \n");
    EXPECT_EQ(threads::Topology::detect(root.root()).online, range(0, n - 1))
        << "an empty online list falls back to the processor count";
}

TEST(Placement, CountsAreCappedAndNeverPlaced) {
    threads::Topology t;
    // A one-processor topology, which a Count placement ignores.
    t.online = {0};
    t.core_key = {std::nullopt};
    const std::size_t cap = threads::max_workers();
    // The cap lies between 256 and 65535 workers.
    EXPECT_GE(cap, 256u);
    EXPECT_LE(cap, 65535u);
    const std::pair<uint64_t, std::size_t> cases[] = {
        {0, 1}, {1, 1}, {3, 3}, {cap, cap}, {cap + 1, cap}, {1000000, cap}, {UINT64_MAX, cap}};
    for (const auto& [count, workers] : cases) {
        threads::PoolShape s = threads::shape(Placement{Kind::Count, count}, t);
        EXPECT_EQ(s.workers, workers) << "count " << count;
        EXPECT_FALSE(s.cpus.has_value()) << "count " << count;
    }
}

// ---- pools ----

// True when n pieces of work ran at the same time on n distinct threads of the current pool:
// each piece waits for all the others, so fewer threads can never get every piece in.
bool threads_meet(std::size_t n) {
    std::atomic<std::size_t> arrived{0};
    std::mutex mutex;
    std::set<std::thread::id> ids;
    // Keeps a pool with too few threads from spinning forever: the waiting pieces give up, arrived
    // stays below n, and the result is false.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<std::size_t>(0, n, 1),
        [&](const oneapi::tbb::blocked_range<std::size_t>&) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ids.insert(std::this_thread::get_id());
            }
            arrived.fetch_add(1);
            while (arrived.load() < n && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
        },
        oneapi::tbb::simple_partitioner());
    // Both checks are needed: every piece arrived, and no thread ran two of them.
    return arrived.load() == n && ids.size() == n;
}

// Records every affinity request with the arena slot of the thread that made it.
struct RequestLog {
    std::mutex mutex;
    // The slot is the thread's index in its current arena, and the cpu is the processor it asked
    // for.
    std::vector<std::pair<int, int32_t>> requests;  // (slot, cpu)
    // The callable captures this, so the log must outlive every pool it is given. The tests
    // release the pool before reading the log.
    threads::AffinityRequest recorder() {
        return [this](int32_t cpu) {
            std::lock_guard<std::mutex> lock(mutex);
            requests.emplace_back(oneapi::tbb::this_task_arena::current_thread_index(), cpu);
        };
    }
};

TEST(Pool, CountGivesThatManyWorkersAndNoAffinityRequests) {
    // 2 * processors + 3 asks for more workers than the machine has processors.
    const std::size_t processors = static_cast<std::size_t>(oneapi::tbb::info::default_concurrency());
    for (std::size_t n : {std::size_t{1}, std::size_t{3}, 2 * processors + 3}) {
        SCOPED_TRACE("workers " + std::to_string(n));
        RequestLog log;
        threads::Topology t = threads::Topology::detect();
        threads::PoolHandle pool =
            threads::pool(threads::shape(Placement{Kind::Count, n}, t), log.recorder());
        std::size_t seen = 0;
        bool met = false;
        // Expects the pool to start and end without writing any warning to stderr.
        testing::internal::CaptureStderr();
        threads::run_in(*pool, [&] {
            seen = parallel::current_num_threads();
            met = threads_meet(n);
        });
        pool.reset();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(seen, n);
        EXPECT_TRUE(met);
        // A Count pool places no thread, so nothing asks for a processor.
        EXPECT_TRUE(log.requests.empty());
    }
}

TEST(Pool, RunWithCountAndWithoutPlacement) {
    std::size_t seen = 0;
    threads::run_with(Placement{Kind::Count, 3}, [&] { seen = parallel::current_num_threads(); });
    EXPECT_EQ(seen, 3u);

    std::thread::id where;
    // Without a placement, the work runs on the calling thread itself, at the default concurrency.
    threads::run_with(std::nullopt, [&] {
        where = std::this_thread::get_id();
        seen = parallel::current_num_threads();
    });
    EXPECT_EQ(where, std::this_thread::get_id());
    EXPECT_EQ(seen, static_cast<std::size_t>(oneapi::tbb::info::default_concurrency()));
}

TEST(Pool, HugeCountIsCutToTheCap) {
    std::size_t seen = 0;
    double total = 0;
    testing::internal::CaptureStderr();
    threads::run_with(Placement{Kind::Count, 1000000}, [&] {
        seen = parallel::current_num_threads();
        // Chunks of 64 over 100000 indices: their lengths e - b add up to 100000 whatever the
        // split.
        total = parallel::sum<double>(100000, 64, [](std::size_t b, std::size_t e) {
            return static_cast<double>(e - b);
        });
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(seen, threads::max_workers());
    EXPECT_EQ(total, 100000.0);
}

TEST(Pool, ConcurrentCallsEachGetTheirWorkers) {
    const std::size_t processors = static_cast<std::size_t>(oneapi::tbb::info::default_concurrency());
    // Two of the sizes exceed the processor count, so each caller needs threads beyond the
    // machine's own.
    const std::size_t sizes[] = {processors + 1, processors + 2, 3};
    bool met[3] = {false, false, false};
    std::vector<std::thread> callers;
    for (std::size_t k = 0; k < 3; ++k) {
        callers.emplace_back([&, k] {
            for (int round = 0; round < 3; ++round) {
                bool ok = false;
                threads::run_with(Placement{Kind::Count, sizes[k]},
                                  [&] { ok = parallel::current_num_threads() == sizes[k] &&
                                             threads_meet(sizes[k]); });
                // Stays true only if every one of the three rounds met its size.
                met[k] = round == 0 ? ok : met[k] && ok;
            }
        });
    }
    for (auto& c : callers) c.join();
    for (std::size_t k = 0; k < 3; ++k) EXPECT_TRUE(met[k]) << "pool of " << sizes[k];
}

TEST(Pool, PlacedWorkersAskForTheProcessorOfTheirSlot) {
    struct Case {
        const char* online;
        Kind kind;
        std::vector<int32_t> expected;  // sorted requests
    };
    // With "0,0", both workers ask for processor 0, and the expected list collapses to {0} after
    // unique.
    const Case cases[] = {
        {"4-7", Kind::All, {4, 5, 6, 7}},
        {"0,0", Kind::All, {0, 0}},
        {"3", Kind::Cores, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.online);
        FakeRoot root;
        root.write("sys/devices/system/cpu/online", c.online);
        threads::PoolShape s = threads::shape(Placement{c.kind, 0},
                                              threads::Topology::detect(root.root()));
        RequestLog log;
        threads::PoolHandle pool = threads::pool(s, log.recorder());
        bool met = false;
        std::size_t seen = 0;
        threads::run_in(*pool, [&] {
            seen = parallel::current_num_threads();
            met = threads_meet(s.workers);
        });
        pool.reset();
        EXPECT_EQ(seen, s.workers);
        EXPECT_TRUE(met);
        std::lock_guard<std::mutex> lock(log.mutex);
        std::vector<int32_t> cpus;
        std::set<int> slots;
        for (const auto& [slot, cpu] : log.requests) {
            ASSERT_GE(slot, 0);
            // Each request must name the processor at its slot's position in the shape's list.
            ASSERT_LT(static_cast<std::size_t>(slot), s.cpus->size());
            EXPECT_EQ(cpu, static_cast<int32_t>((*s.cpus)[static_cast<std::size_t>(slot)]));
            slots.insert(slot);
            cpus.push_back(cpu);
        }
        // Every slot asked (a thread that leaves and comes back asks again).
        EXPECT_EQ(slots.size(), s.workers);
        std::sort(cpus.begin(), cpus.end());
        cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
        std::vector<int32_t> expected = c.expected;
        // The expected lists are already sorted, so unique alone drops their repeats.
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        EXPECT_EQ(cpus, expected);
    }
}

TEST(Pool, ProcessorNumbersBeyondInt32AreRequestedWrapped) {
    threads::PoolShape s;
    s.workers = 1;
    // 2^32 + 5: the request passes it as int32_t, which keeps only the low 32 bits, so 5 arrives.
    s.cpus = Cpus{(std::size_t{1} << 32) + 5};
    RequestLog log;
    threads::PoolHandle pool = threads::pool(s, log.recorder());
    threads::run_in(*pool, [] {});
    pool.reset();
    ASSERT_FALSE(log.requests.empty());
    EXPECT_EQ(log.requests.front().second, 5);
}

cpu_set_t affinity() {
    // Zeroed first, so a failed sched_getaffinity yields an empty set rather than garbage.
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 reads the calling thread's own affinity, not the process's.
    sched_getaffinity(0, sizeof set, &set);
    return set;
}

// Every thread of the default pool has the affinity `expected`: all of them are made to take
// part at once, so a thread a placed pool left pinned cannot hide.
void expect_default_pool_unpinned(const cpu_set_t& expected) {
    const std::size_t processors = static_cast<std::size_t>(oneapi::tbb::info::default_concurrency());
    std::mutex mutex;
    std::vector<cpu_set_t> seen;
    std::atomic<std::size_t> arrived{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A grain of 1 gives one piece per default-pool thread, and the shared wait forces every
    // thread to take one.
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<std::size_t>(0, processors, 1),
        [&](const oneapi::tbb::blocked_range<std::size_t>&) {
            cpu_set_t set = affinity();
            {
                std::lock_guard<std::mutex> lock(mutex);
                seen.push_back(set);
            }
            arrived.fetch_add(1);
            while (arrived.load() < processors && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
        },
        oneapi::tbb::simple_partitioner());
    EXPECT_EQ(seen.size(), processors);
    // CPU_EQUAL needs each thread's whole set to match, not merely to overlap.
    for (const cpu_set_t& set : seen) EXPECT_TRUE(CPU_EQUAL(&set, &expected));
}

// A child of a fork made after the process entered oneTBB (parallel::Runtime) never enters it:
// whatever pool it asks for, the work runs on the calling thread, outside any arena of its own
// size and unpinned, and no placed worker asks for a processor.
TEST(Pool, AChildThatKeepsOutOfTheLibraryRunsEveryPoolOnTheCaller) {
    const cpu_set_t before = affinity();
    // The concurrency seen outside any pool, which the work must still see inside every way below.
    const int outside = oneapi::tbb::this_task_arena::max_concurrency();
    std::atomic<int> requests{0};
    const auto record = [&](int32_t) { ++requests; };
    // Three workers all placed on processor 0; no request from it may reach record.
    const threads::PoolShape placed{3, Cpus{0, 0, 0}};
    const std::pair<const char*, std::function<void(const std::function<void()>&)>> ways[] = {
        {"count", [](const auto& work) { threads::run_with(Placement{Kind::Count, 3}, work); }},
        {"placed", [](const auto& work) { threads::run_with(Placement{Kind::All, 0}, work); }},
        {"default", [](const auto& work) { threads::run_with(std::nullopt, work); }},
        {"alone", [](const auto& work) { threads::run_alone(work); }},
        {"shape", [&](const auto& work) {
             threads::PoolHandle pool = threads::pool(placed, record);
             threads::run_in(*pool, work);
         }},
    };
    // Marks the process as one that must keep out of oneTBB, as a forked child is, and restores
    // the old mode after the loop.
    const parallel::Runtime was = parallel::runtime.exchange(parallel::Runtime::CallerOnly);
    for (const auto& [name, way] : ways) {
        SCOPED_TRACE(name);
        const std::thread::id caller = std::this_thread::get_id();
        bool ran = false;
        way([&] {
            ran = true;
            EXPECT_EQ(std::this_thread::get_id(), caller);
            // An arena of the pool's own size would report a different figure here.
            EXPECT_EQ(oneapi::tbb::this_task_arena::max_concurrency(), outside);
            const cpu_set_t inside = affinity();
            EXPECT_TRUE(CPU_EQUAL(&inside, &before));
        });
        EXPECT_TRUE(ran);
    }
    parallel::runtime.store(was);
    EXPECT_EQ(requests.load(), 0);
}

// Real pinning: inside the pool every thread runs on one processor; afterwards the caller and
// the default pool's threads, which the pool borrowed, have their old affinity back.
TEST(Pool, PinsInsideAndRestoresAfterwards) {
    const cpu_set_t before = affinity();
    // With one processor, a pinned thread and an unpinned one look the same.
    if (CPU_COUNT(&before) < 2) GTEST_SKIP() << "needs at least two usable processors";
    threads::Topology t = threads::Topology::detect();
    threads::PoolShape s = threads::shape(Placement{Kind::All, 0}, t);

    std::mutex mutex;
    std::vector<cpu_set_t> inside;
    bool met = false;
    // The real request, so the threads really change their affinity.
    threads::PoolHandle pool = threads::pool(s, threads::request_affinity);
    threads::run_in(*pool, [&] {
        met = threads_meet(s.workers);
        // Four pieces per worker, so every thread of the pool is likely to record its set.
        oneapi::tbb::parallel_for(std::size_t{0}, s.workers * 4, [&](std::size_t) {
            cpu_set_t set = affinity();
            std::lock_guard<std::mutex> lock(mutex);
            inside.push_back(set);
        });
    });
    pool.reset();
    EXPECT_TRUE(met);
    for (const cpu_set_t& set : inside) {
        // A processor outside this process's allowed set refuses the request.
        EXPECT_TRUE(CPU_COUNT(&set) == 1 || CPU_EQUAL(&set, &before));
    }
    cpu_set_t after = affinity();
    EXPECT_TRUE(CPU_EQUAL(&after, &before));

    expect_default_pool_unpinned(before);
}

// A caller limited to two processors (as under taskset or a container's cpuset) gets a placed
// pool on those two only, and its own affinity back.
TEST(Pool, PlacementsStayInsideTheCallersAffinity) {
    const cpu_set_t before = affinity();
    if (CPU_COUNT(&before) < 3) GTEST_SKIP() << "needs at least three usable processors";
    cpu_set_t two;
    CPU_ZERO(&two);
    // Picks the first two allowed processors above 0, so the set differs from a list that starts
    // at processor 0.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
        if (CPU_ISSET(cpu, &before) && cpu > 0) {  // skip the first, so the set is not a prefix
            CPU_SET(cpu, &two);
            ++taken;
        }
    // Changing affinity on a separate thread leaves the test's own thread untouched.
    std::thread caller([&] {
        // Pid 0 limits only this thread, which the pool built inside run_with must then respect.
        ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
        for (Kind kind : {Kind::All, Kind::Cores, Kind::PThreads}) {
            std::mutex mutex;
            std::vector<cpu_set_t> inside;
            std::size_t workers = 0;
            threads::run_with(Placement{kind, 0}, [&] {
                workers = parallel::current_num_threads();
                oneapi::tbb::parallel_for(std::size_t{0}, std::size_t{64}, [&](std::size_t) {
                    cpu_set_t set = affinity();
                    std::lock_guard<std::mutex> lock(mutex);
                    inside.push_back(set);
                });
            });
            EXPECT_GE(workers, 1u) << "kind " << int(kind);
            // Two processors allow at most two workers for any of these kinds.
            EXPECT_LE(workers, 2u) << "kind " << int(kind);
            for (const cpu_set_t& set : inside) {
                cpu_set_t both;
                // The intersection equals the set only when the set lies wholly inside the two.
                CPU_AND(&both, &set, &two);
                EXPECT_TRUE(CPU_EQUAL(&both, &set)) << "a worker ran outside the caller's processors";
            }
            cpu_set_t after = affinity();
            EXPECT_TRUE(CPU_EQUAL(&after, &two));
        }
    });
    caller.join();
    expect_default_pool_unpinned(before);
}

TEST(Pool, ConcurrentPlacedPoolsLeaveNoThreadPinned) {
    const cpu_set_t before = affinity();
    if (CPU_COUNT(&before) < 2) GTEST_SKIP() << "needs at least two usable processors";
    std::vector<std::thread> callers;
    // Two callers use All at the same time, so placed pools overlap on the same processors.
    for (Kind kind : {Kind::All, Kind::Cores, Kind::All}) {
        callers.emplace_back([kind] {
            for (int round = 0; round < 20; ++round) {
                threads::run_with(Placement{kind, 0}, [] {
                    (void)parallel::sum<double>(1 << 16, 256, [](std::size_t b, std::size_t e) {
                        return static_cast<double>(e - b);
                    });
                });
            }
        });
    }
    for (auto& c : callers) c.join();
    cpu_set_t after = affinity();
    EXPECT_TRUE(CPU_EQUAL(&after, &before));
    expect_default_pool_unpinned(before);
}

TEST(Pool, ExceptionsReachTheCallerAndTheCallerIsRestored) {
    const cpu_set_t before = affinity();
    const std::optional<Placement> placements[] = {
        Placement{Kind::Count, 1}, Placement{Kind::Count, 4}, Placement{Kind::All, 0}};
    for (const auto& placement : placements) {
        SCOPED_TRACE(int(placement->kind));
        try {
            threads::run_with(placement, [] {
                parallel::for_each_index(1000, 1, [](std::size_t i) {
                    // Thrown on whichever worker runs index 617, yet the catch below must see it
                    // on the caller.
                    if (i == 617) error::fail("broken at 617");
                });
            });
            ADD_FAILURE() << "no exception";
        } catch (const error::InternalError& e) {
            EXPECT_EQ(e.message, "broken at 617");
        }
        try {
            threads::run_with(placement, [] { error::check(false, "pool.alive"); });
            ADD_FAILURE() << "no exception";
        } catch (const error::InternalError& e) {
            // check prefixes its text with "assertion failed: ".
            EXPECT_EQ(e.message, "assertion failed: pool.alive");
        }
        cpu_set_t after = affinity();
        EXPECT_TRUE(CPU_EQUAL(&after, &before));
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// A pool whose threads cannot all start runs on those that can, in a fresh child process, as
// the default pool does (oneTBB ends the process when it cannot start a worker it counts on).
// The child exits 0 when the loop gave the right sum on at least one worker and fewer than it
// asked for; `limit` makes the room short. The address-space limit leaves room for the test but
// not for hundreds of thread stacks and arenas; the limit on the user's threads refuses a start
// outright (it binds only an unprivileged user, so the child gives up root first).
[[noreturn]] void run_pool_of(std::size_t asked, void (*limit)()) {
    // The limit comes first, so the pool is built inside the shortened room.
    limit();
    try {
        std::size_t workers = 0;
        std::atomic<uint64_t> total{0};
        const uint64_t n = 1 << 16;
        threads::run_with(Placement{Kind::Count, asked}, [&] {
            workers = parallel::current_num_threads();
            parallel::for_each_index(n, 64, [&](std::size_t i) { total.fetch_add(i, std::memory_order_relaxed); });
        });
        // Success needs at least one worker but fewer than asked; a pool that got every worker
        // proves nothing.
        const bool fewer = workers >= 1 && workers < asked;
        // 0 + 1 + ... + 65535 = 65536 * 65535 / 2 = 2147450880.
        std::_Exit(total.load() == n * (n - 1) / 2 && fewer ? 0 : 1);
    } catch (...) {
        std::_Exit(2);
    }
}

void leave_256_mib_of_address_space() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    // The current size (in pages) times the page size, plus 256 MiB (256 << 20).
    const rlim_t room = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
    const rlimit limit{room, room};
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
}

void allow_two_more_threads() {
    // The group is dropped before the user, since after giving up root the group could no longer
    // be changed.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(3);
    std::size_t running = 0;
    // Reads whitespace-separated words until the stream fails, taking the number after "Threads:".
    for (std::ifstream status("/proc/self/status"); status;) {
        std::string key;
        status >> key;
        if (key == "Threads:") status >> running;
    }
    // The user's threads in other processes count too; a nobody in a test machine has none.
    const rlimit limit{running + 2, running + 2};
    // A count of 0 means the status could not be read, and exit code 3 tells that apart from a
    // pool failure.
    if (running == 0 || setrlimit(RLIMIT_NPROC, &limit) != 0) std::_Exit(3);
}

TEST(PoolDeathTest, APoolWhoseThreadsDoNotFitRunsOnFewerWorkers) {
    // The threadsafe style runs each death test in a freshly started copy of the binary, away from
    // this process's running threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Asking for the full cap ensures that 256 MiB cannot hold every stack.
    EXPECT_EXIT(run_pool_of(threads::max_workers(), leave_256_mib_of_address_space), testing::ExitedWithCode(0),
                "");
    // Eight workers asked, with room for two more threads, so the pool must settle for fewer.
    EXPECT_EXIT(run_pool_of(8, allow_two_more_threads), testing::ExitedWithCode(0), "");
}

// The default pool starts its workers lazily, from inside oneTBB, where a thread that cannot
// start ends the process. With little room left it must run on the threads that fit instead:
// the loop completes with the right sum in a fresh process (exit 0), from room for one
// worker's stack to room for all of them.
[[noreturn]] void run_default_pool_with_room(rlim_t extra_bytes) {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    const rlim_t room = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + extra_bytes;
    const rlimit limit{room, room};
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
    try {
        std::atomic<uint64_t> total{0};
        for (int round = 0; round < 20; ++round) {
            threads::run_with(std::nullopt, [&] {
                parallel::for_each_index(1 << 16, 64, [&](std::size_t i) {
                    total.fetch_add(i, std::memory_order_relaxed);
                });
            });
        }
        const uint64_t n = 1 << 16;
        // Twenty rounds, each adding 0 to 65535, so the total is 20 * 2147450880.
        std::_Exit(total.load() == 20 * (n * (n - 1) / 2) ? 0 : 1);
    } catch (...) {
        std::_Exit(2);
    }
}

TEST(PoolDeathTest, TheDefaultPoolRunsOnTheThreadsThatFit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // From 6 MiB, room for about one worker's stack, up to 40 MiB.
    for (const rlim_t megabytes : {6, 10, 18, 40}) {
        SCOPED_TRACE(megabytes);
        // megabytes << 20 turns the figure into bytes.
        EXPECT_EXIT(run_default_pool_with_room(megabytes << 20), testing::ExitedWithCode(0), "");
    }
}
#endif

}  // namespace
