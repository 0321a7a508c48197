// The MPS method end to end: gates of any width on distant qubits against a dense reference,
// the run's modes, seeds on every pool, truncation under a bond cap, the user errors, and a run
// that runs out of memory.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numeric>
#include <random>

#include <oneapi/tbb/task_arena.h>

#include "base/counts.hpp"
#include "counts_helpers.hpp"
#include "circuit.hpp"
#include "mps/layout.hpp"
#include "mps/plan.hpp"
#include "mps/run.hpp"
#include "mps/sample.hpp"
#include "mps/state.hpp"
#include "matrix_helpers.hpp"
#include "reference.hpp"

namespace {

using circuit::Circuit;
using circuit::Gate;
using circuit::GateKind;
using matrix::Complex;
using mps::state::Mps;

// A Haar-like random unitary of side `dim`: Gram-Schmidt on random complex columns.
matrix::Matrix random_unitary(uint64_t dim, std::mt19937_64& rng) {
    // Classical Gram-Schmidt: each column has its projections on the earlier, already normalized
    // columns subtracted and is then scaled to unit length.
    std::normal_distribution<double> normal;
    // Stored column by column, so each column is one contiguous run of `dim` values.
    std::vector<std::complex<double>> cols(dim * dim);  // column c at c * dim
    for (auto& z : cols) z = {normal(rng), normal(rng)};
    for (uint64_t c = 0; c < dim; ++c) {
        std::complex<double>* v = &cols[c * dim];
        for (uint64_t p = 0; p < c; ++p) {
            const std::complex<double>* u = &cols[p * dim];
            std::complex<double> dot = 0;
            // The inner product conjugates the earlier column u, so subtracting dot·u removes v's
            // component along u.
            for (uint64_t i = 0; i < dim; ++i) dot += std::conj(u[i]) * v[i];
            for (uint64_t i = 0; i < dim; ++i) v[i] -= dot * u[i];
        }
        double norm = 0;
        for (uint64_t i = 0; i < dim; ++i) norm += std::norm(v[i]);
        for (uint64_t i = 0; i < dim; ++i) v[i] /= std::sqrt(norm);
    }
    // Transposes the column-major `cols` into row-major entries, so column c of the matrix is the
    // c-th orthonormal column.
    std::vector<Complex> entries(dim * dim);
    for (uint64_t r = 0; r < dim; ++r)
        for (uint64_t c = 0; c < dim; ++c) entries[r * dim + c] = {cols[c * dim + r].real(), cols[c * dim + r].imag()};
    return matrix::Matrix::from_entries(std::move(entries));
}

// Gates of width 1 to 4 (named gates and random unitaries) on random, mostly distant qubits.
Circuit random_circuit(uint64_t n, uint64_t gates, std::mt19937_64& rng) {
    Circuit c;
    // num_clbits is left unset; callers that measure set it themselves.
    c.num_qubits = n;
    std::uniform_real_distribution<double> angle(-3.2, 3.2);
    for (uint64_t g = 0; g < gates; ++g) {
        // Width is 1 to 4, clipped to n: on 2 qubits, the widths 3 and 4 both become 2.
        const uint64_t width = std::min<uint64_t>(n, 1 + rng() % 4);
        std::vector<uint64_t> qubits(n);
        std::iota(qubits.begin(), qubits.end(), uint64_t{0});
        // Shuffling all qubits and keeping the first `width` gives distinct qubits in random
        // order, often far apart on the chain and in either order.
        std::shuffle(qubits.begin(), qubits.end(), rng);
        qubits.resize(width);
        const unsigned pick = rng() % 3;
        // Widths 1 to 3 use a named gate only for some values of `pick`; all other combinations,
        // and every width of 4, get a random unitary of side 2^width.
        if (width == 1 && pick == 0) c.push(Gate::u(angle(rng), angle(rng), angle(rng)), qubits);
        else if (width == 2 && pick == 0) c.push(Gate::simple(GateKind::CX), qubits);
        else if (width == 2 && pick == 1) c.push(Gate::with_angle(GateKind::RZZ, angle(rng)), qubits);
        else if (width == 3 && pick == 0) c.push(Gate::simple(GateKind::CCX), qubits);
        else c.push(Gate::from_matrix(random_unitary(uint64_t{1} << width, rng)), qubits);
    }
    return c;
}

// The chain contracted back to 2^n amplitudes, bit q of an index standing for qubit q.
std::vector<Complex> amplitudes(const mps::state::Mps& state) {
    const uint64_t n = state.num_qubits;
    // In the contracted tensor, site 0 is the most significant bit of the flat index x.
    const mps::state::BlockTensor all = mps::state::contract(state.sites, n);
    std::vector<Complex> out(uint64_t{1} << n);
    for (uint64_t x = 0; x < out.size(); ++x) {
        uint64_t index = 0;
        // Bit n - 1 - j of x belongs to site j and is moved to bit qubit_at[j]: with qubit_at =
        // {2, 0, 1}, x = 0b100 maps to index 4 and x = 0b010 maps to index 1.
        for (uint64_t j = 0; j < n; ++j) index |= ((x >> (n - 1 - j)) & 1) << state.qubit_at[j];
        out[index] = all.data[x];
    }
    return out;
}

std::vector<Complex> dense_reference(const Circuit& c) {
    // Starts in |0...0> and applies only the gate instructions, so measurements and resets do not
    // affect the reference.
    std::vector<Complex> psi(uint64_t{1} << c.num_qubits);
    psi[0] = {1.0, 0.0};
    for (const auto& step : c.instructions)
        if (const auto* g = std::get_if<circuit::Instruction::Gate>(&step.step))
            reference::apply(psi, g->gate.matrix(), g->qubits);
    return psi;
}

TEST(MpsRun, AmplitudesMatchTheDenseReference) {
    struct Case {
        uint64_t n;
        uint64_t gates;
        uint64_t max_bond;  // large enough never to truncate
    };
    // Caps grow with n so that no case truncates; the two 12-qubit cases differ only in the cap.
    const Case cases[] = {{1, 6, 4}, {2, 10, 4}, {5, 30, 4}, {8, 40, 16}, {12, 60, 64}, {12, 60, 1024}};
    const uint64_t seed = 20261213;
    std::mt19937_64 rng(seed);
    for (const Case& c : cases) {
        const Circuit circuit = random_circuit(c.n, c.gates, rng);
        mps::state::Mps state = mps::state::Mps::create(
            mps::layout::choose_order(c.n, mps::interactions(circuit)), {c.max_bond, 0.0});
        mps::plan::apply_instructions(state, circuit.instructions);
        // Without truncation the fidelity must be exactly 1.
        EXPECT_DOUBLE_EQ(state.fidelity, 1.0);
        const std::vector<Complex> got = amplitudes(state), want = dense_reference(circuit);
        double worst = 0.0;
        for (uint64_t i = 0; i < got.size(); ++i)
            worst = std::max(worst, std::hypot(got[i].re - want[i].re, got[i].im - want[i].im));
        EXPECT_LT(worst, 1e-10) << "seed " << seed << ", " << c.n << " qubits, cap " << c.max_bond;
    }
}

Circuit make(uint64_t n, uint64_t clbits, auto&& build) {
    // The sizes are set before `build` runs, so the callback can push and measure on them.
    Circuit c;
    c.num_qubits = n;
    c.num_clbits = clbits;
    build(c);
    return c;
}

simulator::RunResult run_ok(const Circuit& c, uint64_t shots, simulator::Options options) {
    auto out = mps::run(c, shots, options);
    // A RunError becomes a test failure carrying its text; the std::get below then throws
    // std::bad_variant_access.
    if (auto* e = std::get_if<simulator::RunError>(&out)) ADD_FAILURE() << e->text();
    return std::get<simulator::RunResult>(std::move(out));
}

// The default cap of 256 is high enough for the small circuits that rely on it.
simulator::Options seeded(uint64_t seed, uint64_t max_bond = 256) {
    simulator::Options o;
    o.seed = seed;
    o.max_bond_dimension = max_bond;
    return o;
}

TEST(MpsRun, BatchSamplingDrawsSiteBySite) {
    // Every qubit in |+>: the bit of shot i at site j is decided by draw j * shots + i alone.
    const uint64_t n = 3, shots = 5, seed = 11;
    // Order {2, 0, 1}: site 0 holds qubit 2, so bits must be written back by qubit_at and not by
    // site.
    Mps state = Mps::create({2, 0, 1}, {4, 1e-16});
    const matrix::Matrix h = Gate::simple(GateKind::H).matrix();
    for (uint64_t q = 0; q < n; ++q) {
        // The gate view points at h and at q; both outlive the call.
        const mps::plan::GateRef g{&h, std::span<const uint64_t>(&q, 1)};
        mps::plan::apply_gates(state, std::span<const mps::plan::GateRef>(&g, 1));
    }
    // Moving the centre by hand leaves the state unprepared, and sampling must then fail with an
    // internal error instead of drawing from it.
    state.center = 1;
    EXPECT_EQ(matrix_helpers::internal_error_of([&] {
                  auto gen = simulator::RandomGenerator::from_seed(seed);
                  mps::sample::sample(state, shots, gen);
              }),
              "call prepare_sampling first");
    mps::sample::prepare_sampling(state);
    // `draws` is a copy taken before sampling, so it replays the same sequence that `sample`
    // consumes.
    auto gen = simulator::RandomGenerator::from_seed(seed), draws = gen;
    const mps::state::Vector<uint8_t> bits = mps::sample::sample(state, shots, gen);
    for (uint64_t j = 0; j < n; ++j)
        for (uint64_t i = 0; i < shots; ++i)
            EXPECT_EQ(bits[i * n + state.qubit_at[j]], draws.next_f64() < 0.5) << "site " << j << " shot " << i;
}

// One qubit measured with the draw forced to either end of [0, 1): a side without weight is never
// drawn, and the kept side comes out with norm 1 also when its weight is near the last bit of a
// total that rounding has left below 1.
TEST(MpsRun, MeasurementKeepsANormOfOne) {
    // From state 0 one step lands on the increment, whose high and low words give the output.
    auto forced = [](bool top) {
        simulator::RandomGenerator g;
        g.state = 0;
        // The top variant fills the high 64 bits, so the first draw is the largest double below 1,
        // as the loop asserts before each case.
        g.increment = top ? (~static_cast<unsigned __int128>(0) << 64) | 1 : 1;
        return g;
    };
    // 1 - 2^-20, so in the first three cases the two weights never add up to exactly 1.
    const double below_one = 1.0 - 0x1.0p-20;
    struct Case {
        const char* name;
        double zero, one;  // weights of the two amplitudes
        bool top;          // the draw 1 - 2^-53 rather than 0
        bool outcome;
    };
    // These cases fix the outcome each draw gives: the bottom draw takes 1 when both sides weigh
    // the same, and the top draw takes 0 even when 0 weighs only 8e-17.
    const Case cases[] = {
        {"no weight on 0, top draw", 0.0, below_one, true, true},
        {"no weight on 1, bottom draw", below_one, 0.0, false, false},
        {"weight of 0 near the total's last bit", 8e-17, below_one, true, false},
        {"even, bottom draw", 0.25, 0.25, false, true},
    };
    for (const Case& c : cases) {
        auto probe = forced(c.top);
        ASSERT_EQ(probe.next_f64(), c.top ? 1.0 - 0x1.0p-53 : 0.0) << c.name;
        Mps state = Mps::create({0}, {4, 1e-16});
        // Squared moduli equal the weights; the factor i on the second amplitude checks that the
        // phase does not disturb the norm.
        state.sites[0].data = {Complex{std::sqrt(c.zero), 0.0}, Complex{0.0, std::sqrt(c.one)}};
        auto gen = forced(c.top);
        EXPECT_EQ(mps::sample::measure(state, 0, gen), c.outcome) << c.name;
        const mps::state::Vector<Complex>& kept = state.sites[0].data;
        // The dropped amplitude must be exactly zero, and the kept one renormalized to 1.
        EXPECT_EQ(matrix::norm_sqr(kept[c.outcome ? 0 : 1]), 0.0) << c.name;
        EXPECT_NEAR(matrix::norm_sqr(kept[c.outcome ? 1 : 0]), 1.0, 1e-15) << c.name;
    }
}

TEST(MpsRun, SplitPointAndInteractions) {
    const Gate h = Gate::simple(GateKind::H), ccx = Gate::simple(GateKind::CCX);
    struct Case {
        const char* name;
        Circuit c;
        mps::Split split;
    };
    // prefix_end is the index of the first measurement or reset. terminal holds only when
    // everything from there on is a measurement.
    const Case cases[] = {
        {"gates then measurements", make(3, 3, [&](Circuit& c) { c.push(h, {0}); c.measure(0, 0); c.measure(1, 1); }), {1, true}},
        {"only measurements", make(2, 1, [&](Circuit& c) { c.measure(0, 0); }), {0, true}},
        {"measure then gate", make(2, 1, [&](Circuit& c) { c.push(h, {0}); c.measure(0, 0); c.push(h, {1}); }), {1, false}},
        {"a reset anywhere", make(2, 0, [&](Circuit& c) { c.push(h, {0}); c.push(h, {1}); c.reset(1); }), {2, false}},
    };
    for (const Case& c : cases) {
        const mps::Split s = mps::split_point(c.c);
        EXPECT_EQ(s.prefix_end, c.split.prefix_end) << c.name;
        EXPECT_EQ(s.terminal, c.split.terminal) << c.name;
    }
    const Circuit three = make(5, 0, [&](Circuit& c) { c.push(ccx, {4, 1, 2}); c.push(ccx, {1, 2, 3}); });
    // Each pair of qubits in a multi-qubit gate counts once per gate, keyed smaller first: both
    // CCX gates contain {1, 2}, so that pair weighs 2.
    const mps::layout::Interactions want{{{1, 2}, 2}, {{1, 3}, 1}, {{1, 4}, 1}, {{2, 3}, 1}, {{2, 4}, 1}};
    EXPECT_EQ(mps::interactions(three), want);
    EXPECT_EQ(mps::chunk_count(0), 0u);
    // One chunk per 256 shots, rounded up: 300 shots make 2. At UINT64_MAX the rounding must not
    // overflow.
    EXPECT_EQ(mps::chunk_count(300), 2u);
    EXPECT_EQ(mps::chunk_count(UINT64_MAX), UINT64_MAX / 256 + 1);
}

TEST(MpsRun, ShotsAreCountedInBoundedGroups) {
    struct Case {
        uint64_t clbits, workers, chunks;
    };
    // Groups range from 1024 chunks down to 1 as classical bits grow; an extreme worker count
    // still yields 1024.
    const Case cases[] = {{0, 8, 1024}, {128, 1, 1024}, {1 << 14, 1, 16}, {1 << 16, 8, 8},
                          {uint64_t{1} << 40, 1, 1}, {4, 65535, 1024}};
    for (const Case& c : cases)
        EXPECT_EQ(mps::chunks_per_group(c.clbits, c.workers), c.chunks) << c.clbits << " " << c.workers;
    // More than one group of chunks: every shot is counted once.
    const Circuit c = make(2, 2, [](Circuit& c) {
        c.push(Gate::simple(GateKind::H), {0});
        c.push(Gate::simple(GateKind::CX), {0, 1});
        c.measure(0, 0);
        c.measure(1, 1);
    });
    // 262,403 shots are 1,026 chunks, more than any group in the table holds, so the count spans
    // several groups.
    const uint64_t shots = 1025 * 256 + 3;
    const simulator::RunResult r = run_ok(c, shots, seeded(5));
    const counts_helpers::CountMap counts = counts_helpers::as_map(r.counts);
    ASSERT_EQ(counts.size(), 2u);
    // H then CX produces only 00 and 11.
    EXPECT_EQ(counts.at("00") + counts.at("11"), shots);
}

TEST(MpsRun, ModesAndOutcomes) {
    const Gate h = Gate::simple(GateKind::H), x = Gate::simple(GateKind::X);
    const Gate cx = Gate::simple(GateKind::CX);
    struct Case {
        const char* name;
        Circuit c;
        uint64_t shots;
        counts_helpers::CountMap counts;  // empty: check only the total and the outcomes below
        std::vector<std::string> allowed;
    };
    const Case cases[] = {
        {"no shots", make(2, 2, [&](Circuit& c) { c.push(h, {0}); c.measure(0, 0); }), 0, {}, {}},
        {"only measurements", make(3, 2, [&](Circuit& c) { c.measure(2, 0); c.measure(1, 1); }), 300, {{"00", 300}}, {}},
        {"gates without measurements", make(2, 0, [&](Circuit& c) { c.push(h, {0}); }), 10, {{"", 10}}, {}},
        {"Bell pair on distant qubits", make(6, 2, [&](Circuit& c) { c.push(h, {0}); c.push(cx, {0, 5}); c.measure(0, 0); c.measure(5, 1); }), 500, {}, {"00", "11"}},
        {"later measurement of a classical bit wins", make(2, 1, [&](Circuit& c) { c.push(x, {1}); c.measure(0, 0); c.measure(1, 0); }), 20, {{"1", 20}}, {}},
        {"reset of |1> then measure", make(3, 1, [&](Circuit& c) { c.push(x, {1}); c.reset(1); c.measure(1, 0); }), 20, {{"0", 20}}, {}},
        {"measuring twice repeats", make(1, 2, [&](Circuit& c) { c.push(h, {0}); c.measure(0, 0); c.measure(0, 1); }), 300, {}, {"00", "11"}},
        {"mid-circuit measurement", make(2, 2, [&](Circuit& c) { c.push(h, {0}); c.measure(0, 0); c.push(cx, {0, 1}); c.measure(1, 1); }), 300, {}, {"00", "11"}},
    };
    for (const Case& c : cases) {
        const simulator::RunResult r = run_ok(c.c, c.shots, seeded(7));
        ASSERT_TRUE(r.stats.fidelity.has_value()) << c.name;
        EXPECT_EQ(*r.stats.fidelity, 1.0) << c.name;
        EXPECT_GE(r.stats.max_bond_dimension.value_or(0), 1u) << c.name;
        // Exact counts are compared when given, and also with zero shots, where they must be
        // empty.
        if (!c.counts.empty() || c.shots == 0) {
            EXPECT_EQ(counts_helpers::as_map(r.counts), c.counts) << c.name;
        }
        uint64_t total = 0;
        for (const auto& [outcome, count] : counts_helpers::as_map(r.counts)) {
            total += count;
            if (!c.allowed.empty()) {
                EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), outcome), c.allowed.end())
                    << c.name << ": " << outcome;
            }
        }
        EXPECT_EQ(total, c.shots) << c.name;
        if (!c.allowed.empty()) {
            // Both allowed outcomes must actually appear, not just stay within the set.
            EXPECT_EQ(r.counts.size(), c.allowed.size()) << c.name;
        }
    }
}

