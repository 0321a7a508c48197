#include "system.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace system_info {
namespace {

// The files that every reading of the budget reads (/proc/meminfo, /proc/self/cgroup and the
// control groups' files) are kept open and read from their start with pread: the kernel writes
// such a file anew at each read from its start, and the lookup of its path, the open and the
// close that this spares are most of what reading it costs, on every call.
//
// A kept number is in reach of the caller's other threads, which may put a file of their own at
// it at any moment (a dup2, or a close and an open). So a descriptor is checked after each read:
// a read of a number that no longer names the file it was opened for is thrown away and the path
// opened again. A fresh descriptor is kept only when, after its read, it names the file its path
// names. When it does not, its number may hold the caller's file by then, which is the caller's
// to close: the descriptor is neither kept nor closed, and the path is read once more the plain
// way, as it is at every reading from then on. (That leaves a descriptor of ours open when it
// was the path that changed in that moment, a group removed: the two cannot be told apart.
// Reading the path the plain way from then on bounds this to one descriptor a path, even on a
// file system whose paths and descriptors never agree.)
//
// A file under /proc/self names the process that opened it, so a child of a fork opens its own
// and closes its parent's (see close_parents_own_files). A kept descriptor is otherwise never
// closed, since its number may be another's by then, and the record of one that is opened
// again stays, as a thread may be reading it: a few bytes each time.
struct KeptDescriptor {
    std::string path;
    int fd;         // -1: the path is opened at each reading
    pid_t process;  // that opened it, for a file under /proc/self
    dev_t device;
    ino_t inode;
};

// Room for the files of a few levels of groups; a file beyond it is opened at each reading. The
// slots fill from the first, and once filled are only replaced, by the same path.
constexpr std::size_t KEPT_FILES = 32;
std::atomic<const KeptDescriptor*> kept_files[KEPT_FILES];

// The text of an open file, read from its start; none when it cannot be read. A kernel's file of
// counters gives all it has to one read, so a read that leaves the buffer short is the end.
std::optional<std::string> read_from_start(int fd) {
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = pread(fd, chunk, sizeof chunk, static_cast<off_t>(text.size()));
        if (got > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
            if (static_cast<std::size_t>(got) < sizeof chunk) return text;
        } else if (got == 0) {
            return text;
        } else if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

// A file opened for one reading. Read with the system's own calls: a stream's locale and buffers
// cost more than the few bytes of a control group's file.
std::optional<std::string> read_text(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text = read_from_start(fd);
    close(fd);
    return text;
}

bool still_names(const KeptDescriptor& kept) {
    struct stat now {};
    return fstat(kept.fd, &now) == 0 && now.st_dev == kept.device && now.st_ino == kept.inode;
}

// Puts `kept` in `slot` unless another thread changed the slot since it held `seen`: what that
// thread put there stays. Whether it did.
bool record(std::size_t slot, const KeptDescriptor* seen, KeptDescriptor kept) {
    const KeptDescriptor* made = new (std::nothrow) KeptDescriptor(std::move(kept));
    if (made && kept_files[slot].compare_exchange_strong(seen, made, std::memory_order_acq_rel)) return true;
    delete made;
    return false;
}

std::optional<std::string> read_kept(const std::string& path) {
    const pid_t process = path.starts_with("/proc/self/") ? getpid() : 0;
    // The path's slot, or the first free one (none when all are taken by other paths).
    std::size_t slot = 0;
    const KeptDescriptor* seen = nullptr;
    for (; slot < KEPT_FILES; ++slot) {
        seen = kept_files[slot].load(std::memory_order_acquire);
        if (!seen || seen->path == path) break;
    }
    if (slot == KEPT_FILES) seen = nullptr;
    if (seen && seen->process == process) {
        if (seen->fd < 0) return read_text(path);
        // Checked after the read, since the number may have taken another file just before it.
        std::optional<std::string> text = read_from_start(seen->fd);
        if (text && still_names(*seen)) return text;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text = read_from_start(fd);
    struct stat held {}, named {};
    const bool names_its_path = fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 &&
                                held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    if (!names_its_path) {
        // The number may hold the caller's file by now.
        if (slot < KEPT_FILES) (void)record(slot, seen, {path, -1, process, 0, 0});
        return read_text(path);
    }
    const bool kept = slot < KEPT_FILES && text && record(slot, seen, {path, fd, process, held.st_dev, held.st_ino});
    if (!kept) close(fd);
    return text;
}

// A system file that a reading of the budget reads: kept open for the real system, read afresh
// for a test's root.
std::optional<std::string> read_system_file(const std::string& path, bool keep) {
    return keep ? read_kept(path) : read_text(path);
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
std::optional<double> counter_value(const std::string& path, bool keep) {
    const std::optional<std::string> text = read_system_file(path, keep);
    if (!text) return std::nullopt;
    const std::string_view value = trimmed(*text);
    uint64_t bytes = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), bytes);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return static_cast<double>(bytes);
}

// A limit file's value in bytes; none for "max" and anything that is not a plausible limit.
std::optional<double> limit_value(const std::string& path, bool keep) {
    const std::optional<double> bytes = counter_value(path, keep);
    if (!bytes || *bytes == 0 || *bytes >= 0x1.0p62) return std::nullopt;
    return bytes;
}

// A counter in a memory.stat file ("name value" lines); none when it is not there.
std::optional<double> stat_value(const std::string& path, std::string_view name, bool keep) {
    const std::optional<std::string> text = read_system_file(path, keep);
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
std::optional<double> left_in_group(const std::string& dir, const GroupFiles& files, bool keep) {
    const std::optional<double> limit = limit_value(dir + "/" + files.limit, keep);
    if (!limit) return std::nullopt;
    double used = 0;
    if (const std::optional<double> usage = counter_value(dir + "/" + files.usage, keep)) {
        const double inactive = stat_value(dir + "/" + files.stat, files.inactive, keep).value_or(0);
        used = std::max(*usage - inactive, 0.0);
    }
    return std::max(*limit - used, 0.0);
}

// The least room left over the group `group` ("/a/b") and its ancestors under `mount`.
std::optional<double> least_left_on_path(const std::string& mount, std::string group, const GroupFiles& files,
                                         bool keep) {
    std::optional<double> least;
    for (;;) {
        while (group.size() > 1 && group.back() == '/') group.pop_back();
        const std::string dir = group == "/" ? mount : mount + group;
        if (const std::optional<double> left = left_in_group(dir, files, keep))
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
    const bool keep = root.empty();
    const std::optional<std::string> membership = read_system_file(root + "/proc/self/cgroup", keep);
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
    if (v1_group) return least_left_on_path(root + "/sys/fs/cgroup/memory", *v1_group, V1_FILES, keep);
    if (v2_group) return least_left_on_path(root + "/sys/fs/cgroup", *v2_group, V2_FILES, keep);
    return std::nullopt;
}

std::optional<double> machine_memory_available(const std::string& root) {
    const std::optional<std::string> meminfo = read_system_file(root + "/proc/meminfo", root.empty());
    if (!meminfo) return std::nullopt;
    // The line reads "MemAvailable:   22179328 kB".
    constexpr std::string_view FIELD = "MemAvailable:";
    bool seen = false;
    std::optional<double> available;
    for_each_line(*meminfo, [&](std::string_view line) {
        if (seen || line.substr(0, FIELD.size()) != FIELD) return;
        seen = true;
        std::string_view value = trimmed(line.substr(FIELD.size()));
        if (value.size() < 2 || value.substr(value.size() - 2) != "kB") return;
        value = trimmed(value.substr(0, value.size() - 2));
        uint64_t kib = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), kib);
        if (error == std::errc() && end == value.data() + value.size() && !value.empty())
            available = static_cast<double>(kib) * 1024.0;
    });
    return available;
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

// In a child of a fork, before any other code of the child runs: the descriptors its parent kept
// for files under /proc/self name the parent's files, which the child never reads (it opens its
// own), and no other code can have taken their numbers yet. Left open, they would pile up along
// a chain of forks, one a generation. Their records stay in their slots, which keeps each slot
// bound to its path; a record of another process is never read, and the child's first reading
// replaces it.
void close_parents_own_files() {
    const pid_t child = getpid();
    for (std::atomic<const KeptDescriptor*>& slot : kept_files) {
        const KeptDescriptor* kept = slot.load(std::memory_order_acquire);
        if (kept && kept->process != 0 && kept->process != child && kept->fd >= 0 && still_names(*kept))
            close(kept->fd);
    }
}

void start_child_of_fork() {
    forks_since_start.fetch_add(1, std::memory_order_relaxed);
    close_parents_own_files();
}
}  // namespace

void prepare_for_forks() {
    // Counted from the first call on: nothing can have been made in an earlier generation.
    static const bool counting = pthread_atfork(nullptr, nullptr, start_child_of_fork) == 0;
    (void)counting;
}

uint64_t fork_generation() {
    prepare_for_forks();
    return forks_since_start.load(std::memory_order_relaxed);
}

MemoryReading read_memory() {
    const double physical = physical_memory();
    MemoryReading reading{physical, physical, machine_memory_available(), cgroup_memory_left(), address_space_left()};
    if (reading.machine_available) reading.budget = std::min(reading.budget, *reading.machine_available);
    if (reading.group_left) reading.budget = std::min(reading.budget, *reading.group_left);
    if (reading.address_space_left) reading.budget = std::min(reading.budget, *reading.address_space_left);
    return reading;
}

double memory_budget() { return read_memory().budget; }

}  // namespace system_info
