// What one reading of the memory budget costs: every run, export and read pays it at least once
// (a run under the automatic rule twice), so next to a small run's 20-35 us it should stay a
// few microseconds. BM_ReadMemory is the whole reading; BM_MachineAvailable, BM_GroupLeft,
// BM_AddressSpaceLeft and BM_PhysicalMemory are its parts, to show where the time goes.
#include <benchmark/benchmark.h>

#include "system.hpp"

namespace {

void BM_ReadMemory(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(system_info::read_memory());
}
BENCHMARK(BM_ReadMemory);

void BM_MachineAvailable(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(system_info::machine_memory_available());
}
BENCHMARK(BM_MachineAvailable);

void BM_GroupLeft(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(system_info::cgroup_memory_left());
}
BENCHMARK(BM_GroupLeft);

void BM_AddressSpaceLeft(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(system_info::address_space_left());
}
BENCHMARK(BM_AddressSpaceLeft);

void BM_PhysicalMemory(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(system_info::physical_memory());
}
BENCHMARK(BM_PhysicalMemory);

}  // namespace