TEST(MpsRun, WideRegistersCountAsStrings) {
    // 128 classical bits use packed keys, 129 strings; the outcomes read the same.
    for (uint64_t clbits : {128u, 129u}) {
        const Circuit c = make(3, clbits, [&](Circuit& c) {
            c.push(Gate::simple(GateKind::X), {2});
            c.measure(2, clbits - 1);
            c.measure(0, 0);
        });
        const simulator::RunResult r = run_ok(c, 300, seeded(3));
        // Classical bit clbits - 1 is the leftmost character: it holds the measured 1 from qubit
        // 2, and bit 0 holds the 0 from qubit 0.
        EXPECT_EQ(counts_helpers::as_map(r.counts), (counts_helpers::CountMap{{"1" + std::string(clbits - 1, '0'), 300}}))
            << clbits;
    }
}

simulator::RunResult run_on(int threads, const Circuit& c, uint64_t shots, const simulator::Options& o) {
    // The arena's thread count bounds how many of the run's parallel tasks can execute at once.
    oneapi::tbb::task_arena arena(threads);
    simulator::RunResult r;
    arena.execute([&] { r = run_ok(c, shots, o); });
    return r;
}

TEST(MpsRun, SeededCountsAreTheSameOnEveryPool) {
    const uint64_t seed = 99;
    std::mt19937_64 rng(seed);
    Circuit terminal = random_circuit(10, 40, rng);
    terminal.num_clbits = 10;
    for (uint64_t q = 0; q < 10; ++q) terminal.measure(q, q);
    Circuit per_shot = random_circuit(6, 12, rng);
    per_shot.num_clbits = 6;
    per_shot.measure(0, 0);
    // A measurement and a reset mid-circuit, followed by more gates, push the run into per-shot
    // simulation.
    per_shot.reset(3);
    for (const auto& step : random_circuit(6, 8, rng).instructions) per_shot.instructions.push_back(step);
    for (uint64_t q = 0; q < 6; ++q) per_shot.measure(q, q);
    for (const Circuit* c : {&terminal, &per_shot}) {
        // Cap 8 forces truncation, so fidelity and bond dimension must also match across pools,
        // not just the counts.
        const simulator::RunResult one = run_on(1, *c, 1000, seeded(seed, 8));
        for (int threads : {2, 8}) {
            const simulator::RunResult other = run_on(threads, *c, 1000, seeded(seed, 8));
            EXPECT_EQ(one.counts, other.counts) << "seed " << seed << ", threads " << threads;
            EXPECT_EQ(one.stats.fidelity, other.stats.fidelity) << threads;
            EXPECT_EQ(one.stats.max_bond_dimension, other.stats.max_bond_dimension) << threads;
        }
    }
}

