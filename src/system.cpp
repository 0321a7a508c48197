#include "system.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

namespace system_info {
namespace {

// Read with the system's own calls: a stream's locale and buffers cost more than the few bytes
// of a control group's file, which a small run reads on every call.
std::optional<std::string> read_text(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            close(fd);
            if (got < 0) return std::nullopt;
            return text;
        }
    }
}

// Calls f with each line of `text`, without its newline, as std::getline would give them.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        f(text.substr(0, end));
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

std::string_view trimmed(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// A file holding one number of bytes; none when it holds anything else.
std::optional<double> counter_value(const std::string& path) {
    const std::optional<std::string> text = read_text(path);
    if (!text) return std::nullopt;
    const std::string_view value = trimmed(*text);
    uint64_t bytes = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), bytes);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return static_cast<double>(bytes);
}

// A limit file's value in bytes; none for "max" and anything that is not a plausible limit.
std::optional<double> limit_value(const std::string& path) {
    const std::optional<double> bytes = counter_value(path);
    if (!bytes || *bytes == 0 || *bytes >= 0x1.0p62) return std::nullopt;
    return bytes;
}

// A counter in a memory.stat file ("name value" lines); none when it is not there.
std::optional<double> stat_value(const std::string& path, std::string_view name) {
    const std::optional<std::string> text = read_text(path);
    if (!text) return std::nullopt;
    std::optional<std::string_view> found;
    for_each_line(*text, [&](std::string_view line) {
        if (found || line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ' ')
            return;
        found = trimmed(line.substr(name.size() + 1));
    });
    if (!found) return std::nullopt;
    uint64_t bytes = 0;
    const auto [end, error] = std::from_chars(found->data(), found->data() + found->size(), bytes);
    if (error != std::errc() || end != found->data() + found->size()) return std::nullopt;
    return static_cast<double>(bytes);
}

// The files of one hierarchy's memory controller.
struct GroupFiles {
    const char* limit;     // the limit
    const char* usage;     // what the group uses now, the page cache included
    const char* stat;      // its counters
    const char* inactive;  // the counter of page cache not used lately, which the kernel
                           // reclaims before it ends a process for memory
};
constexpr GroupFiles V1_FILES{"memory.limit_in_bytes", "memory.usage_in_bytes", "memory.stat", "total_inactive_file"};
constexpr GroupFiles V2_FILES{"memory.max", "memory.current", "memory.stat", "inactive_file"};

// What the group at `dir` has left under its limit, or none when it sets none. Usage counts
// pages already touched, and the kernel ends the process when usage would pass the limit; an
// unreadable usage counts as nothing used.
std::optional<double> left_in_group(const std::string& dir, const GroupFiles& files) {
    const std::optional<double> limit = limit_value(dir + "/" + files.limit);
    if (!limit) return std::nullopt;
    double used = 0;
    if (const std::optional<double> usage = counter_value(dir + "/" + files.usage)) {
        const double inactive = stat_value(dir + "/" + files.stat, files.inactive).value_or(0);
        used = std::max(*usage - inactive, 0.0);
    }
    return std::max(*limit - used, 0.0);
}

// The least room left over the group `group` ("/a/b") and its ancestors under `mount`.
std::optional<double> least_left_on_path(const std::string& mount, std::string group, const GroupFiles& files) {
    std::optional<double> least;
    for (;;) {
        while (group.size() > 1 && group.back() == '/') group.pop_back();
        const std::string dir = group == "/" ? mount : mount + group;
        if (const std::optional<double> left = left_in_group(dir, files))
            least = least ? std::min(*least, *left) : *left;
        if (group.empty() || group == "/") return least;
        const std::size_t slash = group.rfind('/');
        group.resize(slash == std::string::npos ? 0 : std::max<std::size_t>(slash, 1));
    }
}

bool names_memory_controller(std::string_view controllers) {
    while (!controllers.empty()) {
        const std::size_t comma = controllers.find(',');
        if (controllers.substr(0, comma) == "memory") return true;
        if (comma == std::string_view::npos) break;
        controllers.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

double physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    const double p = pages < 0 ? 0.0 : static_cast<double>(pages);
    const double s = page_size < 0 ? 0.0 : static_cast<double>(page_size);
    return p * s;
}

std::optional<double> cgroup_memory_left(const std::string& root) {
    const std::optional<std::string> membership = read_text(root + "/proc/self/cgroup");
    if (!membership) return std::nullopt;
    // Lines read "id:controllers:group". A version 1 memory controller, where there is one, is
    // the one that limits memory; the unified (version 2) line has id 0 and no controllers.
    std::optional<std::string> v1_group, v2_group;
    for_each_line(*membership, [&](std::string_view line) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) return;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view group = line.substr(second + 1);
        if (group.empty() || group.front() != '/') return;
        if (id == "0" && controllers.empty())
            v2_group = std::string(group);
        else if (names_memory_controller(controllers))
            v1_group = std::string(group);
    });
    if (v1_group) return least_left_on_path(root + "/sys/fs/cgroup/memory", *v1_group, V1_FILES);
    if (v2_group) return least_left_on_path(root + "/sys/fs/cgroup", *v2_group, V2_FILES);
    return std::nullopt;
}

bool address_space_limited() {
    rlimit limit{};
    return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

std::optional<double> address_space_left() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    // The first field of statm is the size of every mapping in pages.
    double mapped = 0;
    if (const std::optional<std::string> statm = read_text("/proc/self/statm")) {
        uint64_t pages = 0;
        std::from_chars(statm->data(), statm->data() + statm->size(), pages);
        const long page_size = sysconf(_SC_PAGESIZE);
        mapped = static_cast<double>(pages) * static_cast<double>(std::max(page_size, 0L));
    }
    return std::max(static_cast<double>(limit.rlim_cur) - mapped, 0.0);
}

namespace {
std::atomic<uint64_t> forks_since_start{0};
void count_fork_in_child() { forks_since_start.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

void prepare_for_forks() {
    // Counted from the first call on: nothing can have been made in an earlier generation.
    static const bool counting = pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
    (void)counting;
}

uint64_t fork_generation() {
    prepare_for_forks();
    return forks_since_start.load(std::memory_order_relaxed);
}

MemoryReading read_memory() {
    const double physical = physical_memory();
    MemoryReading reading{physical, physical, cgroup_memory_left(), address_space_left()};
    if (reading.group_left) reading.budget = std::min(reading.budget, *reading.group_left);
    if (reading.address_space_left) reading.budget = std::min(reading.budget, *reading.address_space_left);
    return reading;
}

double memory_budget() { return read_memory().budget; }

}  // namespace system_info
