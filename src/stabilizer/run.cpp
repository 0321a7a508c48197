#include "stabilizer/run.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <stdexcept>

#include "base/counts.hpp"
#include "ledger.hpp"
#include "parallel.hpp"
#include "stabilizer/bits.hpp"
#include "stabilizer/tableau.hpp"
#include "system.hpp"

namespace stabilizer {
namespace {

using simulator::RandomGenerator;

// Words of 64 shots handled together: the frames of the chunks in flight, the record of
// these words and their counting keys are the memory that grows with the shot count beside
// the counts themselves, so any shot count with few outcomes runs in bounded memory. The counts
// do not depend on the grouping.
constexpr uint64_t GROUP_WORDS = uint64_t{1} << 15;
// Record words of one group (64 MiB); circuits with many classical bits take fewer shots at a time.
constexpr uint64_t RECORD_BUDGET_WORDS = uint64_t{1} << 23;
constexpr uint64_t MAX_CHUNK_WORDS = 32;

std::string out_of_memory_message(uint64_t qubits, uint64_t clbits, uint64_t shots) {
    return "the `stabilizer` method ran out of memory for " + std::to_string(qubits) + " qubits, " +
           std::to_string(clbits) + " classical bits and " + std::to_string(shots) + " shots";
}

std::string memory_message(uint64_t qubits, double budget) {
    return "the `stabilizer` method cannot fit the tableau of " + std::to_string(qubits) + " qubits in the " +
           std::to_string(static_cast<uint64_t>(budget)) + " bytes of memory available";
}

// A step as the frames see it, packed into 16 bytes so that the whole list of a large circuit
// stays in a core's cache next to the chunk's frames. Pauli gates change only signs, which
// frames do not carry, so they leave no op. Qubit indices fit 32 bits, since the tableau of a
// wider circuit could not be allocated.
struct FrameOp {
    enum class Kind : uint8_t { SwapXZ, XorXIntoZ, CX, CZ, Swap, Measure, Reset };
    Kind kind;
    bool outcome;  // Measure: the reference outcome
    uint32_t a;    // the qubit, or the first qubit (CX: the control)
    uint64_t b;    // the second qubit, or the classical bit of a Measure
};

// The frame ops of the steps. Gates on pairwise disjoint qubits commute exactly on frames, so
// each run of such gates (ended by a gate on a qubit already used, or by a measurement or
// reset) is ordered by kind: the op loop then meets long stretches of one kind, whose branch
// the processor predicts.
ledger::Vector<FrameOp> frame_ops(std::span<const Step> steps, uint64_t qubits) {
    ledger::Vector<FrameOp> ops;
    ops.reserve(steps.size());
    ledger::Vector<uint64_t> stamps(qubits, 0);
    uint64_t run = 1;
    std::size_t run_start = 0;
    auto close_run = [&] {
        std::stable_sort(ops.begin() + static_cast<std::ptrdiff_t>(run_start), ops.end(),
                         [](const FrameOp& l, const FrameOp& r) { return l.kind < r.kind; });
        run_start = ops.size();
        ++run;
    };
    for (const Step& step : steps) {
        using K = FrameOp::Kind;
        switch (step.kind) {
            case Step::Kind::Measure:
                close_run();
                ops.push_back({K::Measure, step.outcome, static_cast<uint32_t>(step.qubit), step.clbit});
                run_start = ops.size();
                break;
            case Step::Kind::Reset:
                close_run();
                ops.push_back({K::Reset, false, static_cast<uint32_t>(step.qubit), 0});
                run_start = ops.size();
                break;
            case Step::Kind::Clifford: {
                const Clifford& c = step.gate;
                if (c.kind == Clifford::Kind::X || c.kind == Clifford::Kind::Y || c.kind == Clifford::Kind::Z) break;
                if (stamps[c.a] == run || (c.two_qubit() && stamps[c.b] == run)) close_run();
                stamps[c.a] = run;
                if (c.two_qubit()) stamps[c.b] = run;
                const uint32_t a = static_cast<uint32_t>(c.a);
                switch (c.kind) {
                    case Clifford::Kind::H: ops.push_back({K::SwapXZ, false, a, 0}); break;
                    case Clifford::Kind::S:
                    case Clifford::Kind::Sdg: ops.push_back({K::XorXIntoZ, false, a, 0}); break;
                    case Clifford::Kind::CX: ops.push_back({K::CX, false, a, c.b}); break;
                    case Clifford::Kind::CZ: ops.push_back({K::CZ, false, a, c.b}); break;
                    case Clifford::Kind::Swap: ops.push_back({K::Swap, false, a, c.b}); break;
                    default: break;
                }
                break;
            }
        }
    }
    close_run();
    return ops;
}

// Applies the ops to one chunk's frames; each op covers all of the chunk's words before the
// next one starts, and each word draws only from its own generator.
template <uint64_t FixedWords>
void propagate_words(std::span<const FrameOp> ops, Frames& f, uint64_t* record, uint64_t record_words,
                     uint64_t first) {
    // A chunk of the usual full width gets a compile-time word count, so its row loops unroll.
    const uint64_t w = FixedWords ? FixedWords : f.words;
    uint64_t* x = f.x.data();
    uint64_t* z = f.z.data();
    for (const FrameOp& op : ops) {
        const uint64_t a = op.a, b = op.b;
        switch (op.kind) {
            case FrameOp::Kind::SwapXZ: bits::swap_words(x + a * w, z + a * w, w); break;
            case FrameOp::Kind::XorXIntoZ: bits::xor_into(z + a * w, x + a * w, w); break;
            case FrameOp::Kind::CX:
                bits::xor_into(x + b * w, x + a * w, w);
                bits::xor_into(z + a * w, z + b * w, w);
                break;
            case FrameOp::Kind::CZ:
                bits::xor_into(z + a * w, x + b * w, w);
                bits::xor_into(z + b * w, x + a * w, w);
                break;
            case FrameOp::Kind::Swap:
                bits::swap_words(x + a * w, x + b * w, w);
                bits::swap_words(z + a * w, z + b * w, w);
                break;
            case FrameOp::Kind::Measure: {
                const uint64_t flip = op.outcome ? ~uint64_t{0} : 0;
                uint64_t* out = record + b * record_words + first;
                const uint64_t* row = x + a * w;
                for (uint64_t k = 0; k < w; ++k) out[k] = row[k] ^ flip;
                uint64_t* zrow = z + a * w;
                for (uint64_t k = 0; k < w; ++k) zrow[k] = f.rngs[k].next_u64();
                break;
            }
            case FrameOp::Kind::Reset: {
                std::fill_n(x + a * w, w, 0);
                uint64_t* zrow = z + a * w;
                for (uint64_t k = 0; k < w; ++k) zrow[k] = f.rngs[k].next_u64();
                break;
            }
        }
    }
}

void propagate(std::span<const FrameOp> ops, Frames& f, uint64_t* record, uint64_t record_words,
               uint64_t first) {
    if (f.words == MAX_CHUNK_WORDS) propagate_words<MAX_CHUNK_WORDS>(ops, f, record, record_words, first);
    else propagate_words<0>(ops, f, record, record_words, first);
}

// Frames for `words` words starting at `first` (relative to the group) whose generators are
// gens[first ..]: no X frame and a uniformly random Z frame per shot.
void start_frames(Frames& f, uint64_t qubits, uint64_t words, const RandomGenerator* gens) {
    f.words = words;
    f.rngs.assign(gens, gens + words);
    f.x.assign(qubits * words, 0);
    f.z.resize(qubits * words);
    for (uint64_t j = 0; j < qubits; ++j)
        for (uint64_t k = 0; k < words; ++k) f.z[j * words + k] = f.rngs[k].next_u64();
}

using simulator::OutcomeKey;

// Words of 64 shots whose keys one worker tallies.
constexpr uint64_t TALLY_WORDS = 1024;
// A tally of more distinct keys than this gives up; the keys are then sorted.
constexpr uint64_t TALLY_LIMIT = 4096;

// The distinct keys of one piece of shots and their shot counts: indexed directly by the key
// for outcomes of at most 16 bits, else an open-addressing table of bounded size.
struct KeyTally {
    bool direct = false;
    bool overflow = false;
    uint64_t distinct = 0;
    ledger::Vector<OutcomeKey> keys;
    ledger::Vector<uint64_t> counts;  // 0: empty slot

