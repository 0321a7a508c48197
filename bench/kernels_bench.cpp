// Whole-state gate sweeps on all cores: a 2^27-amplitude double state and a 2^28-amplitude
// single state (2 GiB each), next to a streaming read+write of the same buffer on the same
// threads, which is the memory-bound limit of an in-place sweep.
//
// Figures to reach (the `vs_stream` counter, kernel amplitudes/s over streaming amplitudes/s,
// measured in the same run, right before each kernel):
//   - one-qubit dense plans and diagonal plans: >= 0.80;
//   - four-qubit fused (dense) plans: >= 0.50 (within 2x of streaming);
//   - two- and six-qubit dense plans: reported; six-qubit plans are compute-bound.
// The in-region benchmarks (`region`, `region_one_core`) measure the cache-blocked use, where
// a region stays in L2 and the dense shapes are compute-bound. Their figure is `fma_peak`:
// vector FMAs done over two 256-bit FMAs per cycle per core, at the clock measured in the same
// run (`ghz`, a dependent-add loop timed on every worker right before and after), over the CPU
// time the sweeps used (the region visits' thread CPU time; the process CPU time for whole-state
// sweeps). Target: `fma_peak` >= 0.60 for the four-qubit shapes with lane, low and
// high targets, in both precisions. `fma_peak_wall` divides by wall time x workers instead: the
// same figure on a quiet machine, lower when other processes take cores away. The whole-state
// dense benchmarks print `fma_peak` next to `vs_stream` too.
// Other processes on the machine move every figure; compare the ratios, not the rates.
//
//   build/bench/kernels_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//   build/bench/kernels_bench --benchmark_filter=region     (the compute-bound figures only)
#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "statevector/kernels.hpp"
#include "parallel.hpp"
#include "statevector/state.hpp"

namespace {

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The core clock in GHz: a chain of dependent register adds retires one add per cycle, so adds
// per second of thread CPU time is the clock while the thread ran. (An add of an immediate
// can be folded at rename on recent cores, so the addend is a register.)
double spin_ghz(uint64_t adds) {
    uint64_t x = 1;
    uint64_t y = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) | 1;
    const double t0 = thread_cpu_seconds();
    for (uint64_t i = 0; i < adds; i += 8) {
        asm volatile(
            "add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\t"
            "add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0"
            : "+r"(x)
            : "r"(y));
    }
    const double seconds = thread_cpu_seconds() - t0;
    return seconds > 0 ? static_cast<double>(adds) / seconds * 1e-9 : 0.0;
}

// The clock with every worker of the current pool busy (turbo depends on how many cores run):
// each worker keeps the fastest of five short spins (a spin that lost its core for a moment,
// to another process or to the hypervisor, reads slow), and the median worker counts.
double all_core_ghz() {
    const std::size_t workers = parallel::current_num_threads();
    std::vector<double> ghz(workers, 0.0);
    parallel::for_each_index(workers, 1, [&](std::size_t i) {
        for (int spin = 0; spin < 5; ++spin) ghz[i] = std::max(ghz[i], spin_ghz(uint64_t{4} << 20));
    });
    std::sort(ghz.begin(), ghz.end());
    return ghz[workers / 2];
}

// Vector FMAs per amplitude of a dense plan on k qubits: 4 * 2^k real FMAs per amplitude,
// LANES amplitudes per vector.
template <class Float>
double vector_fmas_per_amplitude(unsigned k) {
    return 4.0 * static_cast<double>(1u << k) / kernels::LANES<Float>;
}

// The compute-bound counters of a run that did `vector_fmas` vector FMAs.
void fma_counters(benchmark::State& bench, double vector_fmas, double wall_seconds, double cpu_seconds,
                  double ghz) {
    const double per_second_per_core = 2.0 * ghz * 1e9;
    bench.counters["ghz"] = ghz;
    bench.counters["fma_peak"] = vector_fmas / (cpu_seconds * per_second_per_core);
    bench.counters["fma_peak_wall"] =
        vector_fmas / (wall_seconds * static_cast<double>(parallel::current_num_threads()) * per_second_per_core);
}

constexpr uint64_t DOUBLE_QUBITS = 27;
constexpr uint64_t SINGLE_QUBITS = 28;

template <class Float>
constexpr uint64_t qubits() {
    return sizeof(Float) == 8 ? DOUBLE_QUBITS : SINGLE_QUBITS;
}

