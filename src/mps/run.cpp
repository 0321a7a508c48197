#include "mps/run.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/counts.hpp"
#include "base/random.hpp"
#include "error.hpp"
#include "mps/linalg.hpp"
#include "ledger.hpp"
#include "mps/plan.hpp"
#include "mps/sample.hpp"
#include "mps/state.hpp"
#include "parallel.hpp"
#include "saturating.hpp"

namespace mps {
namespace {

using circuit::Instruction;
using sample::ChunkRecords;
using sample::SHOT_CHUNK;

// A group of chunks holds its shots' classical bits at once; this bounds the group's bytes.
constexpr uint64_t GROUP_BYTES = uint64_t{1} << 26;
constexpr uint64_t MAX_GROUP_CHUNKS = 1024;

// The first gate step whose angles or matrix entries are not finite, as a message. Such a gate
// would make every decomposition after it fail.
std::optional<std::string> non_finite_gate(const circuit::Circuit& circuit) {
    const std::optional<std::size_t> i = circuit::first_non_finite_gate(circuit);
    if (!i) return std::nullopt;
    const auto& g = std::get<Instruction::Gate>(circuit.instructions[*i].step);
    return "the MPS method needs finite gates: instruction " + std::to_string(*i) + " (" +
           circuit::kind_name(g.gate.kind) + ") has an angle or a matrix entry that is not finite";
}

simulator::RunError out_of_memory(const circuit::Circuit& circuit, uint64_t shots) {
    return simulator::RunError::message(
        "the `mps` method ran out of memory for " + std::to_string(circuit.num_qubits) + " qubits, " +
        std::to_string(circuit.num_clbits) + " classical bits and " + std::to_string(shots) + " shots");
}

// Counts the shots of a group of chunks into `tally`. The keys, one per shot, are counted in the
// ledger as they are made, as are the group's counts.
void count_group(const std::vector<ChunkRecords>& chunks, uint64_t num_clbits, simulator::Tally& tally) {
    uint64_t shots = 0;
    for (const ChunkRecords& chunk : chunks) shots += chunk.shots;
    if (num_clbits == 0) {
        tally.add(simulator::all_zero(0, shots));
        return;
    }
    if (num_clbits <= simulator::MAX_KEY_CLBITS) {
        ledger::Vector<simulator::OutcomeKey> keys;
        keys.reserve(shots);
        for (const ChunkRecords& chunk : chunks) {
            for (uint64_t i = 0; i < chunk.shots; ++i) {
                simulator::OutcomeKey key = 0;
                for (uint64_t c = 0; c < num_clbits; ++c)
                    key |= static_cast<simulator::OutcomeKey>(chunk.clbits[i * num_clbits + c]) << c;
                keys.push_back(key);
            }
        }
        tally.add(simulator::counts_from_keys(keys, num_clbits));
        return;
    }
    const uint64_t words = simulator::key_words(num_clbits);
    ledger::Vector<uint64_t> keys(saturating::mul(shots, words), 0);
    uint64_t* key = keys.data();
    for (const ChunkRecords& chunk : chunks) {
        for (uint64_t i = 0; i < chunk.shots; ++i, key += words)
            for (uint64_t c = 0; c < num_clbits; ++c)
                key[c / 64] |= static_cast<uint64_t>(chunk.clbits[i * num_clbits + c] & 1) << (c % 64);
    }
    tally.add(simulator::counts_from_key_words(keys, num_clbits));
}

}  // namespace

Split split_point(const circuit::Circuit& circuit) {
    const auto& steps = circuit.instructions;
    uint64_t t = 0;
    for (uint64_t i = 0; i < steps.size(); ++i)
        if (std::holds_alternative<Instruction::Gate>(steps[i].step) ||
            std::holds_alternative<Instruction::Reset>(steps[i].step))
            t = i + 1;
    for (uint64_t i = 0; i < t; ++i)
        if (!std::holds_alternative<Instruction::Gate>(steps[i].step) &&
            !std::holds_alternative<Instruction::Barrier>(steps[i].step)) {
            // The first measurement or reset of the whole list.
            return Split{i, false};
        }
    return Split{t, true};
}

layout::Interactions interactions(const circuit::Circuit& circuit) {
    layout::Interactions pairs;
    for (const Instruction& step : circuit.instructions) {
        const auto* g = std::get_if<Instruction::Gate>(&step.step);
        if (!g) continue;
        for (uint64_t i = 0; i < g->qubits.size(); ++i)
            for (uint64_t j = i + 1; j < g->qubits.size(); ++j)
                ++pairs[{std::min(g->qubits[i], g->qubits[j]), std::max(g->qubits[i], g->qubits[j])}];
    }
    return pairs;
}

uint64_t chunk_count(uint64_t shots) {
    return shots / SHOT_CHUNK + (shots % SHOT_CHUNK != 0 ? 1 : 0);
}

uint64_t chunks_per_group(uint64_t num_clbits, uint64_t workers) {
    // At least one chunk per worker, so a group keeps the pool busy.
    const uint64_t budget = GROUP_BYTES / SHOT_CHUNK / std::max<uint64_t>(num_clbits, 16);
    return std::min<uint64_t>(MAX_GROUP_CHUNKS, std::max<uint64_t>({budget, workers, 1}));
}

namespace {

std::variant<simulator::RunResult, simulator::RunError> run_loaded(const circuit::Circuit& circuit,
                                                                   uint64_t shots,
                                                                   const simulator::Options& options) {
    // Everything the run holds is counted from here on, under the limit of the live runs.
    const ledger::Scope counted;
    simulator::RandomGenerator generator =
        options.seed ? simulator::RandomGenerator::from_seed(*options.seed)
                     : simulator::RandomGenerator::from_thread_generator();
    simulator::RunResult result;
    simulator::Stats& stats = result.stats;
    for (const Instruction& step : circuit.instructions)
        stats.gates += std::holds_alternative<Instruction::Gate>(step.step);

    const double gate_start = simulator::monotonic_seconds();
    const Split split = split_point(circuit);
    if (circuit.num_qubits == 0) return simulator::RunError::message("an MPS needs at least one qubit");
    if (options.max_bond_dimension == 0)
        return simulator::RunError::message("assertion failed: truncation.max_bond >= 1");
    if (std::optional<std::string> fault = non_finite_gate(circuit))
        return simulator::RunError::message(*fault);
    // A chunk records its shots' classical bits, a byte each; a size past 2^64 would wrap around.
    if (saturating::mul(std::min(shots, SHOT_CHUNK), circuit.num_clbits) == UINT64_MAX)
        return out_of_memory(circuit, shots);
    // Every decomposition, from the choice of the qubit order on, takes one of the library's
    // buffers: without room for one the run could not take a single step.
    if (!linalg::room_for_a_call()) return out_of_memory(circuit, shots);
    const layout::Order order =
        layout::choose_order(circuit.num_qubits, interactions(circuit));

    state::Mps prefix = state::Mps::create(
        order, state::Truncation{options.max_bond_dimension, options.truncation_threshold});
    const std::span<const Instruction> steps(circuit.instructions);
    plan::apply_instructions(prefix, steps.first(split.prefix_end));
    stats.gate_seconds = simulator::monotonic_seconds() - gate_start;

    const double measure_start = simulator::monotonic_seconds();
    ledger::Vector<simulator::MeasurePair> measured;
    if (split.terminal) {
        for (const Instruction& step : steps.subspan(split.prefix_end))
            if (const auto* m = std::get_if<Instruction::Measure>(&step.step)) {
                if (m->qubit >= circuit.num_qubits || m->clbit >= circuit.num_clbits)
                    error::fail("measurement outside the registers");
                measured.push_back({m->qubit, m->clbit});
            }
        sample::prepare_sampling(prefix);
    }
    double fidelity = prefix.fidelity;
    uint64_t largest_bond = prefix.largest_bond;

    // Without a measurement every shot gives the all-zero outcome. The state's figures are
    // those of the prefix when the shots only sample; with resets, one shot runs, from the first
    // chunk's seed, so that the figures include what its truncations did.
    const bool measures = circuit::has_measurement(circuit);
    const uint64_t simulated = measures ? shots : split.terminal ? 0 : std::min<uint64_t>(shots, 1);
    const uint64_t num_clbits = circuit.num_clbits;
    const uint64_t chunks = chunk_count(simulated);
    const uint64_t group_chunks = chunks_per_group(num_clbits, parallel::current_num_threads());
    std::vector<uint64_t> seeds;
    simulator::Tally tally(num_clbits);
    for (uint64_t first = 0; first < chunks; first += group_chunks) {
        const uint64_t count = std::min(group_chunks, chunks - first);
        // Seeds are drawn on this thread in chunk order, whatever runs the chunks.
        seeds.resize(count);
        for (uint64_t& seed : seeds) seed = generator.next_u64();
        // A chunk only reads the prepared state, so chunks take turns when memory is short.
        const std::vector<ChunkRecords> records =
            ledger::map_collect<ChunkRecords>(count, [&](std::size_t k) {
                const uint64_t chunk = first + k;
                const uint64_t chunk_shots = std::min(SHOT_CHUNK, simulated - chunk * SHOT_CHUNK);
                return split.terminal
                           ? sample::terminal_chunk(prefix, chunk_shots, seeds[k], measured,
                                                    num_clbits)
                           : sample::per_shot_chunk(prefix, chunk_shots, seeds[k],
                                                    steps.subspan(split.prefix_end), num_clbits);
            });
        if (!split.terminal)
            for (const ChunkRecords& chunk : records) {
                fidelity = std::fmin(fidelity, chunk.fidelity);
                largest_bond = std::max(largest_bond, chunk.largest_bond);
            }
        if (measures) count_group(records, num_clbits, tally);
    }
    result.counts = measures ? tally.total() : simulator::all_zero(num_clbits, shots);
    stats.fidelity = fidelity;
    stats.max_bond_dimension = largest_bond;
    stats.measure_seconds = simulator::monotonic_seconds() - measure_start;
    return result;
}

}  // namespace

uint64_t counted_bound(const circuit::Circuit& circuit, const simulator::Options& options) {
    const uint64_t n = circuit.num_qubits;
    const uint64_t cap = std::max<uint64_t>(options.max_bond_dimension, 1);
    // The bond after site i: 2^(i + 1) states on its left, 2^(n - i - 1) on its right, at most cap.
    auto bond = [&](uint64_t i) {
        if (i + 1 >= n) return uint64_t{1};
        const uint64_t side = std::min(i + 1, n - i - 1);
        return side >= 63 ? cap : std::min(cap, uint64_t{1} << side);
    };
    uint64_t tensors = 0;
    for (uint64_t i = 0, left = 1; i < n; ++i) {
        const uint64_t right = bond(i);
        tensors = saturating::add(tensors, saturating::mul(saturating::mul(left, right), 2 * sizeof(state::Complex)));
        left = right;
    }
    return saturating::add(saturating::mul(tensors, 2), linalg::counted_before_first_call());
}

std::variant<simulator::RunResult, simulator::RunError> run(const circuit::Circuit& circuit,
                                                            uint64_t shots,
                                                            const simulator::Options& options) {
    // The linear-algebra library is loaded at the first run; even choosing the qubit order uses it.
    if (std::optional<std::string> failure = linalg::load_library())
        return simulator::RunError::message(
            "the `mps` method cannot load its linear-algebra library: " + *failure);
    // A refused allocation anywhere in the run, on this thread or in a pool task (whose
    // exceptions reach the waiting thread unchanged), ends it with the same message.
    try {
        return run_loaded(circuit, shots, options);
    } catch (const std::bad_alloc&) {
        return out_of_memory(circuit, shots);
    } catch (const std::length_error&) {  // a buffer longer than any vector can be
        return out_of_memory(circuit, shots);
    }
}

}  // namespace mps
