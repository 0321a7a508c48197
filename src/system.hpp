// Questions to the operating system that every layer may ask.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <optional>
#include <string>

namespace system_info {

// Physical pages times page size, in bytes (a negative answer counts as 0).
double physical_memory();

// What the machine has available for new allocations without swapping, in bytes: MemAvailable in
// `root`/proc/meminfo, the kernel's reckoning of its free memory and of the page cache and kernel
// caches it can reclaim. Memory that processes hold, this one included, is not in it. None when
// the file or the line cannot be read (kernels before 3.14 do not write the line). `root` is ""
// for the real system; tests point it at a folder laid out the same way.
std::optional<double> machine_memory_available(const std::string& root = "");

// What the control group this process belongs to has left under its memory limit, in bytes, or
// none when no limit is set. A group refuses no allocation: the kernel ends the process when the
// group's usage would pass its limit as pages are touched. So what counts is the limit minus the
// usage (memory.usage_in_bytes on version 1, memory.current on version 2), less the page cache
// not used lately (memory.stat's inactive file pages), which the kernel reclaims first. The group
// comes from `root`/proc/self/cgroup; with the memory controller on a version 1 hierarchy its
// files are under `root`/sys/fs/cgroup/memory, else under `root`/sys/fs/cgroup (version 2).
// Every group on the path up to the root bounds the process, so the least room found on the way
// counts. A limit of "max", an unreadable value, 0 and values from 2^62 on (how version 1 spells
// "no limit") mean no limit. `root` is "" for the real system; tests point it at a folder laid out
// the same way.
std::optional<double> cgroup_memory_left(const std::string& root = "");

// What the address-space limit (RLIMIT_AS) leaves of this process's address space, in bytes, or
// none when there is no such limit.
std::optional<double> address_space_left();

// Whether the process has an address-space limit.
bool address_space_limited();

// The bytes this process may still use: the least of the physical memory, what the machine has
// available, what the control group's limit leaves and what the address-space limit leaves.
// Limits on memory that user input can ask for, and every method's decision whether its data
// fits, are sized from it. It is read anew on every call, since what the machine and the limits
// leave changes as this process and others map and touch memory. Neither what the machine has
// available nor what the group leaves holds what the process has touched already, so a caller
// that counts that memory apart (the ledger's limit) adds it, not the physical memory's share.
double memory_budget();

// One reading of the limits: the memory budget, and each of the figures it is the least of, for
// a caller that needs them apart. The machine's and the group's files are read once each, which
// is most of what a small run's call costs beside its work.
struct MemoryReading {
    double budget;                             // as memory_budget()
    double physical;                           // as physical_memory()
    std::optional<double> machine_available;   // as machine_memory_available()
    std::optional<double> group_left;          // as cgroup_memory_left()
    std::optional<double> address_space_left;  // as address_space_left()
};
MemoryReading read_memory();

// How many forks lie between this process and the one in which the count started (at import, or
// at the first question): a child of a fork starts with a copy of its parent's memory, so state
// kept across calls (a thread's random generator, the borrow counts of objects that threads the
// child does not have were using) is its parent's, and is taken afresh when the generation it
// was made in is not this one.
uint64_t fork_generation();

// Starts the count behind fork_generation(), and has a child of a fork close the descriptors its
// parent kept open for its own files under /proc/self. Called at import, as every maker of a
// process-wide object is (see process_wide); later calls do nothing.
void prepare_for_forks();

// The process-wide T, made on first use and never destroyed (threads may still use it while
// static destructors run, and a child of a fork holds copies it does not own), with the fork
// handlers that keep it whole across a fork registered as it is made: `prepare` runs in the
// forking thread before the fork, `parent` and `child` after it on either side; any may be null.
// Each T names one object, so T is a type of its own user.
//
// A handler registered while a fork is running the handlers takes no part in that fork, so an
// object first made by a run on one thread while another thread forks would reach the child
// with whatever lock the run held, and no handler to make it anew. So every such object is made
// at import, before any run can start: the `prepare_for_forks` of its layer makes it, and the
// extension module's exec slot calls them all.
//
// The same holds for every static made on first use (a constant table, a matrix): a fork while
// another thread is inside its initialiser leaves the child's copy of its guard saying "being
// made", and the child's first use waits on it for ever. So those too are made at import, by
// their layer's `make_constants`.
template <class T>
T& process_wide(void (*prepare)(), void (*parent)(), void (*child)()) {
    static T& made = *[&] {
        T* object = new T;
        (void)pthread_atfork(prepare, parent, child);
        return object;
    }();
    return made;
}

// The share of the memory budget that a run's large structures (a state vector, a tableau and its
// copies, a batch's records) may take together. The rest is for what the process maps besides
// them: an allocation the system cannot back ends the process instead of the run.
inline constexpr double USABLE_SHARE = 0.8;

}  // namespace system_info