// One state per precision, kept for the whole program: mapping 2 GiB per benchmark would
// measure the page faults instead of the sweeps.
template <class Float>
state::StateVector<Float>& shared_state() {
    static std::unique_ptr<state::StateVector<Float>> held;
    if (!held) {
        auto made = state::StateVector<Float>::zero(qubits<Float>());
        held = std::make_unique<state::StateVector<Float>>(std::move(std::get<0>(made)));
        // A normalised uniform superposition: every lane carries work, nothing under- or
        // overflows however many unitary sweeps run.
        Float* data = held->data();
        const Float value = static_cast<Float>(1.0 / std::sqrt(static_cast<double>(held->len())));
        const uint64_t scalars = held->buffer.len;
        parallel::for_ranges(scalars, 1 << 16, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) data[i] = (i / kernels::LANES<Float>) % 2 == 0 ? value : Float{0};
        });
    }
    return *held;
}

// Streaming baseline: every block loaded and stored once, split into the same work items as
// the kernels' sweeps.
template <class Float>
void stream_pass(state::StateVector<Float>& s) {
    Float* data = s.data();
    kernels::for_ranges(s.num_blocks(), true, [data](uint64_t start, uint64_t end) {
        for (uint64_t b = start; b < end; ++b) {
            float* p = reinterpret_cast<float*>(data + b * 2 * kernels::LANES<Float>);
            // Flipping the sign bits keeps the pass a real read and write (a store of the value
            // just loaded could be dropped) at the cost of one logic operation per vector. The
            // mask follows the precision: a float mask would turn double zeros into subnormals
            // and slow the next sweep down with assists.
            const __m256 sign = sizeof(Float) == 8 ? _mm256_castpd_ps(_mm256_set1_pd(-0.0)) : _mm256_set1_ps(-0.0f);
            _mm256_storeu_ps(p, _mm256_xor_ps(_mm256_loadu_ps(p), sign));
            _mm256_storeu_ps(p + 8, _mm256_xor_ps(_mm256_loadu_ps(p + 8), sign));
        }
    });
}

// Streaming amplitudes per second, best of three passes, measured right before each kernel so
// that both figures see the same machine load.
template <class Float>
double stream_rate() {
    auto& s = shared_state<Float>();
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        stream_pass(s);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, seconds);
    }
    return static_cast<double>(s.len()) / best;
}

// A unitary on k qubits: phases times the k-fold Hadamard, so every entry is nonzero and
// complex, and repeated sweeps keep the norm.
matrix::Matrix dense_unitary(unsigned k) {
    matrix::Matrix m;
    m.dim = uint64_t{1} << k;
    m.entries.resize(m.dim * m.dim);
    const double scale = 1.0 / std::sqrt(static_cast<double>(m.dim));
    for (uint64_t r = 0; r < m.dim; ++r) {
        const double angle = 0.37 * static_cast<double>(r + 1);
        for (uint64_t c = 0; c < m.dim; ++c) {
            const double sign = (std::popcount(r & c) % 2) ? -scale : scale;
            m.entries[r * m.dim + c] = {sign * std::cos(angle), sign * std::sin(angle)};
        }
    }
    return m;
}

matrix::Matrix diagonal_unitary(unsigned k) {
    matrix::Matrix m;
    m.dim = uint64_t{1} << k;
    m.entries.assign(m.dim * m.dim, matrix::Complex{});
    for (uint64_t r = 0; r < m.dim; ++r)
        m.entries[r * m.dim + r] = {std::cos(0.1 + 0.3 * r), std::sin(0.1 + 0.3 * r)};
    return m;
}

// `dense_qubits` > 0 adds the compute-bound counters of a dense plan on that many qubits.
template <class Float>
void run_plan(benchmark::State& bench, const matrix::Matrix& m, std::vector<uint64_t> targets,
              unsigned dense_qubits) {
    auto& s = shared_state<Float>();
    const double baseline = stream_rate<Float>();
    const auto plan = kernels::Plan<Float>::make(m, targets, {}, s.region_bits());
    const double ghz_before = dense_qubits > 0 ? all_core_ghz() : 0.0;
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : bench) plan.apply(s.data(), true);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = process_cpu_seconds() - cpu0;
    const double amplitudes = static_cast<double>(s.len()) * static_cast<double>(bench.iterations());
    bench.SetItemsProcessed(static_cast<int64_t>(amplitudes));
    bench.counters["vs_stream"] = amplitudes / seconds / baseline;
    bench.counters["stream_amps/s"] = baseline;
    if (dense_qubits > 0) {
        const double ghz = (ghz_before + all_core_ghz()) / 2;
        fma_counters(bench, amplitudes * vector_fmas_per_amplitude<Float>(dense_qubits), seconds, cpu, ghz);
    }
}

