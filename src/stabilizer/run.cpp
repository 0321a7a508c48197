#include "stabilizer/run.hpp"

#include <algorithm>
#include <new>

#include "base/counts.hpp"
#include "parallel.hpp"
#include "stabilizer/bits.hpp"
#include "stabilizer/tableau.hpp"
#include "system.hpp"

namespace stabilizer {
namespace {

using simulator::RandomGenerator;

// Words of 64 shots handled together: the frames of the chunks in flight, the record of
// these words and their counting keys are all the memory that grows with the shot count, so
// any shot count runs in bounded memory. The counts do not depend on the grouping.
constexpr uint64_t GROUP_WORDS = uint64_t{1} << 15;
constexpr uint64_t MAX_CHUNK_WORDS = 32;

std::string memory_message(uint64_t qubits) {
    return "the `stabilizer` method cannot fit the tableau of " + std::to_string(qubits) +
           " qubits in the " + std::to_string(static_cast<uint64_t>(system_info::physical_memory())) +
           " bytes of physical memory";
}

// Applies the steps to one chunk's frames; each step covers all of the chunk's words before the
// next one starts, and each word draws only from its own generator.
void propagate(const std::vector<Step>& steps, Frames& f, uint64_t* record, uint64_t record_words,
               uint64_t first) {
    const uint64_t w = f.words;
    uint64_t* x = f.x.data();
    uint64_t* z = f.z.data();
    for (const Step& step : steps) {
        switch (step.kind) {
            case Step::Kind::Clifford: {
                const uint64_t a = step.gate.a, b = step.gate.b;
                switch (step.gate.kind) {
                    case Clifford::Kind::H: bits::swap_words(x + a * w, z + a * w, w); break;
                    case Clifford::Kind::S:
                    case Clifford::Kind::Sdg: bits::xor_into(z + a * w, x + a * w, w); break;
                    case Clifford::Kind::X:
                    case Clifford::Kind::Y:
                    case Clifford::Kind::Z: break;  // frames carry no signs
                    case Clifford::Kind::CX:
                        bits::xor_into(x + b * w, x + a * w, w);
                        bits::xor_into(z + a * w, z + b * w, w);
                        break;
                    case Clifford::Kind::CZ:
                        bits::xor_into(z + a * w, x + b * w, w);
                        bits::xor_into(z + b * w, x + a * w, w);
                        break;
                    case Clifford::Kind::Swap:
                        bits::swap_words(x + a * w, x + b * w, w);
                        bits::swap_words(z + a * w, z + b * w, w);
                        break;
                }
                break;
            }
            case Step::Kind::Measure: {
                const uint64_t flip = step.outcome ? ~uint64_t{0} : 0;
                uint64_t* out = record + step.clbit * record_words + first;
                const uint64_t* row = x + step.qubit * w;
                for (uint64_t k = 0; k < w; ++k) out[k] = row[k] ^ flip;
                uint64_t* zrow = z + step.qubit * w;
                for (uint64_t k = 0; k < w; ++k) zrow[k] = f.rngs[k].next_u64();
                break;
            }
            case Step::Kind::Reset: {
                std::fill_n(x + step.qubit * w, w, 0);
                uint64_t* zrow = z + step.qubit * w;
                for (uint64_t k = 0; k < w; ++k) zrow[k] = f.rngs[k].next_u64();
                break;
            }
        }
    }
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

// Adds the outcomes of `shots_here` shots, recorded classical-bit-major over `words` words.
void count_group(const std::vector<uint64_t>& record, uint64_t words, uint64_t shots_here,
                 uint64_t clbits, simulator::Counts& counts) {
    if (clbits <= simulator::MAX_KEY_CLBITS) {
        std::vector<simulator::OutcomeKey> keys(shots_here);
        parallel::for_each_index(words, 64, [&](std::size_t w) {
            // Two 64x64 tiles turn 64 words of one classical bit each into 64 shots' keys.
            alignas(64) uint64_t low[64], high[64];
            for (uint64_t c = 0; c < 64; ++c) {
                low[c] = c < clbits ? record[c * words + w] : 0;
                high[c] = c + 64 < clbits ? record[(c + 64) * words + w] : 0;
            }
            bits::transpose64(low);
            if (clbits > 64) bits::transpose64(high);
            const uint64_t end = std::min<uint64_t>(64, shots_here - 64 * w);
            for (uint64_t j = 0; j < end; ++j)
                keys[64 * w + j] = (static_cast<simulator::OutcomeKey>(clbits > 64 ? high[j] : 0) << 64) | low[j];
        });
        simulator::Counts part = simulator::counts_from_keys(std::move(keys), clbits);
        if (counts.empty()) {
            counts = std::move(part);
            return;
        }
        for (auto& [text, count] : part) counts[text] += count;
        return;
    }
    std::string text(clbits, '0');
    for (uint64_t s = 0; s < shots_here; ++s) {
        for (uint64_t c = 0; c < clbits; ++c)
            text[clbits - 1 - c] = ((record[c * words + s / 64] >> (s % 64)) & 1) ? '1' : '0';
        ++counts[text];
    }
}

}  // namespace

void Frames::xor_row(uint64_t* matrix, uint64_t words, uint64_t dst, uint64_t src) {
    bits::xor_into(matrix + dst * words, matrix + src * words, words);
}

std::variant<std::vector<Step>, std::string> reference_trajectory(const circuit::Circuit& circuit,
                                                                  RandomGenerator& generator) {
    const uint64_t n = circuit.num_qubits;
    tableau::Tableau t = tableau::Tableau::identity(n);
    std::vector<Step> steps;
    std::vector<uint64_t> stamps(n, 0);  // the last pending layer that used each qubit
    uint64_t layer_number = 1;
    std::vector<Clifford> pending;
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
    const std::optional<uint64_t> tableau_bytes = tableau::memory_bytes(n);
    if (!tableau_bytes || static_cast<double>(*tableau_bytes) > system_info::physical_memory())
        return memory_message(n);
    simulator::RunResult result;
    try {
        double gate_seconds = 0, measure_seconds = 0;
        double start = simulator::monotonic_seconds();
        RandomGenerator generator = seed ? RandomGenerator::from_seed(*seed) : RandomGenerator::from_thread_generator();
        auto trajectory = reference_trajectory(circuit, generator);
        if (auto* message = std::get_if<std::string>(&trajectory)) return std::move(*message);
        const std::vector<Step>& steps = std::get<std::vector<Step>>(trajectory);

        const uint64_t total_words = shots / 64 + (shots % 64 != 0);
        const uint64_t threads = parallel::current_num_threads();
        std::vector<RandomGenerator> gens;
        std::vector<uint64_t> record;
        group_words = std::max<uint64_t>(group_words, 1);
        for (uint64_t group_first = 0; group_first < total_words; group_first += group_words) {
            const uint64_t words = std::min(group_words, total_words - group_first);
            // The word generators, drawn in word order after the whole reference trajectory.
            gens.resize(words);
            for (uint64_t w = 0; w < words; ++w) gens[w] = RandomGenerator::from_seed(generator.next_u64());
            record.assign(clbits * words, 0);
            const uint64_t per = (words + threads - 1) / threads;
            const uint64_t chunk_words = std::min(per, MAX_CHUNK_WORDS);
            const uint64_t chunks = (words + chunk_words - 1) / chunk_words;
            parallel::for_ranges(chunks, 1, [&](std::size_t begin, std::size_t end) {
                Frames frames;  // reused by the chunks of this piece
                for (std::size_t c = begin; c < end; ++c) {
                    const uint64_t first = c * chunk_words;
                    start_frames(frames, n, std::min(chunk_words, words - first), gens.data() + first);
                    propagate(steps, frames, record.data(), words, first);
                }
            });
            const double counted = simulator::monotonic_seconds();
            gate_seconds += counted - start;
            const uint64_t shots_here = std::min(shots - 64 * group_first, 64 * words);
            count_group(record, words, shots_here, clbits, result.counts);
            start = simulator::monotonic_seconds();
            measure_seconds += start - counted;
        }
        gate_seconds += simulator::monotonic_seconds() - start;
        const double measure_start = simulator::monotonic_seconds();
        for (const circuit::Instruction& inst : circuit.instructions)
            result.stats.gates += std::holds_alternative<circuit::Instruction::Gate>(inst.step);
        measure_seconds += simulator::monotonic_seconds() - measure_start;
        result.stats.gate_seconds = gate_seconds;
        result.stats.measure_seconds = measure_seconds;
    } catch (const std::bad_alloc&) {
        return "the `stabilizer` method ran out of memory for " + std::to_string(n) + " qubits and " +
               std::to_string(shots) + " shots";
    }
    return result;
}

}  // namespace stabilizer
