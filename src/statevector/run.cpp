#include "statevector/run.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/counts.hpp"
#include "base/random.hpp"
#include "error.hpp"
#include "ledger.hpp"
#include "parallel.hpp"
#include "saturating.hpp"
#include "statevector/measure.hpp"
#include "statevector/ops.hpp"
#include "statevector/state.hpp"
#include "system.hpp"

namespace statevector {

using simulator::count_outcomes;
using simulator::Counts;
using simulator::MAX_KEY_CLBITS;
using simulator::MeasurePair;
using simulator::Options;
using simulator::monotonic_seconds;
using simulator::RandomGenerator;
using simulator::RunError;
using simulator::RunResult;

namespace {


using circuit::Instruction;

// Shots drawn and counted together from a final state. Sampling in batches draws the same
// numbers in the same order and maps each draw to its index on its own, so the counts equal
// those of one batch of every shot, while memory stays bounded for any shot count.
constexpr uint64_t SAMPLE_BATCH = uint64_t{1} << 22;

std::string invalid_norm_message(double norm) {
    return "the state has no valid norm (" + circuit::float_text(norm) +
           "), so no outcome can be drawn; a gate angle or matrix entry is not finite";
}

std::string room_text(uint64_t room) { return std::to_string(room) + " bytes of memory available"; }

// What a run's records need beside its state, in two parts: `uncounted`, memory the ledger does
// not see as it is allocated, held in the run's reservation while the run lives; and `counted`,
// the packed outcome keys and the counts as they merge, which the ledger counts as they grow.
// Both are checked before the state is mapped, so a run that could not hold them is refused
// before it starts.
struct Records {
    uint64_t uncounted = 0;
    uint64_t counted = 0;
};

RunError cannot_fit_state(uint64_t num_qubits, uint64_t room) {
    return RunError::message("the `statevector` method cannot fit the state of " + std::to_string(num_qubits) +
                             " qubits in the " + room_text(room));
}

// A state is counted before it is mapped, and `records` bytes of the run's other data beside it,
// both held in the ledger while the run lives: inside a control group's limit a mapping larger
// than the process may use succeeds, and touching its pages ends the process instead of the run.
// The texts give the room the count had left for both. Widths beyond the representable are left
// to the state's own check.
template <class Float>
std::variant<state::StateVector<Float>, RunError> new_state(const circuit::Circuit& circuit, uint64_t shots,
                                                            Records records, ledger::Reserved& records_count) {
    const uint64_t num_qubits = circuit.num_qubits;
    ledger::Reserved state_count;
    if (num_qubits <= state::MAX_QUBITS) {
        const uint64_t room = ledger::room_left().value_or(UINT64_MAX);
        if (!state_count.try_grow_to(state::StateVector<Float>::mapped_bytes(num_qubits)))
            return cannot_fit_state(num_qubits, room);
        if (!records_count.try_grow_to(saturating::add(records.uncounted, records.counted)))
            return RunError::message("the `statevector` method cannot fit the records of " + std::to_string(shots) +
                                     " shots and " + std::to_string(circuit.num_clbits) +
                                     " classical bits beside the state of " + std::to_string(num_qubits) +
                                     " qubits in the " + room_text(room));
        records_count.shrink_to(records.uncounted);
    }
    auto made = state::StateVector<Float>::zero(num_qubits, std::move(state_count));
    if (std::holds_alternative<int>(made)) {
        // The count had room and the system refused the mapping all the same: what the process
        // maps outside the count has filled an address-space limit. The room named is what the
        // limit leaves now, when that is the lesser.
        uint64_t room = ledger::room_left().value_or(UINT64_MAX);
        if (const std::optional<double> left = system_info::address_space_left(); left && *left < 0x1.0p63)
            room = std::min(room, static_cast<uint64_t>(*left));
        return cannot_fit_state(num_qubits, room);
    }
    return std::move(std::get<state::StateVector<Float>>(made));
}

// The most a run's records hold at once beside its state:
// - per distinct outcome, at most 2^(classical bits written) of them and no more than the shots,
//   its packed key and shot count (key_words + 1 words); the tally that merges the parts holds
//   less than twice the largest part, and a merge writes its sum beside its inputs: three times
//   that at most;
// - shot by shot, the shot's key being read (uncounted) and the keys of shots waiting to be
//   counted (up to 1 MiB, at least one key);
// - sampling from a final state, per shot of a batch: its draw, its index in its chunk's list and
//   in the joined list, or later its index (24 bytes at once, uncounted), and its packed key
//   (16 bytes, or key_words words when wider); and per chunk of the state its weight, cumulative
//   weight, quota and list (64 bytes, uncounted).
// Without a measurement the one outcome is all there is: no shot is drawn or keeps a key, and
// sampling only weighs the chunks of the state.
template <class Float>
Records records_bytes(const circuit::Circuit& circuit, uint64_t shots, bool sampled) {
    std::vector<bool> written(circuit.num_clbits > (uint64_t{1} << 20) ? 0 : circuit.num_clbits, false);
    uint64_t distinct_clbits = 0;
    for (const Instruction& inst : circuit.instructions)
        if (const auto* m = std::get_if<Instruction::Measure>(&inst.step)) {
            if (written.empty()) {  // too many bits to track: every measurement may write a new one
                ++distinct_clbits;
            } else if (!written[m->clbit]) {
                written[m->clbit] = true;
                ++distinct_clbits;
            }
        }
    using saturating::add;
    using saturating::mul;
    const uint64_t key_bytes = mul(simulator::key_words(circuit.num_clbits), 8);
    const uint64_t outcomes = distinct_clbits >= 64 ? shots : std::min(shots, uint64_t{1} << distinct_clbits);
    Records records;
    records.counted = mul(3, mul(outcomes, add(key_bytes, 8)));
    const bool measured = distinct_clbits > 0;
    if (!measured && !sampled) return records;
    if (!sampled) {
        records.uncounted = key_bytes;
        // The waiting keys grow by doubling up to their 1 MiB.
        const uint64_t waiting = std::max(key_bytes, std::min(mul(shots, key_bytes), uint64_t{1} << 20));
        records.counted = add(records.counted, mul(2, waiting));
        return records;
    }
    const uint64_t batch = measured ? std::min(shots, SAMPLE_BATCH) : 0;
    records.counted = add(records.counted, mul(batch, circuit.num_clbits <= MAX_KEY_CLBITS ? 16 : key_bytes));
    if (circuit.num_qubits > state::MAX_QUBITS) return records;
    const uint64_t blocks = std::max<uint64_t>(uint64_t{1} << circuit.num_qubits, kernels::LANES<Float>) /
                            kernels::LANES<Float>;
    const uint64_t chunks = (blocks + measure::CHUNK_BLOCKS - 1) / measure::CHUNK_BLOCKS;
    records.uncounted = add(24 * batch, 64 * chunks);
    return records;
}

RunError out_of_memory(const circuit::Circuit& circuit, uint64_t shots) {
    return RunError::message("the `statevector` method ran out of memory for " + std::to_string(circuit.num_qubits) +
                             " qubits, " + std::to_string(circuit.num_clbits) + " classical bits and " +
                             std::to_string(shots) + " shots");
}

// Position of the last gate or reset, or none.
std::optional<std::size_t> last_gate_or_reset(const circuit::Circuit& circuit) {
    for (std::size_t i = circuit.instructions.size(); i-- > 0;) {
        const auto& step = circuit.instructions[i].step;
        if (std::holds_alternative<Instruction::Gate>(step) ||
            std::holds_alternative<Instruction::Reset>(step))
            return i;
    }
    return std::nullopt;
}

bool is_event(const Instruction& inst) {
    return std::holds_alternative<Instruction::Measure>(inst.step) ||
           std::holds_alternative<Instruction::Reset>(inst.step);
}

bool samples_final_state(const circuit::Circuit& circuit) {
    const std::optional<std::size_t> last = last_gate_or_reset(circuit);
    if (!last) return true;
    for (std::size_t i = 0; i <= *last; ++i)
        if (is_event(circuit.instructions[i])) return false;
    return true;
}

template <class Float>
std::variant<RunResult, RunError> run_terminal(const circuit::Circuit& circuit, uint64_t shots,
                                               const Options& options, RandomGenerator& rng) {
    const std::optional<std::size_t> last = last_gate_or_reset(circuit);
    const std::size_t gates_end = last ? *last + 1 : 0;
    RunResult result;
    result.counts.num_clbits = circuit.num_clbits;
    ledger::Reserved records;
    auto made = new_state<Float>(circuit, shots, records_bytes<Float>(circuit, shots, true), records);
    if (auto* err = std::get_if<RunError>(&made)) return std::move(*err);
    auto& state = std::get<state::StateVector<Float>>(made);
    // The gates are read from the circuit as they are fused: only measurements and resets come
    // between them, and none before the last of them.
    apply_ops(state, fusion::OpList::instructions(circuit, 0, gates_end), options, result.stats);

    const double start = monotonic_seconds();
    ledger::Vector<MeasurePair> pairs;
    for (std::size_t i = gates_end; i < circuit.instructions.size(); ++i)
        if (const auto* m = std::get_if<Instruction::Measure>(&circuit.instructions[i].step))
            pairs.push_back({m->qubit, m->clbit});
    if (shots > 0) {
        const measure::Distribution dist = measure::distribution(state);
        if (!dist.valid()) return RunError::message(invalid_norm_message(dist.total()));
        if (pairs.empty()) {
            // Nothing is read from the state: every shot gives the all-zero outcome, and the
            // draws, which nothing else uses, need not be made.
            result.counts = simulator::all_zero(circuit.num_clbits, shots);
            result.stats.measure_seconds = monotonic_seconds() - start;
            return result;
        }
        const uint64_t batches = shots / SAMPLE_BATCH + (shots % SAMPLE_BATCH != 0);
        simulator::Tally tally(circuit.num_clbits);
        for (uint64_t b = 0; b < batches; ++b) {
            const uint64_t take = b + 1 < batches ? SAMPLE_BATCH : shots - b * SAMPLE_BATCH;
            std::vector<uint64_t> indices = measure::sample_from(state, dist, take, rng);
            tally.add(count_outcomes(indices, pairs, circuit.num_clbits));
        }
        result.counts = tally.total();
    }
    result.stats.measure_seconds = monotonic_seconds() - start;
    return result;
}

// Puts a used state back to |0...0> with the identity map, as a fresh mapping would be; reusing
// the memory saves the mapping and first touch of every shot.
template <class Float>
void reset_to_zero(state::StateVector<Float>& s) {
    Float* scalars = s.buffer.ptr;
    parallel::for_ranges(s.buffer.len, uint64_t{1} << 18, [&](std::size_t b, std::size_t e) {
        std::memset(static_cast<void*>(scalars + b), 0, (e - b) * sizeof(Float));
    });
    scalars[0] = Float(1);
    for (std::size_t q = 0; q < s.qubit_map.size(); ++q) s.qubit_map[q] = q;
}

template <class Float>
std::variant<RunResult, RunError> run_per_shot(const circuit::Circuit& circuit, uint64_t shots,
                                               const Options& options, RandomGenerator& rng) {
    RunResult result;
    result.counts.num_clbits = circuit.num_clbits;
    if (shots == 0) return result;
    // Without a measurement every shot gives the all-zero outcome, whatever its resets draw: one
    // shot runs, for what its gates and resets may fail on and for its timings, and stands for
    // all of them.
    const bool measured = circuit::has_measurement(circuit);
    const uint64_t simulated = measured ? shots : 1;
    const circuit::Instructions& instructions = circuit.instructions;
    const matrix::Matrix x_matrix = circuit::Gate::simple(circuit::GateKind::X).matrix();

    ledger::Reserved records;
    auto made = new_state<Float>(circuit, shots, records_bytes<Float>(circuit, shots, false), records);
    if (auto* err = std::get_if<RunError>(&made)) return std::move(*err);
    auto& state = std::get<state::StateVector<Float>>(made);

    // The circuit is cut at its measurements and resets into stretches of gates, read from the
    // circuit each shot. Every shot makes the same gate-driver calls on the same qubit map (the
    // map changes only on the cache-blocked path, and every shot starts from the identity), so
    // on states too small for cache blocking the plans of each stretch are built once, on first
    // use, and kept while they take at most half of the room the run had left when it began;
    // a stretch whose plans are not kept is fused again each shot, with the same amplitudes.
    // The events' positions are found once, so a shot does not test every gate again.
    ledger::Vector<std::size_t> events;
    for (std::size_t i = 0; i < instructions.size(); ++i)
        if (is_event(instructions[i])) events.push_back(i);
    const std::size_t stretches = events.size() + 1;
    ledger::Vector<std::optional<PreparedOps<Float>>> prepared(stretches);
    ledger::Vector<bool> tried(stretches, false);
    const uint64_t plan_room = ledger::room_left().value_or(UINT64_MAX) / 2;
    uint64_t kept = 0;
    auto run_stretch = [&](std::size_t k, std::size_t begin, std::size_t end) {
        if (!tried[k]) {
            tried[k] = true;
            const double start = monotonic_seconds();
            try {
                prepared[k] = prepare_ops(state, fusion::OpList::instructions(circuit, begin, end), options,
                                          kept < plan_room ? plan_room - kept : 0);
            } catch (const std::bad_alloc&) {
                // Applied unprepared, as when the plans would not be kept.
            }
            if (prepared[k]) kept += prepared[k]->bytes();
            result.stats.gate_seconds += monotonic_seconds() - start;
        }
        if (prepared[k])
            apply_prepared(state, *prepared[k], result.stats);
        else
            apply_ops(state, fusion::OpList::instructions(circuit, begin, end), options, result.stats);
    };

    simulator::Tally tally(circuit.num_clbits);
    std::vector<uint64_t> key(measured ? simulator::key_words(circuit.num_clbits) : 0);
    for (uint64_t shot = 0; shot < simulated; ++shot) {
        if (shot > 0) reset_to_zero(state);
        std::fill(key.begin(), key.end(), 0);
        std::size_t stretch = 0;
        std::size_t begin = 0;
        for (const std::size_t i : events) {
            run_stretch(stretch++, begin, i);
            begin = i + 1;
            if (const auto* m = std::get_if<Instruction::Measure>(&instructions[i].step)) {
                const double start = monotonic_seconds();
                const measure::Outcome out = measure::measure(state, m->qubit, rng);
                simulator::set_key_bit(key, m->clbit, out.one);
                result.stats.measure_seconds += monotonic_seconds() - start;
                if (!(std::isfinite(out.norm) && out.norm > 0.0))
                    return RunError::message(invalid_norm_message(out.norm));
            } else {
                const uint64_t target = std::get<Instruction::Reset>(instructions[i].step).qubit;
                const measure::Outcome out = measure::measure(state, target, rng);
                if (!(std::isfinite(out.norm) && out.norm > 0.0))
                    return RunError::message(invalid_norm_message(out.norm));
                if (out.one) state.apply(x_matrix, std::span<const uint64_t>(&target, 1), {});
            }
        }
        run_stretch(stretch, begin, instructions.size());
        if (measured) tally.add_shot(key);
    }
    if (!measured) {
        result.counts = simulator::all_zero(circuit.num_clbits, shots);
        result.stats.gates = saturating::mul(result.stats.gates, shots);
        return result;
    }
    result.counts = tally.total();
    return result;
}

}  // namespace

template <class Float>
uint64_t bytes_counted_first(const circuit::Circuit& circuit, uint64_t shots) {
    if (circuit.num_qubits > state::MAX_QUBITS) return 0;
    const bool sampled = samples_final_state(circuit);
    // A run shot by shot with no shots makes no state.
    if (!sampled && shots == 0) return 0;
    const Records records = records_bytes<Float>(circuit, shots, sampled);
    return saturating::add(state::StateVector<Float>::mapped_bytes(circuit.num_qubits),
                           saturating::add(records.uncounted, records.counted));
}

template uint64_t bytes_counted_first<float>(const circuit::Circuit&, uint64_t);
template uint64_t bytes_counted_first<double>(const circuit::Circuit&, uint64_t);

template <class Float>
std::variant<RunResult, RunError> run(const circuit::Circuit& circuit, uint64_t shots,
                                      const Options& options) {
    // Everything the run holds is counted from here on, under the limit of the live scopes.
    const ledger::Scope counted;
    RandomGenerator rng = options.seed ? RandomGenerator::from_seed(*options.seed)
                                       : RandomGenerator::from_thread_generator();
    try {
        if (samples_final_state(circuit)) return run_terminal<Float>(circuit, shots, options, rng);
        return run_per_shot<Float>(circuit, shots, options, rng);
    } catch (const std::bad_alloc&) {
        return out_of_memory(circuit, shots);
    } catch (const std::length_error&) {  // a buffer longer than any vector can be
        return out_of_memory(circuit, shots);
    }
}

template std::variant<RunResult, RunError> run<float>(const circuit::Circuit&, uint64_t,
                                                      const Options&);
template std::variant<RunResult, RunError> run<double>(const circuit::Circuit&, uint64_t,
                                                       const Options&);

std::variant<state::StateVector<double>, RunError> final_state(const circuit::Circuit& circuit,
                                                               const Options& options) {
    for (const Instruction& inst : circuit.instructions)
        if (is_event(inst)) error::fail("statevector() needs a unitary circuit, found " + inst.debug());
    const ledger::Scope counted;
    try {
        ledger::Reserved records;
        auto made = new_state<double>(circuit, 0, Records{}, records);
        if (auto* err = std::get_if<RunError>(&made)) return std::move(*err);
        Stats stats;
        apply_ops(std::get<state::StateVector<double>>(made),
                  fusion::OpList::instructions(circuit, 0, circuit.instructions.size()), options, stats);
        return std::move(std::get<state::StateVector<double>>(made));
    } catch (const std::bad_alloc&) {
        return out_of_memory(circuit, 0);
    }
}

}  // namespace statevector