// The cache-blocked driver's use: plans built for 1 MiB regions (2^14 blocks) and applied
// with parallel = false, one region per task, several gates per region while it sits in the
// core's L2. Eight applications per region visit; the figure is compute-bound, so it is shown
// next to the FMA limit instead.
constexpr uint32_t REGION_BITS = 14;
constexpr int APPLICATIONS_PER_VISIT = 8;

// `workers` 0 uses the default pool; 1 runs on one core (the per-core figure, which suffers
// least from other load on the machine), over the first 16 regions.
template <class Float>
void run_region_plan(benchmark::State& bench, const matrix::Matrix& m, std::vector<uint64_t> targets,
                     int workers) {
    if (workers == 1) {
        oneapi::tbb::task_arena one(1);
        one.execute([&] { run_region_plan<Float>(bench, m, std::move(targets), -1); });
        return;
    }
    auto& s = shared_state<Float>();
    const unsigned k = static_cast<unsigned>(targets.size());
    const auto plan = kernels::Plan<Float>::make(m, targets, {}, REGION_BITS);
    const uint64_t regions = workers < 0 ? 16 : s.num_blocks() >> REGION_BITS;
    const uint64_t region_scalars = (uint64_t{2} * kernels::LANES<Float>) << REGION_BITS;
    Float* data = s.data();
    const double ghz_before = all_core_ghz();
    // CPU time of the region visits themselves, so that workers spinning for work at the end
    // of an iteration do not count as time the kernel took.
    std::vector<double> visit_cpu(regions, 0.0);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : bench) {
        parallel::for_each_index(regions, 1, [&](std::size_t r) {
            const double start = thread_cpu_seconds();
            for (int a = 0; a < APPLICATIONS_PER_VISIT; ++a) plan.apply(data + r * region_scalars, false);
            visit_cpu[r] += thread_cpu_seconds() - start;
        });
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = 0;
    for (double c : visit_cpu) cpu += c;
    const double ghz = (ghz_before + all_core_ghz()) / 2;
    const double amplitudes = static_cast<double>(regions << (REGION_BITS + kernels::LANE_BITS<Float>)) *
                              APPLICATIONS_PER_VISIT * static_cast<double>(bench.iterations());
    bench.SetItemsProcessed(static_cast<int64_t>(amplitudes));
    fma_counters(bench, amplitudes * vector_fmas_per_amplitude<Float>(k), seconds, cpu, ghz);
}

template <class Float>
void BM_Stream(benchmark::State& bench) {
    auto& s = shared_state<Float>();
    for (auto _ : bench) stream_pass(s);
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()) * static_cast<int64_t>(s.len()));
}

// Qubit relabelling between cache-blocking passes: every moved block is read and written once,
// so swap_physical should run near the streaming rate (`vs_stream` >= 0.8).
template <class Float>
void run_swap(benchmark::State& bench, std::vector<std::pair<uint64_t, uint64_t>> pairs) {
    auto& s = shared_state<Float>();
    const double baseline = stream_rate<Float>();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : bench) s.swap_physical(pairs);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double amplitudes = static_cast<double>(s.len()) * static_cast<double>(bench.iterations());
    bench.SetItemsProcessed(static_cast<int64_t>(amplitudes));
    bench.counters["vs_stream"] = amplitudes / seconds / baseline;
}

// A fresh |0...0> state, as every shot of the per-shot mode creates one: mapping, first touch
// of every page, unmapping. Reported per amplitude and per call; no fixed target.
template <class Float>
void BM_Zero(benchmark::State& bench) {
    const auto n = static_cast<uint64_t>(bench.range(0));
    for (auto _ : bench) {
        auto made = state::StateVector<Float>::zero(n);
        benchmark::DoNotOptimize(std::get<0>(made).data());
    }
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()) << n);
}

// Targets by name: "lane" qubits sit inside a block, "low"/"high" block bits near the bottom
// or the top of the state.
template <class Float>
std::vector<uint64_t> targets_for(const std::string& where, unsigned k) {
    constexpr uint64_t B = kernels::LANE_BITS<Float>;
    const uint64_t n = qubits<Float>();
    std::vector<uint64_t> t;
    if (where == "lane") {
        for (unsigned j = 0; j < k; ++j) t.push_back(j);  // lanes first, then low block bits
    } else if (where == "low") {
        for (unsigned j = 0; j < k; ++j) t.push_back(B + j);
    } else {  // high
        for (unsigned j = 0; j < k; ++j) t.push_back(n - 1 - j);
    }
    return t;
}

