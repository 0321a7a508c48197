// Questions to the operating system that every layer may ask.
#pragma once

#include <optional>
#include <string>

namespace system_info {

// Physical pages times page size, in bytes (a negative answer counts as 0).
double physical_memory();

// The memory limit of the control group this process belongs to, in bytes, or none when no limit
// is set. The group comes from `root`/proc/self/cgroup; with the memory controller on a version 1
// hierarchy its limit is memory.limit_in_bytes under `root`/sys/fs/cgroup/memory, else memory.max
// under `root`/sys/fs/cgroup (version 2). Every group on the path up to the root bounds the
// process, so the least limit found on the way counts. "max", an unreadable value, 0 and values
// from 2^62 on (how version 1 spells "no limit") mean no limit. `root` is "" for the real system;
// tests point it at a folder laid out the same way.
std::optional<double> cgroup_memory_limit(const std::string& root = "");

// What the address-space limit (RLIMIT_AS) leaves of this process's address space, in bytes, or
// none when there is no such limit.
std::optional<double> address_space_left();

// The bytes this process may use: the least of the physical memory, the control group's limit
// and what the address-space limit leaves. Limits on memory that user input can ask for, and
// every method's decision whether its data fits, are sized from it. It is read anew on every
// call, since what the address space leaves changes as the process maps memory.
double memory_budget();

// The share of the memory budget that a run's large structures (a state vector, a tableau and its
// copies, a batch's records) may take together. The rest is for what the process maps besides
// them: an allocation the system cannot back ends the process instead of the run.
inline constexpr double USABLE_SHARE = 0.8;

}  // namespace system_info