    void add(OutcomeKey key) {
        if (direct) {
            ++counts[static_cast<std::size_t>(key)];
            return;
        }
        const uint64_t mixed = (static_cast<uint64_t>(key) ^ (static_cast<uint64_t>(key >> 64) * 0x9E3779B97F4A7C15ull)) * 0xD6E8FEB86659FD93ull;
        for (std::size_t slot = mixed >> 51;; slot = (slot + 1) & (counts.size() - 1)) {
            if (counts[slot] == 0) {
                if (++distinct > TALLY_LIMIT) {
                    overflow = true;
                    return;
                }
                keys[slot] = key;
                counts[slot] = 1;
                return;
            }
            if (keys[slot] == key) {
                ++counts[slot];
                return;
            }
        }
    }
};

// The packed keys of the shots of one record word: two 64x64 tiles turn 64 words of one
// classical bit each into the keys of 64 shots.
void word_keys(const ledger::Vector<uint64_t>& record, uint64_t words, uint64_t clbits, uint64_t w,
               uint64_t shots_here, OutcomeKey* out) {
    alignas(64) uint64_t low[64], high[64];
    for (uint64_t c = 0; c < 64; ++c) {
        low[c] = c < clbits ? record[c * words + w] : 0;
        high[c] = c + 64 < clbits ? record[(c + 64) * words + w] : 0;
    }
    bits::transpose64(low);
    if (clbits > 64) bits::transpose64(high);
    const uint64_t end = std::min<uint64_t>(64, shots_here - 64 * w);
    for (uint64_t j = 0; j < end; ++j)
        out[j] = (static_cast<OutcomeKey>(clbits > 64 ? high[j] : 0) << 64) | low[j];
}

// The counts of a group of at most 128 classical bits. Outcomes are usually few (or narrow), so
// each piece of shots tallies its distinct keys and the counts are read off the tallies, with no
// key kept per shot. Only when a tally overflows are the keys of every shot written out and
// sorted.
simulator::Counts group_counts(const ledger::Vector<uint64_t>& record, uint64_t words, uint64_t shots_here,
                               uint64_t clbits) {
    const uint64_t pieces = (words + TALLY_WORDS - 1) / TALLY_WORDS;
    const bool direct = clbits <= 16 && (uint64_t{1} << clbits) <= std::min(shots_here, 64 * TALLY_WORDS);
    std::vector<KeyTally> tallies(pieces);
    std::atomic<bool> overflow{false};
    parallel::for_each_index(pieces, 1, [&](std::size_t piece) {
        KeyTally& tally = tallies[piece];
        tally.direct = direct;
        tally.counts.assign(direct ? std::size_t{1} << clbits : 2 * TALLY_LIMIT, 0);
        if (!direct) tally.keys.resize(2 * TALLY_LIMIT);
        alignas(64) OutcomeKey out[64];
        const uint64_t end = std::min(words, (piece + 1) * TALLY_WORDS);
        for (uint64_t w = piece * TALLY_WORDS; w < end && !overflow.load(std::memory_order_relaxed); ++w) {
            word_keys(record, words, clbits, w, shots_here, out);
            const uint64_t in_word = std::min<uint64_t>(64, shots_here - 64 * w);
            for (uint64_t j = 0; j < in_word && !tally.overflow; ++j) tally.add(out[j]);
            if (tally.overflow) overflow.store(true, std::memory_order_relaxed);
        }
    });
    if (overflow.load()) {
        tallies = {};
        ledger::Vector<OutcomeKey> keys(shots_here);
        parallel::for_each_index(words, 64, [&](std::size_t w) {
            word_keys(record, words, clbits, w, shots_here, keys.data() + 64 * w);
        });
        return simulator::counts_from_keys(keys, clbits);
    }
    ledger::Vector<std::pair<OutcomeKey, uint64_t>> distinct;
    if (direct) {
        // Slot order is key order: sum the pieces slot by slot.
        const std::size_t slots = std::size_t{1} << clbits;
        ledger::Vector<uint64_t> total(slots, 0);
        parallel::for_ranges(slots, 4096, [&](std::size_t begin, std::size_t end) {
            for (const KeyTally& tally : tallies)
                for (std::size_t slot = begin; slot < end; ++slot) total[slot] += tally.counts[slot];
        });
        for (std::size_t slot = 0; slot < slots; ++slot)
            if (total[slot] != 0) distinct.push_back({OutcomeKey{slot}, total[slot]});
    } else {
        for (const KeyTally& tally : tallies)
            for (std::size_t slot = 0; slot < tally.counts.size(); ++slot)
                if (tally.counts[slot] != 0) distinct.push_back({tally.keys[slot], tally.counts[slot]});
        std::sort(distinct.begin(), distinct.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::size_t kept = 0;
        for (std::size_t i = 0; i < distinct.size(); ++i) {
            if (kept > 0 && distinct[kept - 1].first == distinct[i].first) distinct[kept - 1].second += distinct[i].second;
            else distinct[kept++] = distinct[i];
        }
        distinct.resize(kept);
    }
    simulator::Counts counts;
    counts.num_clbits = clbits;
    const uint64_t key_words = simulator::key_words(clbits);
    counts.keys.reserve(distinct.size() * key_words);
    counts.shots.reserve(distinct.size());
    for (const auto& [key, shots] : distinct) {
        if (key_words > 0) counts.keys.push_back(static_cast<uint64_t>(key));
        if (key_words > 1) counts.keys.push_back(static_cast<uint64_t>(key >> 64));
        counts.shots.push_back(shots);
    }
    return counts;
}

// Counts the outcomes of `shots_here` shots, recorded classical-bit-major over `words` words.
void count_group(const ledger::Vector<uint64_t>& record, uint64_t words, uint64_t shots_here, uint64_t clbits,
                 simulator::Tally& tally) {
    if (clbits <= simulator::MAX_KEY_CLBITS) {
        tally.add(group_counts(record, words, shots_here, clbits));
        return;
    }
    // A wide key takes about what the shot's bits take in the record. The record's rows are
    // ceil(shots_here / 64) words long, so its transpose is the keys, key_words(clbits) per shot.
    ledger::Vector<uint64_t> keys(shots_here * simulator::key_words(clbits));
    bits::transpose_bits(record.data(), clbits, keys.data(), shots_here);
    tally.add(simulator::counts_from_key_words(keys, clbits));
}

}  // namespace

void Frames::xor_row(uint64_t* matrix, uint64_t words, uint64_t dst, uint64_t src) {
    bits::xor_into(matrix + dst * words, matrix + src * words, words);
}

std::variant<ledger::Vector<Step>, std::string> reference_trajectory(const circuit::Circuit& circuit,
                                                                     RandomGenerator& generator) {
    const uint64_t n = circuit.num_qubits;
    tableau::Tableau t = tableau::Tableau::identity(n);
    ledger::Vector<Step> steps;
    ledger::Vector<uint64_t> stamps(n, 0);  // the last pending layer that used each qubit
    uint64_t layer_number = 1;
    ledger::Vector<Clifford> pending;
    auto flush = [&] {
        if (pending.empty()) return;
        t.apply_layer(pending);
        pending.clear();
        ++layer_number;
    };
    for (const circuit::Instruction& inst : circuit.instructions) {
        if (const auto* g = std::get_if<circuit::Instruction::Gate>(&inst.step)) {
            const auto lowered = lower(g->gate, g->qubits);
            if (!lowered) return g->gate.debug() + " is not a Clifford gate";
            for (const Clifford& c : *lowered) {
                const bool conflict = stamps[c.a] == layer_number || (c.two_qubit() && stamps[c.b] == layer_number);
                if (conflict) flush();
                stamps[c.a] = layer_number;
                if (c.two_qubit()) stamps[c.b] = layer_number;
                pending.push_back(c);
                steps.push_back(Step{Step::Kind::Clifford, c, false, 0, 0});
            }
        } else if (const auto* m = std::get_if<circuit::Instruction::Measure>(&inst.step)) {
            flush();
            const bool outcome = t.measure(m->qubit, generator);
            steps.push_back(Step{Step::Kind::Measure, {}, outcome, m->qubit, m->clbit});
        } else if (const auto* r = std::get_if<circuit::Instruction::Reset>(&inst.step)) {
            flush();
            if (t.measure(r->qubit, generator)) tableau::apply_gate(t, Clifford::x(r->qubit));
            steps.push_back(Step{Step::Kind::Reset, {}, false, r->qubit, 0});
        }
    }
    return steps;
}

std::variant<simulator::RunResult, std::string> run(const circuit::Circuit& circuit, uint64_t shots,
                                                    std::optional<uint64_t> seed) {
    return run_in_groups(circuit, shots, seed, GROUP_WORDS);
}

std::variant<simulator::RunResult, std::string> run_in_groups(const circuit::Circuit& circuit, uint64_t shots,
                                                              std::optional<uint64_t> seed, uint64_t group_words) {
    const uint64_t n = circuit.num_qubits, clbits = circuit.num_clbits;
    // Everything the run holds is counted from here on, under the limit of the live runs.
    const ledger::Scope counted;
    // The tableau lives while the reference trajectory runs; it is counted before it is made.
    ledger::Reserved tableau_memory;
    const std::optional<uint64_t> tableau_bytes = tableau::memory_bytes(n);
    if (!tableau_bytes || !tableau_memory.try_grow_to(*tableau_bytes)) return memory_message(n, ledger::budget_left());
    simulator::RunResult result;
    try {
        double gate_seconds = 0, measure_seconds = 0;
        double start = simulator::monotonic_seconds();
        RandomGenerator generator = seed ? RandomGenerator::from_seed(*seed) : RandomGenerator::from_thread_generator();
        auto trajectory = reference_trajectory(circuit, generator);
        if (auto* message = std::get_if<std::string>(&trajectory)) return std::move(*message);
        const ledger::Vector<FrameOp> ops = frame_ops(std::get<ledger::Vector<Step>>(trajectory), n);
        trajectory = std::string();
        tableau_memory.shrink_to(0);

        // Without a measurement every shot gives the all-zero outcome, whatever its frames: the
        // trajectory has checked the gates and no frame runs.
        const bool measured = circuit::has_measurement(circuit);
        const uint64_t total_words = measured ? shots / 64 + (shots % 64 != 0) : 0;
        const uint64_t threads = parallel::current_num_threads();
        ledger::Vector<RandomGenerator> gens;
        ledger::Vector<uint64_t> record;
        simulator::Tally tally(clbits);
        group_words = std::clamp<uint64_t>(RECORD_BUDGET_WORDS / std::max<uint64_t>(clbits, 1), 1,
                                           std::max<uint64_t>(group_words, 1));
        for (uint64_t group_first = 0; group_first < total_words; group_first += group_words) {
            const uint64_t words = std::min(group_words, total_words - group_first);
            // The word generators, drawn in word order after the whole reference trajectory.
            gens.resize(words);
            for (uint64_t w = 0; w < words; ++w) gens[w] = RandomGenerator::from_seed(generator.next_u64());
            record.assign(clbits * words, 0);
            const uint64_t per = (words + threads - 1) / threads;
            const uint64_t chunk_words = std::min(per, MAX_CHUNK_WORDS);
            const uint64_t chunks = (words + chunk_words - 1) / chunk_words;
            // Each worker's frames are counted; when memory is short the workers take turns. A
            // retry writes the record exactly as the first try would have: every word draws from
            // its own generator, copied afresh.
            ledger::Turns turns;
            parallel::for_ranges(chunks, 1, [&](std::size_t begin, std::size_t end) {
                turns.run([&] {
                    Frames frames;  // reused by the chunks of this piece
                    for (std::size_t c = begin; c < end; ++c) {
                        const uint64_t first = c * chunk_words;
                        start_frames(frames, n, std::min(chunk_words, words - first), gens.data() + first);
                        propagate(ops, frames, record.data(), words, first);
                    }
                    return true;
                });
            });
            const double counted_at = simulator::monotonic_seconds();
            gate_seconds += counted_at - start;
            const uint64_t shots_here = std::min(shots - 64 * group_first, 64 * words);
            count_group(record, words, shots_here, clbits, tally);
            start = simulator::monotonic_seconds();
            measure_seconds += start - counted_at;
        }
        gate_seconds += simulator::monotonic_seconds() - start;
        const double measure_start = simulator::monotonic_seconds();
        result.counts = measured ? tally.total() : simulator::all_zero(clbits, shots);
        for (const circuit::Instruction& inst : circuit.instructions)
            result.stats.gates += std::holds_alternative<circuit::Instruction::Gate>(inst.step);
        measure_seconds += simulator::monotonic_seconds() - measure_start;
        result.stats.gate_seconds = gate_seconds;
        result.stats.measure_seconds = measure_seconds;
    } catch (const std::bad_alloc&) {
        return out_of_memory_message(n, clbits, shots);
    } catch (const std::length_error&) {  // a buffer longer than any vector can be
        return out_of_memory_message(n, clbits, shots);
    }
    return result;
}

}  // namespace stabilizer