TEST(MpsRun, RunningOutOfMemoryIsARunError) {
    // Classical records longer than any vector: refused in the pool's tasks (1,024 shots are four
    // chunks for eight workers), on the calling thread (one chunk), or sized past 2^64 (256
    // shots of 2^58 bits), which must not wrap around to a short record.
    struct Case {
        uint64_t clbits, shots;
    };
    // Per the comment above, the last case sizes to 2^58 · 256 = 2^66 bits.
    for (const Case& c : {Case{uint64_t{1} << 55, 1024}, Case{uint64_t{1} << 63, 1}, Case{uint64_t{1} << 58, 256}}) {
        const Circuit circuit = make(1, c.clbits, [](Circuit& c) {
            c.push(Gate::simple(GateKind::X), {0});
            c.measure(0, 0);
        });
        std::variant<simulator::RunResult, simulator::RunError> out;
        oneapi::tbb::task_arena arena(8);
        // All three cases run on eight workers; whether the refusal happens in a pool task or on
        // the calling thread depends on the chunk count.
        arena.execute([&] { out = mps::run(circuit, c.shots, seeded(1)); });
        ASSERT_TRUE(std::holds_alternative<simulator::RunError>(out)) << c.clbits;
        EXPECT_EQ(std::get<simulator::RunError>(out).text(),
                  "the `mps` method ran out of memory for 1 qubits, " + std::to_string(c.clbits) +
                      " classical bits and " + std::to_string(c.shots) + " shots");
    }
}

