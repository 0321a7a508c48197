// What one reading of the memory budget costs: every run, export and read pays it at least once
// (a run under the automatic rule twice), so next to a small run's 20-35 us it should stay a
// few microseconds. measure/ReadMemory is the whole reading; the other rows are its parts, to
// show where the time goes.
#include <benchmark/benchmark.h>

#include "system.hpp"

namespace {

// Times one call of `read` a loop.
template <class Read>
void measure(benchmark::State& state, Read read) {
    for (auto _ : state) benchmark::DoNotOptimize(read());
}

BENCHMARK_CAPTURE(measure, ReadMemory, [] { return system_info::read_memory(); });
BENCHMARK_CAPTURE(measure, MachineAvailable, [] { return system_info::machine_memory_available(); });
BENCHMARK_CAPTURE(measure, GroupLeft, [] { return system_info::cgroup_memory_left(); });
BENCHMARK_CAPTURE(measure, AddressSpaceLeft, [] { return system_info::address_space_left(); });
BENCHMARK_CAPTURE(measure, PhysicalMemory, [] { return system_info::physical_memory(); });

}  // namespace
