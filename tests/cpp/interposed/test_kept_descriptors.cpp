// The budget's files stay open between readings, so their numbers are in reach of every other
// thread of the process: one may put a file of its own at such a number at any moment (a dup2,
// or a close and an open), whatever it believes the number holds. This program stands between
// the module and the C library's `open` and `pread` to do so at chosen moments, for
// /proc/meminfo; the readings must stay the machine's, and the caller's file must stay where the
// caller put it.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "../fake_root.hpp"
#include "system.hpp"

namespace {

// When the caller puts its file at the number of the module's descriptor of /proc/meminfo.
enum class Moment {
    never,
    after_open,   // as the open returns the number
    before_read,  // just before a read of it
    after_read,   // just after a read of it
};

std::atomic<Moment> planting{Moment::never};  // set by a case; the hook that acts clears it
int caller_file = -1;                         // what the caller puts there
std::atomic<int> planted_at{-1};              // the number it put it at

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool names_meminfo(int fd) {
    struct stat held {}, named {};
    return fstat(fd, &held) == 0 && stat("/proc/meminfo", &named) == 0 && same_file(held, named);
}

void plant_if_due(Moment now, int fd) {
    Moment due = now;
    if (fd < 0 || planting.load() != now || !names_meminfo(fd)) return;
    if (!planting.compare_exchange_strong(due, Moment::never)) return;
    dup2(caller_file, fd);
    planted_at = fd;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    static const auto c_library_open = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open"));
    const int fd = c_library_open(path, flags, mode);
    plant_if_due(Moment::after_open, fd);
    return fd;
}

extern "C" ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    static const auto c_library_pread = reinterpret_cast<ssize_t (*)(int, void*, size_t, off_t)>(dlsym(RTLD_NEXT, "pread"));
    plant_if_due(Moment::before_read, fd);
    const ssize_t got = c_library_pread(fd, buffer, size, offset);
    plant_if_due(Moment::after_read, fd);
    return got;
}

namespace {

// The number at which the module keeps /proc/meminfo open, or -1.
int module_descriptor_of_meminfo() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        if (names_meminfo(fd)) return fd;
    }
    return -1;
}

constexpr double CALLERS_AVAILABLE = 1024;  // its file says "MemAvailable: 1 kB"
constexpr int READINGS = 3;

// What a child that lived a case saw, sent to the test through a pipe.
struct Outcome {
    bool planted;                   // the caller's moment came
    bool caller_file_stays;         // its file is still at the number it put it at
    double readings[READINGS];      // MemAvailable as the module read it, -1 for none
    double budget;                  // a reading of the whole budget after them
    double before, after;           // MemAvailable read without the module around them
};

struct PlantCase {
    const char* name;
    Moment moment;
    bool fresh;  // the module opens the file anew at the first reading
};

TEST(KeptDescriptors, ReadTheirOwnFilesWhateverTheCallerPutsAtTheirNumbers) {
    if (!mem_available()) GTEST_SKIP() << "no MemAvailable here";
    FakeRoot root;
    root.write("meminfo", "MemTotal: 2 kB\nMemAvailable: 1 kB\n");
    const std::vector<PlantCase> cases = {
        {"the number an open returns takes the caller's file before the read", Moment::after_open, true},
        {"the number an open returns takes the caller's file between the read and the check",
         Moment::after_read, true},
        {"a kept number takes the caller's file just before its read", Moment::before_read, false},
    };
    for (const PlantCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case in a child of its own: what the module keeps lasts for the process.
        int channel[2];
        ASSERT_EQ(pipe(channel), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Outcome seen{};
            (void)system_info::machine_memory_available();  // kept from here on
            if (c.fresh) {
                // Other code closed the kept descriptor and took its number, so the next
                // reading opens the file anew.
                const int kept = module_descriptor_of_meminfo();
                if (kept >= 0) dup2(open("/dev/null", O_RDONLY), kept);
            }
            caller_file = open(root.path("meminfo").c_str(), O_RDONLY);
            struct stat callers {};
            fstat(caller_file, &callers);
            seen.before = *mem_available();
            planting = c.moment;
            for (double& reading : seen.readings) reading = system_info::machine_memory_available().value_or(-1);
            seen.budget = system_info::memory_budget();
            seen.after = mem_available().value_or(-1);
            seen.planted = planting == Moment::never;
            struct stat there {};
            seen.caller_file_stays = planted_at >= 0 && fstat(planted_at, &there) == 0 && same_file(there, callers);
            (void)!write(channel[1], &seen, sizeof seen);
            _exit(0);
        }
        close(channel[1]);
        Outcome seen{};
        const ssize_t got = read(channel[0], &seen, sizeof seen);
        close(channel[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_EQ(got, static_cast<ssize_t>(sizeof seen));
        ASSERT_TRUE(seen.planted) << "the module never opened or read /proc/meminfo";
        EXPECT_TRUE(seen.caller_file_stays);
        // Other processes take and free memory between the readings.
        const double least = std::min(seen.before, seen.after) / 2, most = std::max(seen.before, seen.after) * 2;
        for (int i = 0; i < READINGS; ++i) {
            SCOPED_TRACE("reading " + std::to_string(i));
            EXPECT_GE(seen.readings[i], least);
            EXPECT_LE(seen.readings[i], most);
        }
        EXPECT_GT(seen.budget, CALLERS_AVAILABLE);
    }
}

}  // namespace