// Targets inside one region of REGION_BITS block bits, named as in targets_for.
template <class Float>
std::vector<uint64_t> region_targets(const std::string& where, unsigned k) {
    constexpr uint64_t B = kernels::LANE_BITS<Float>;
    std::vector<uint64_t> t;
    for (unsigned j = 0; j < k; ++j) {
        if (where == "lane") t.push_back(j);
        else if (where == "low") t.push_back(B + j);
        else t.push_back(B + REGION_BITS - 1 - j);
    }
    return t;
}

template <class Float>
void register_all(const char* precision) {
    const std::string p = precision;
    benchmark::RegisterBenchmark((p + "/stream").c_str(), BM_Stream<Float>)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((p + "/zero").c_str(), BM_Zero<Float>)
        ->Arg(10)->Arg(16)->Arg(20)->Arg(24)->UseRealTime()->Unit(benchmark::kMicrosecond);
    struct Shape {
        const char* kind;
        unsigned k;
        const char* where;
    };
    const Shape shapes[] = {
        {"dense", 1, "lane"}, {"dense", 1, "low"}, {"dense", 1, "high"},
        {"dense", 2, "lane"}, {"dense", 2, "low"}, {"dense", 2, "high"},
        {"dense", 4, "lane"}, {"dense", 4, "low"}, {"dense", 4, "high"},
        {"dense", 6, "low"}, {"dense", 6, "high"},
        {"diagonal", 1, "lane"}, {"diagonal", 1, "high"},
        {"diagonal", 2, "lane"}, {"diagonal", 2, "high"},
        {"diagonal", 4, "low"},
    };
    // Qubit relabelling between cache-blocking passes.
    {
        constexpr uint64_t B = kernels::LANE_BITS<Float>;
        const uint64_t n = qubits<Float>();
        benchmark::RegisterBenchmark((p + "/swap/one_pair").c_str(), [=](benchmark::State& bench) {
            run_swap<Float>(bench, {{B + 3, n - 1}});
        })->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((p + "/swap/four_pairs").c_str(), [=](benchmark::State& bench) {
            run_swap<Float>(bench, {{B, n - 1}, {B + 5, n - 2}, {B + 9, n - 3}, {B + 13, n - 4}});
        })->UseRealTime()->Unit(benchmark::kMillisecond);
        // What the blocked driver asks for between passes: the top block bits of a region
        // exchanged with as many bits above it.
        benchmark::RegisterBenchmark((p + "/swap/nine_region_pairs").c_str(), [=](benchmark::State& bench) {
            std::vector<std::pair<uint64_t, uint64_t>> pairs;
            for (uint64_t k = 0; k < 9; ++k) pairs.emplace_back(B + REGION_BITS - 1 - k, n - 1 - k);
            run_swap<Float>(bench, pairs);
        })->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    // In-region dense plans: "lane" targets start at qubit 0 (single precision: three lane
    // qubits and one block bit for four targets), "low" targets are the lowest block bits and
    // "high" the highest block bits of the region.
    struct RegionShape {
        unsigned k;
        const char* where;
    };
    const RegionShape region_shapes[] = {{1, "low"}, {2, "low"}, {4, "lane"}, {4, "low"}, {4, "high"}, {6, "low"}};
    for (int workers : {0, 1}) {
        for (const RegionShape& shape : region_shapes) {
            const std::string name = p + (workers == 1 ? "/region_one_core/dense" : "/region/dense") +
                                     std::to_string(shape.k) + "/" + shape.where;
            const unsigned k = shape.k;
            const std::string where = shape.where;
            benchmark::RegisterBenchmark(name.c_str(), [k, where, workers](benchmark::State& bench) {
                run_region_plan<Float>(bench, dense_unitary(k), region_targets<Float>(where, k), workers);
            })->UseRealTime()->Unit(benchmark::kMillisecond);
        }
    }
    for (const Shape& shape : shapes) {
        const std::string name = p + "/" + shape.kind + std::to_string(shape.k) + "/" + shape.where;
        const bool dense = std::string(shape.kind) == "dense";
        const unsigned k = shape.k;
        const std::string where = shape.where;
        benchmark::RegisterBenchmark(name.c_str(), [dense, k, where](benchmark::State& bench) {
            run_plan<Float>(bench, dense ? dense_unitary(k) : diagonal_unitary(k), targets_for<Float>(where, k),
                            dense ? k : 0);
        })->UseRealTime()->Unit(benchmark::kMillisecond);
    }
}

const bool registered = [] {
    register_all<double>("double27");
    register_all<float>("single28");
    return true;
}();

}  // namespace