TEST(MpsRun, SmallerBondCapsLoseFidelity) {
    // 40 qubits, brickwork of random two-qubit unitaries: entanglement outgrows small caps.
    const uint64_t seed = 4040;
    std::mt19937_64 rng(seed);
    Circuit c = make(40, 40, [&](Circuit& c) {
        for (uint64_t layer = 0; layer < 8; ++layer)
            for (uint64_t q = layer % 2; q + 1 < 40; q += 2)
                c.push(Gate::from_matrix(random_unitary(4, rng)), {q, q + 1});
        for (uint64_t q = 0; q < 40; ++q) c.measure(q, q);
    });
    // Starts above any fidelity, so each descending cap only has to lose fidelity relative to the
    // one before.
    double previous = 2.0;
    for (uint64_t cap : {64u, 8u, 2u}) {
        const simulator::RunResult r = run_ok(c, 100, seeded(seed, cap));
        // The reported bond dimension never exceeds the cap.
        EXPECT_LE(*r.stats.max_bond_dimension, cap) << "seed " << seed;
        EXPECT_LT(*r.stats.fidelity, previous) << "seed " << seed << ", cap " << cap;
        EXPECT_GT(*r.stats.fidelity, 0.0) << "seed " << seed << ", cap " << cap;
        previous = *r.stats.fidelity;
    }
}

TEST(MpsRun, UserMistakesAreRunErrors) {
    const Gate nan_angle = Gate::with_angle(GateKind::RX, NAN);
    const Gate inf_entry = Gate::from_matrix(matrix::Matrix::from_entries(
        {{INFINITY, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {1.0, 0.0}}));
    struct Case {
        const char* name;
        Circuit c;
        uint64_t max_bond;
        std::string text;
    };
    const Case cases[] = {
        {"no qubits", make(0, 0, [](Circuit&) {}), 4, "an MPS needs at least one qubit"},
        {"no qubits and a cap of 0", make(0, 0, [](Circuit&) {}), 0, "an MPS needs at least one qubit"},
        {"a cap of 0", make(1, 0, [](Circuit&) {}), 0, "assertion failed: truncation.max_bond >= 1"},
        {"NaN angle", make(2, 0, [&](Circuit& c) { c.push(nan_angle, {1}); }), 4,
         "the MPS method needs finite gates: instruction 0 (RX) has an angle or a matrix entry that is not finite"},
        {"infinite matrix entry", make(2, 0, [&](Circuit& c) { c.push(Gate::simple(GateKind::H), {0}); c.push(inf_entry, {1}); }), 4,
         "the MPS method needs finite gates: instruction 1 (Unitary) has an angle or a matrix entry that is not finite"},
    };
    for (const Case& c : cases) {
        auto out = mps::run(c.c, 10, seeded(1, c.max_bond));
        ASSERT_TRUE(std::holds_alternative<simulator::RunError>(out)) << c.name;
        EXPECT_EQ(std::get<simulator::RunError>(out).text(), c.text) << c.name;
    }
    // A gate on no qubits is a global phase: skipped.
    const Circuit phase = make(1, 1, [](Circuit& c) {
        // A 1 x 1 matrix on no qubits; the run must skip it and still return "1" for every shot.
        c.push(Gate::from_matrix(matrix::Matrix::from_entries({{0.0, 1.0}})), {});
        c.push(Gate::simple(GateKind::X), {0});
        c.measure(0, 0);
    });
    EXPECT_EQ(counts_helpers::as_map(run_ok(phase, 5, seeded(1)).counts), (counts_helpers::CountMap{{"1", 5}}));
}

}  // namespace
