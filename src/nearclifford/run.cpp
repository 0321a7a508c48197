#include "nearclifford/run.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <list>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/counts.hpp"
#include "base/random.hpp"
#include "ledger.hpp"
#include "nearclifford/terminal.hpp"
#include "parallel.hpp"
#include "system.hpp"

namespace nearclifford {
namespace {

using circuit::Instruction;
using simulator::RandomGenerator;
using stabilizer::Clifford;

// Splits of at least this many shots hand one side to idle workers.
constexpr uint64_t FORK_SHOTS = 64;

struct Branch {
    NearClifford state;
    std::vector<Pending> pending;
    std::size_t position = 0;  // next instruction
    uint64_t shots = 0;
    uint64_t seed = 0;
    std::vector<uint64_t> key;  // the classical bits so far, packed as an outcome key
};

using StepLists = std::vector<std::vector<Step>>;

struct Context {
    std::span<const Instruction> instructions;
    StepLists steps;               // the decomposition of each gate instruction
    std::size_t barriers_from = 0;  // from here on every instruction is a barrier
    // What bounds the splits ahead of a group, per position (and one past the end): the
    // instructions from there on that may split it mid-circuit (resets, and measurements
    // outside the batch that terminal sampling takes), and the rotations that may still make a
    // qubit active.
    ledger::Vector<uint64_t> splits_from;
    ledger::Vector<uint64_t> rotations_from;
    uint64_t terminal_measurements = 0;  // in the batch that terminal sampling takes
    uint64_t widest_batch = 0;           // the most measurements one batch reads
    uint64_t num_clbits = 0;
    CopyRoom* room = nullptr;
    uint64_t peak = 0;  // the most active qubits any state of the run reaches, or a bound on it
};

// The end of the batch of measurements read from `position` on: consecutive measurements of
// distinct qubits.
std::size_t batch_end(std::span<const Instruction> instructions, std::size_t position) {
    std::unordered_set<uint64_t> qubits;
    while (position < instructions.size()) {
        const auto* m = std::get_if<Instruction::Measure>(&instructions[position].step);
        if (m == nullptr || !qubits.insert(m->qubit).second) break;
        ++position;
    }
    return position;
}

// Reads a batch of measurements from b.position on into the (empty) pending list. Of two that
// write the same classical bit, the earlier gives up its write, so the later one in program
// order decides the bit, as in the other methods.
void read_batch(const Context& ctx, Branch& b) {
    std::unordered_map<uint64_t, std::size_t> writer;  // clbit -> pending entry that writes it
    for (const std::size_t end = batch_end(ctx.instructions, b.position); b.position < end; ++b.position) {
        const auto& m = std::get<Instruction::Measure>(ctx.instructions[b.position].step);
        const auto [it, fresh] = writer.try_emplace(m.clbit, b.pending.size());
        if (!fresh) {
            b.pending[it->second].clbit = NO_CLBIT;
            it->second = b.pending.size();
        }
        b.pending.push_back({m.qubit, m.clbit});
    }
}

std::size_t trailing_barriers_start(std::span<const Instruction> instructions) {
    std::size_t start = instructions.size();
    while (start > 0 && std::holds_alternative<Instruction::Barrier>(instructions[start - 1].step)) --start;
    return start;
}

Context make_context(std::span<const Instruction> instructions, StepLists steps, uint64_t num_clbits,
                     CopyRoom& room) {
    const std::size_t size = instructions.size();
    Context ctx{instructions,
                std::move(steps),
                trailing_barriers_start(instructions),
                ledger::Vector<uint64_t>(size + 1, 0),
                ledger::Vector<uint64_t>(size + 1, 0),
                0,
                0,
                num_clbits,
                &room};
    // Batches are read at the same positions on every branch, so they can be read here once.
    for (std::size_t i = 0; i < size;) {
        if (std::holds_alternative<Instruction::Measure>(instructions[i].step)) {
            const std::size_t end = batch_end(instructions, i);
            ctx.widest_batch = std::max<uint64_t>(ctx.widest_batch, end - i);
            if (end >= ctx.barriers_from) ctx.terminal_measurements = end - i;
            else std::fill(ctx.splits_from.begin() + i, ctx.splits_from.begin() + end, 1);
            i = end;
            continue;
        }
        ctx.splits_from[i] = std::holds_alternative<Instruction::Reset>(instructions[i].step);
        for (const Step& step : ctx.steps[i]) ctx.rotations_from[i] += std::holds_alternative<Rotation>(step.value);
        ++i;
    }
    for (std::size_t i = size; i-- > 0;) {
        ctx.splits_from[i] += ctx.splits_from[i + 1];
        ctx.rotations_from[i] += ctx.rotations_from[i + 1];
    }
    return ctx;
}

// The most copies besides its own state that the depth-first chain of a group (`shots` shots
// at `position`, `pending` measurements read, `active` active qubits) can hold at once: a side
// nests only with at most half the shots of the group it split from, and every split resolves a
// mid-circuit measurement or reset, or in terminal sampling a measurement of an active qubit.
uint64_t chain_depth(const Context& ctx, uint64_t shots, std::size_t position, std::size_t pending, uint64_t active) {
    const bool terminal = position >= ctx.barriers_from;  // the pending entries are the terminal batch
    const uint64_t mid = (terminal ? 0 : pending) + ctx.splits_from[position];
    const uint64_t at_end =
        std::min<uint64_t>(terminal ? pending : ctx.terminal_measurements, active + ctx.rotations_from[position]);
    return std::min<uint64_t>(std::bit_width(std::max<uint64_t>(shots, 1)) - 1, mid + at_end);
}

// The chain of such a group: its copies, how many of them splits before the end can leave, and
// the most active qubits its states can reach: the run's peak, and no more than the rotations
// ahead can make active.
Chain chain_of(const Context& ctx, uint64_t shots, std::size_t position, std::size_t pending, uint64_t active) {
    const bool terminal = position >= ctx.barriers_from;
    const uint64_t mid = (terminal ? 0 : pending) + ctx.splits_from[position];
    const uint64_t reach = std::min<uint64_t>(ctx.peak, active + ctx.rotations_from[position]);
    return Chain{1 + chain_depth(ctx, shots, position, pending, active), mid, std::max<uint64_t>(active, reach)};
}

// The pending entry a group resolves next: the only one, or, once qubits are active, the one
// pick_pending takes by kind. Kinds do not depend on the outcomes drawn, and the dry run picks
// the same way, so every group's active qubits follow the dry run's.
std::size_t next_pending(const NearClifford& state, std::span<const Pending> pending, std::vector<uint64_t>& qubits) {
    if (state.active.empty() || pending.size() < 2) return 0;
    qubits.clear();
    for (const Pending& p : pending) qubits.push_back(p.qubit);
    return pick_pending(state.kinds(qubits));
}

Sampled hand_over(const Context& ctx, Branch& b, RandomGenerator& rng) {
    const uint64_t words = (b.shots + 63) / 64;
    BitRows rows(ctx.num_clbits, std::vector<uint64_t>(words, 0));
    for (std::size_t c = 0; c < ctx.num_clbits; ++c) {
        if (((b.key[c / 64] >> (c % 64)) & 1) == 0) continue;
        std::fill(rows[c].begin(), rows[c].end(), ~uint64_t{0});
        if (b.shots % 64 != 0) rows[c].back() = (uint64_t{1} << (b.shots % 64)) - 1;
    }
    ShotFrames frames = ShotFrames::create(b.state.num_qubits, b.shots);
    const uint64_t seed = rng.next_u64();
    return sample_terminal(std::move(b.state), std::move(b.pending), std::move(frames), std::move(rows), seed, *ctx.room);
}

// Runs a side; `chain` holds the room reserved for it when it starts a chain of its own (none
// when it nests in its parent's).
Sampled branch(const Context& ctx, Branch b, Reserved* chain);

// The sides one sampler loop has handed to the pool.
struct HandedOff {
    parallel::Handoffs* pool = nullptr;
    std::list<Sampled> results;  // one slot per side, filled when it finishes
    std::atomic<std::size_t> unfinished{0};
    std::size_t limit = 0;  // sides waiting at once; each holds a copy of the state
};

// The sampler. Where a split happens, the side with fewer shots is run by a nested call and the
// other continues in this loop, so the native stack holds at most log2(shots) nested calls
// however many measurements split. When the split group held FORK_SHOTS shots or more, the
// nested side is handed to idle workers instead, unless `limit` handed sides are still waiting
// (a long chain of splits then cannot queue a state copy per split) or the copy room cannot
// reserve what that side's own chain may hold. Every side draws from its own generator,
// seeded by its parent in a fixed order, so the draws and counts are the same whichever side
// runs where. The counts of the groups it ends go to `tally`.
void branch_loop(const Context& ctx, Branch b, HandedOff& handed, Reserved* chain, simulator::Tally& tally,
                 uint64_t& peak) {
    RandomGenerator rng = RandomGenerator::from_seed(b.seed);
    auto add = [&](Sampled done) {
        tally.add(std::move(done.counts));
        peak = std::max(peak, done.peak);
    };
    std::vector<uint64_t> qubits;
    // A chain needs fewer copies as its shots split off and its measurements resolve, and smaller
    // vectors as the rotations ahead run out; what it no longer needs goes back to the room for
    // other sides.
    auto keep_needed = [&] {
        if (chain != nullptr) chain->keep(chain_of(ctx, b.shots, b.position, b.pending.size(), b.state.active.size()));
    };

    // Resolves qubit q (a measurement into clbit, or a reset when `reset`). After a split, b holds
    // the side that continues here, with its own generator.
    auto resolve = [&](uint64_t q, uint64_t clbit, bool reset, std::size_t next_position) {
        const Clifford flip = Clifford::x(q);
        const double p1 = b.state.probability_one(q);
        bool outcome;
        uint64_t ones = 0;
        if (p1 == 0.0 || p1 == 1.0) {
            outcome = p1 == 1.0;
        } else {
            ones = count_below(rng, b.shots, p1);
            if (ones != 0 && ones != b.shots) {
                const bool fork = b.shots >= FORK_SHOTS;
                const uint64_t seed0 = rng.next_u64();
                const uint64_t seed1 = rng.next_u64();
                Branch one{b.state, b.pending, next_position, ones, seed1, b.key};
                b.state.collapse(q, false);
                if (!reset && clbit != NO_CLBIT) simulator::set_key_bit(b.key, clbit, false);
                one.state.collapse(q, true);
                if (reset) one.state.tableau.apply_layer(std::span<const Clifford>(&flip, 1));
                else if (clbit != NO_CLBIT) simulator::set_key_bit(one.key, clbit, true);
                b.position = next_position;
                b.shots -= ones;
                b.seed = seed0;
                const bool one_is_smaller = one.shots <= b.shots;
                Branch& smaller = one_is_smaller ? one : b;
                Branch side = std::move(smaller);
                if (!one_is_smaller) b = std::move(one);
                bool apart = fork && handed.unfinished.load(std::memory_order_relaxed) < handed.limit;
                const Chain own_chain =
                    chain_of(ctx, side.shots, side.position, side.pending.size(), side.state.active.size());
                if (apart) apart = ctx.room->take(ctx.room->chain_bytes(own_chain));
                if (apart) {
                    Sampled& slot = handed.results.emplace_back();
                    auto held = std::make_shared<Branch>(std::move(side));
                    handed.unfinished.fetch_add(1, std::memory_order_relaxed);
                    handed.pool->offer([&ctx, &slot, &handed, held, own_chain] {
                        Reserved own{*ctx.room, own_chain};
                        struct Done {
                            std::atomic<std::size_t>& unfinished;
                            ~Done() { unfinished.fetch_sub(1, std::memory_order_relaxed); }
                        } done{handed.unfinished};
                        slot = branch(ctx, std::move(*held), &own);
                    });
                } else {
                    add(branch(ctx, std::move(side), nullptr));
                }
                rng = RandomGenerator::from_seed(b.seed);
                keep_needed();
                return;
            }
            outcome = ones == b.shots;
        }
        b.state.collapse(q, outcome);
        if (reset) {
            if (outcome) b.state.tableau.apply_layer(std::span<const Clifford>(&flip, 1));
        } else if (clbit != NO_CLBIT) {
            simulator::set_key_bit(b.key, clbit, outcome);
        }
        b.position = next_position;
    };

    for (;;) {
        if (!b.pending.empty()) {
            if (b.position >= ctx.barriers_from) {
                keep_needed();
                add(hand_over(ctx, b, rng));
                return;
            }
            const std::size_t index = next_pending(b.state, b.pending, qubits);
            const Pending chosen = b.pending[index];
            b.pending[index] = b.pending.back();
            b.pending.pop_back();
            resolve(chosen.qubit, chosen.clbit, false, b.position);
            continue;
        }
        if (b.position >= ctx.instructions.size()) {
            add(Sampled{simulator::one_outcome(b.key, ctx.num_clbits, b.shots), b.state.peak});
            return;
        }
        const Instruction& inst = ctx.instructions[b.position];
        if (std::holds_alternative<Instruction::Gate>(inst.step)) {
            b.state.apply_steps(ctx.steps[b.position]);
            ++b.position;
        } else if (const auto* r = std::get_if<Instruction::Reset>(&inst.step)) {
            resolve(r->qubit, NO_CLBIT, true, b.position + 1);
        } else if (std::holds_alternative<Instruction::Measure>(inst.step)) {
            read_batch(ctx, b);
        } else {
            ++b.position;  // barrier
        }
    }
}

Sampled branch(const Context& ctx, Branch b, Reserved* chain) {
    // The sides handed to the pool are waited for here; the scope's isolation keeps this thread
    // from picking up unrelated work while it waits, so nesting on its stack only ever goes to
    // smaller sides.
    HandedOff handed;
    handed.limit = 2 * parallel::current_num_threads();
    simulator::Tally tally(ctx.num_clbits);
    uint64_t peak = 0;
    parallel::with_handoffs([&](parallel::Handoffs& pool) {
        handed.pool = &pool;
        branch_loop(ctx, std::move(b), handed, chain, tally, peak);
        // The side's own copies are gone; the sides it handed off hold rooms of their own.
        if (chain != nullptr) chain->keep(0);
        return true;
    });
    for (Sampled& part : handed.results) {
        tally.add(std::move(part.counts));
        peak = std::max(peak, part.peak);
    }
    return Sampled{tally.total(), peak};
}

// The steps of every gate instruction (empty for the others), or none when a gate does not
// decompose. The lists are counted in `counted` as they are made, one gate's list at most ahead.
std::optional<StepLists> decompose_all(const circuit::Circuit& circuit, ledger::Reserved& counted) {
    uint64_t bytes = 16 + circuit.instructions.size() * sizeof(std::vector<Step>);
    counted.grow_to(bytes);
    StepLists steps(circuit.instructions.size());
    for (std::size_t i = 0; i < circuit.instructions.size(); ++i)
        if (const auto* g = std::get_if<Instruction::Gate>(&circuit.instructions[i].step)) {
            std::optional<std::vector<Step>> s = decompose(g->gate, g->qubits);
            if (!s) return std::nullopt;
            bytes += ledger::block_bytes(s->capacity() * sizeof(Step));
            counted.grow_to(bytes);
            steps[i] = std::move(*s);
        }
    return steps;
}

// The most the per-shot records of `shots` shots sampled together hold at once: the Pauli frames
// (an x and a z row per qubit) and the bit rows (one per classical bit), twice over while a split
// holds its parent's records and both parts'; or once, beside the outcome key of each shot of the
// groups that end, which the terminal sampler sorts to count their outcomes; and the five rows of
// masks a split works with. The counts themselves are ledger vectors, counted as they are made.
double records_bytes(uint64_t shots, uint64_t qubits, uint64_t clbits) {
    const double words = static_cast<double>(shots / 64 + (shots % 64 != 0));
    const double q = static_cast<double>(qubits), c = static_cast<double>(clbits);
    const double frames_and_rows = 8.0 * words * (2.0 * q + c);
    const double key = clbits <= simulator::MAX_KEY_CLBITS ? 16.0 : 8.0 * std::ceil(c / 64.0);
    const double keys = static_cast<double>(shots) * key;
    const double masks = 5.0 * 8.0 * words;
    return frames_and_rows + std::max(frames_and_rows, keys) + masks;
}

// The most the counts of `shots` shots sampled together hold at once: an entry (a key and its
// shots) per shot in the counts of the groups that have ended, as many again while two of them
// merge into a third, and for keys of more than 128 classical bits the order a group's keys are
// sorted in. Every group that ends holds one shot at least, so there are no more arrays than
// shots; each is counted as its block: a quarter more for the rounding of a mapped one, and 32
// bytes more for a small one's header and granules.
double counts_bytes(uint64_t shots, uint64_t clbits) {
    auto block = [](double bytes) { return 1.25 * bytes + 32.0; };
    const double entry = 8.0 * static_cast<double>(simulator::key_words(clbits) + 1);
    const double order = clbits > simulator::MAX_KEY_CLBITS ? block(8.0) : 0.0;
    return static_cast<double>(shots) * (2.0 * (block(entry) + 32.0) + order);
}

// The fixed reckoning by which shots are batched: frames and bit rows twice over, and 104 bytes
// and two per classical bit for each shot's outcome. It is no measure of memory (records_bytes
// is); it stays as it is so that a seed divides its shots into the same batches, and so draws the
// same counts, whatever the memory and the counting.
double batch_bytes(uint64_t shots, uint64_t qubits, uint64_t clbits) {
    const double words = static_cast<double>(shots / 64 + (shots % 64 != 0));
    const double q = static_cast<double>(qubits), c = static_cast<double>(clbits);
    return 2.0 * 8.0 * words * (2.0 * q + c) + static_cast<double>(shots) * (104.0 + 2.0 * c);
}

// Shots per batch: all of them when their reckoning fits in `budget`, else as many whole words of
// 64 shots as fit; 0 when not even 64 shots fit.
uint64_t batch_shots(uint64_t shots, uint64_t qubits, uint64_t clbits, double budget) {
    if (batch_bytes(shots, qubits, clbits) <= budget) return shots;
    const double words = std::floor(budget / batch_bytes(64, qubits, clbits));
    if (!(words >= 1.0)) return 0;
    return std::min(shots, 64 * static_cast<uint64_t>(std::min(words, 0x1.0p57)));
}

// What the dense vector of the running state may take, with the one it grows from or shrinks to,
// out of the usable share: what is left beside a batch's records, the prefix state kept for the
// batches after it and the rest of the chain of copies. A run and the automatic rule both size
// the vector at the peak by this.
double dense_allowance(double usable, double records, double kept, double beside_running) {
    return usable - (records + kept + beside_running);
}

// The most active qubits that the states of a run reach, by a dry run that follows one group:
// gates and resets in order, and each batch of measurements before the end in the order the
// groups resolve it, with outcomes from a fixed generator. Outcomes change only signs, never
// which qubits are active, so every group has as many active qubits as the dry run at each step.
// The batch at the end only shrinks the dense part and is left out. The tableau of
// `num_qubits` qubits must fit `memory_bytes`.
uint64_t dry_peak(std::span<const Instruction> instructions, const StepLists& steps,
                  uint64_t num_qubits, double memory_bytes) {
    // The dry run's state has a tableau of its own, counted before it is made.
    const ledger::Reserved tableau_memory(
        ledger_bytes(static_cast<double>(*stabilizer::tableau::memory_bytes(num_qubits))));
    NearClifford state = NearClifford::create(num_qubits, memory_bytes);
    state.dry_run = true;
    RandomGenerator rng;
    rng.state = (static_cast<unsigned __int128>(0x85ad5b8977eaa32bULL) << 64) | 0x44921103aebf30c2ULL;
    rng.increment = (static_cast<unsigned __int128>(0xfe7d8ad772ea9bf2ULL) << 64) | 0x67e71733e3a3d0d1ULL;
    auto outcome = [&](uint64_t q) {
        const double p1 = state.probability_one(q);
        if (p1 == 0.0 || p1 == 1.0) return p1 == 1.0;
        const uint64_t draw = rng.next_u64();
        if (p1 == 0.5) return ((draw >> 31) & 1) != 0;
        return static_cast<double>(draw >> 11) * 0x1.0p-53 < p1;
    };
    const std::size_t barriers_from = trailing_barriers_start(instructions);
    std::vector<Pending> pending;
    std::vector<uint64_t> qubits;
    for (std::size_t i = 0; i < instructions.size();) {
        const Instruction& inst = instructions[i];
        if (std::holds_alternative<Instruction::Gate>(inst.step)) {
            state.apply_steps(steps[i]);
            ++i;
        } else if (std::holds_alternative<Instruction::Measure>(inst.step)) {
            const std::size_t end = batch_end(instructions, i);
            if (end >= barriers_from) break;
            for (pending.clear(); i < end; ++i) {
                const auto& m = std::get<Instruction::Measure>(instructions[i].step);
                pending.push_back({m.qubit, m.clbit});
            }
            while (!pending.empty()) {
                const std::size_t index = next_pending(state, pending, qubits);
                const uint64_t q = pending[index].qubit;
                pending[index] = pending.back();
                pending.pop_back();
                state.collapse(q, outcome(q));
            }
        } else if (const auto* r = std::get_if<Instruction::Reset>(&inst.step)) {
            const bool one = outcome(r->qubit);
            state.collapse(r->qubit, one);
            const Clifford flip = Clifford::x(r->qubit);
            if (one) state.tableau.apply_layer(std::span<const Clifford>(&flip, 1));
            ++i;
        } else {
            ++i;
        }
    }
    return state.peak;
}

// What a run counts for as long as it lasts: the records of a batch, from the C library, and the
// prefix state kept for the batches after the first. Given back as CopyRoom::give gives back a
// chain's room: the share that may be the C library's stays held, loose; the rest stood for the
// kept state's dense vector, mapped on its own and unmapped with the state, or was never made,
// and leaves the count at once. The kept state is gone before this is released (or destroyed).
struct RunMemory {
    ledger::Reserved counted;
    uint64_t library = 0;  // the most of `counted` that stands for memory from the C library

    ~RunMemory() { release(); }
    void release() noexcept {
        counted.uncount_to(library);
        counted.shrink_to(0);
    }
};

// What a copy of the state holds beside its dense vector: its tableau, and on its branch the
// outcome bits so far and the measurements of one batch.
double copy_bytes(double tableau_bytes, uint64_t clbits, const Context& ctx) {
    return tableau_bytes + 8.0 * static_cast<double>(simulator::key_words(clbits)) +
           static_cast<double>(sizeof(Pending) * ctx.widest_batch);
}

// The prefix state kept for the batches after the first, when the shots run in batches.
double kept_prefix_bytes(bool batched, double tableau_bytes, uint64_t peak) {
    return batched ? tableau_bytes + dense::bytes_for(peak) : 0.0;
}

simulator::RunError out_of_memory(uint64_t qubits, uint64_t clbits, uint64_t shots) {
    return simulator::RunError::message("the `near_clifford` method ran out of memory for " + std::to_string(qubits) +
                                        " qubits, " + std::to_string(clbits) + " classical bits and " +
                                        std::to_string(shots) + " shots");
}

}  // namespace

// The generator's step is written out here so that the loop, the hot spot of a wide branch,
// compiles without a call per draw.
uint64_t count_below(RandomGenerator& rng, uint64_t count, double p1) {
    constexpr unsigned __int128 multiplier =
        (static_cast<unsigned __int128>(0x2360ED051FC65DA4ULL) << 64) | 0x4385DF649FCCF645ULL;
    unsigned __int128 state = rng.state;
    const unsigned __int128 increment = rng.increment;
    uint64_t ones = 0;
    for (uint64_t i = 0; i < count; ++i) {
        state = state * multiplier + increment;
        const uint64_t x = static_cast<uint64_t>(state >> 64) ^ static_cast<uint64_t>(state);
        const unsigned rot = static_cast<unsigned>(state >> 122);
        const uint64_t out = (x >> rot) | (x << ((64 - rot) & 63));
        ones += static_cast<double>(out >> 11) * 0x1.0p-53 < p1;
    }
    rng.state = state;
    return ones;
}

bool one_shot_fits(uint64_t qubits, uint64_t clbits, uint64_t peak, double memory_bytes) {
    const std::optional<uint64_t> tableau = stabilizer::tableau::memory_bytes(qubits);
    const double records = records_bytes(1, qubits, clbits);
    if (!tableau || records > SHOT_RECORD_BYTES) return false;
    CopyRoom room;
    room.tableau_bytes = static_cast<double>(*tableau);
    const double allowance = dense_allowance(system_info::USABLE_SHARE * memory_bytes, records, 0.0,
                                             room.beside_running(Chain{1, 0, peak}));
    return dense::growth_bytes(peak) <= allowance;
}

struct Prepared {
    ledger::Reserved counted;        // the step lists' bytes
    std::optional<StepLists> steps;  // none when a gate does not decompose, or they did not fit
    // The run's context made from them (the steps in it), when its plan was worked out.
    std::optional<Context> context;
    std::optional<uint64_t> peak;    // the dry run's, when it was needed
    double least_memory = 0.0;
};

// The run, from the decomposition `prepared` holds when it is given.
std::variant<simulator::RunResult, simulator::RunError> run(const circuit::Circuit& circuit, uint64_t shots,
                                                           std::optional<uint64_t> seed, double memory_bytes,
                                                           double shot_bytes, Prepared* prepared);

std::variant<simulator::RunResult, simulator::RunError> run(const circuit::Circuit& circuit, uint64_t shots,
                                                           std::optional<uint64_t> seed) {
    // The run plans with what the ledger leaves it, so that it sees what runs in other threads
    // hold.
    const ledger::Scope counted;
    return run(circuit, shots, seed, ledger::budget_left());
}

std::variant<simulator::RunResult, simulator::RunError> run(const circuit::Circuit& circuit, uint64_t shots,
                                                           std::optional<uint64_t> seed, double memory_bytes) {
    return run(circuit, shots, seed, memory_bytes, SHOT_RECORD_BYTES);
}

std::variant<simulator::RunResult, simulator::RunError> run(const circuit::Circuit& circuit, uint64_t shots,
                                                           std::optional<uint64_t> seed, double memory_bytes,
                                                           double shot_bytes) {
    return run(circuit, shots, seed, memory_bytes, shot_bytes, nullptr);
}

std::variant<simulator::RunResult, simulator::RunError> run(const circuit::Circuit& circuit, uint64_t shots,
                                                           std::optional<uint64_t> seed, Prepared& prepared) {
    const ledger::Scope counted;
    return run(circuit, shots, seed, ledger::budget_left(), SHOT_RECORD_BYTES, &prepared);
}

std::variant<simulator::RunResult, simulator::RunError> run(const circuit::Circuit& circuit, uint64_t shots,
                                                           std::optional<uint64_t> seed, double memory_bytes,
                                                           double shot_bytes, Prepared* prepared) {
    // Everything the run holds is counted from here on, under the limit of the live runs: what
    // its plan sets aside (records, the kept prefix state, the chains of copies) as reservations
    // while that memory lives, and its counts as ledger vectors.
    const ledger::Scope counted;
    try {
        RandomGenerator rng = seed ? RandomGenerator::from_seed(*seed) : RandomGenerator::from_thread_generator();
        ledger::Reserved step_memory;
        std::optional<StepLists> steps;
        std::optional<Context> known_context;
        std::optional<uint64_t> known_peak;
        if (prepared && (prepared->context || prepared->steps)) {
            step_memory = std::move(prepared->counted);
            steps = std::move(prepared->steps);
            known_context = std::move(prepared->context);
            known_peak = prepared->peak;
        } else {
            steps = decompose_all(circuit, step_memory);
        }
        if (!steps && !known_context)
            return simulator::RunError::message("the circuit has gates the near-Clifford backend does not support");
        // A rotation by a non-finite angle would turn the dense part into NaN, and every draw against
        // a NaN probability reads as outcome 0.
        if (const std::optional<std::size_t> i = circuit::first_non_finite_gate(circuit)) {
            const auto& g = std::get<Instruction::Gate>(circuit.instructions[*i].step);
            return simulator::RunError::message("the `near_clifford` method needs finite gates: instruction " +
                                                std::to_string(*i) + " (" + circuit::kind_name(g.gate.kind) +
                                                ") has an angle or a matrix entry that is not finite");
        }
        const uint64_t n = circuit.num_qubits, clbits = circuit.num_clbits;
        // Without a measurement every shot gives the all-zero outcome, whatever its resets draw,
        // and reaches the same peak: one shot runs, planned as a run of one shot, and stands for
        // all of them.
        const bool measured = circuit::has_measurement(circuit);
        const uint64_t simulated = measured ? shots : std::min<uint64_t>(shots, 1);
        const std::string available = " bytes of memory available";
        if (!stabilizer::tableau::fits(n, memory_bytes))
            return simulator::RunError::message("the `near_clifford` method cannot fit the tableau of " +
                                                std::to_string(n) + " qubits in the " +
                                                std::to_string(static_cast<uint64_t>(memory_bytes)) + available);
        // Frames and bit rows for every shot at once could outgrow any memory; the shots run in
        // batches whose records fit instead.
        const uint64_t per_batch = batch_shots(simulated, n, clbits, shot_bytes);
        if (simulated > 0 && per_batch == 0)
            return simulator::RunError::message(
                "the `near_clifford` method cannot fit the records of 64 shots on " + std::to_string(n) +
                " qubits and " + std::to_string(clbits) + " classical bits in the " +
                std::to_string(static_cast<uint64_t>(shot_bytes)) + " bytes it allows a batch of shots");
        // The batch's size is fixed by the record budget alone, so the memory can only refuse it.
        const double tableau_bytes = static_cast<double>(*stabilizer::tableau::memory_bytes(n));
        if (simulated > 0 &&
            tableau_bytes + records_bytes(per_batch, n, clbits) > system_info::USABLE_SHARE * memory_bytes)
            return simulator::RunError::message(
                "the `near_clifford` method cannot fit the records of " + std::to_string(per_batch) + " shots on " +
                std::to_string(n) + " qubits and " + std::to_string(clbits) +
                " classical bits beside its tableau in the " + std::to_string(static_cast<uint64_t>(memory_bytes)) +
                available);
        const std::span<const Instruction> instructions(circuit.instructions);
        CopyRoom room;
        Context ctx = known_context ? std::move(*known_context)
                                    : make_context(instructions, std::move(*steps), clbits, room);
        ctx.room = &room;
        room.tableau_bytes = copy_bytes(tableau_bytes, clbits, ctx);
        const double usable = system_info::USABLE_SHARE * memory_bytes;
        // The root's chain of copies, and the prefix state kept for the batches after the first,
        // must fit whatever else runs; every copy beyond them waits for room.
        const bool batched = per_batch < simulated;
        const Chain longest = chain_of(ctx, per_batch, 0, 0, 0);
        const uint64_t root_copies = longest.copies + (batched ? 1 : 0);
        if (simulated > 0 && root_copies > 1 &&
            static_cast<double>(root_copies) * room.tableau_bytes + records_bytes(per_batch, n, clbits) > usable)
            return simulator::RunError::message(
                "the `near_clifford` method cannot fit the " + std::to_string(root_copies) +
                " copies of the tableau of " + std::to_string(n) + " qubits that splitting " +
                std::to_string(per_batch) + " shots may hold at once beside their records in the " +
                std::to_string(static_cast<uint64_t>(memory_bytes)) + available);
        // The dense vectors are sized for the most active qubits a state can reach. Each rotation
        // makes at most one qubit active, which bounds that without a dry run; only when the
        // bound does not fit does the dry run tell the peak itself, before anything is touched.
        // The bound must leave room for the counts as well: a chain sized by it that took their
        // room would lose a run that the dry run's smaller chain, in less memory, lets finish.
        room.for_counts = simulated > 0 ? counts_bytes(per_batch, clbits) : 0.0;
        ctx.peak = std::min<uint64_t>(n, ctx.rotations_from[0]);
        auto allowance = [&] {
            if (simulated == 0) return dense_allowance(usable, 0.0, 0.0, tableau_bytes);
            const double kept = kept_prefix_bytes(batched, tableau_bytes, ctx.peak);
            return dense_allowance(usable, records_bytes(per_batch, n, clbits), kept,
                                   room.beside_running(chain_of(ctx, per_batch, 0, 0, 0)));
        };
        if (simulated > 0 && !(dense::growth_bytes(ctx.peak) + room.for_counts <= allowance())) {
            ctx.peak = known_peak ? *known_peak : dry_peak(instructions, ctx.steps, n, memory_bytes);
            if (!one_shot_fits(n, clbits, ctx.peak, memory_bytes)) {
                uint64_t k = 0;
                while (one_shot_fits(n, clbits, k, memory_bytes)) ++k;
                return simulator::RunError::message(DenseTooLarge(k, memory_bytes).message);
            }
            if (!(dense::growth_bytes(ctx.peak) <= allowance())) {
                const std::string peak = std::to_string(ctx.peak) + " active qubits";
                if (root_copies == 1)
                    return simulator::RunError::message(
                        "the `near_clifford` method cannot fit the records of " + std::to_string(per_batch) +
                        " shots on " + std::to_string(n) + " qubits and " + std::to_string(clbits) +
                        " classical bits beside its tableau and the dense vector of " + peak + " in the " +
                        std::to_string(static_cast<uint64_t>(memory_bytes)) + available);
                return simulator::RunError::message(
                    "the `near_clifford` method cannot fit the " + std::to_string(root_copies) + " copies of the state of " +
                    std::to_string(n) + " qubits, with dense vectors of up to " + peak + ", that splitting " +
                    std::to_string(per_batch) + " shots may hold at once beside their records in the " +
                    std::to_string(static_cast<uint64_t>(memory_bytes)) + available);
            }
        }
        const double gate_start = simulator::monotonic_seconds();
        std::size_t first_measurement = instructions.size();
        for (std::size_t i = 0; i < instructions.size(); ++i)
            if (std::holds_alternative<Instruction::Measure>(instructions[i].step) ||
                std::holds_alternative<Instruction::Reset>(instructions[i].step)) {
                first_measurement = i;
                break;
            }
        // What the plan sets aside is counted before any of it is touched: the records of a batch
        // and the prefix state kept for the batches after the first, for the whole run; the root's
        // chain of copies, which gives back what it no longer needs as it moves on, from the
        // prefix state on; and what the room leaves, as sides that run apart take it. The room is
        // what the ledger leaves as well, as the step lists and tables above took some of the
        // budget read. Sides that run apart leave in it what the counts may need; the root's chain,
        // which cannot wait, may take all of it, and then no side runs apart.
        const double records = simulated > 0 ? records_bytes(per_batch, n, clbits) : 0.0;
        const double kept = kept_prefix_bytes(batched, tableau_bytes, ctx.peak);
        // The records and the kept tableau are the C library's; of the kept vector, when vectors
        // at the peak are mapped on their own, less than the first mapped size can be: the vector
        // itself when it stayed smaller, else the smaller ones it grew through.
        const double library = library_share(records + kept, records + (batched ? tableau_bytes : 0.0),
                                             batched ? 1 : 0, ctx.peak);
        RunMemory fixed{ledger::Reserved(ledger_bytes(records + kept)), ledger_bytes(library)};
        // What the plan and the ledger both leave beside the root's chain of `held` bytes.
        auto room_beside = [&](double held) {
            const std::optional<uint64_t> left = ledger::room_left();
            const double planned = usable - records - kept - held;
            return left ? std::min(planned, static_cast<double>(*left)) : planned;
        };
        room.bytes.store(room_beside(0.0), std::memory_order_relaxed);
        Reserved root{room, 0.0};
        const bool rooted = simulated > 0 ? root.grow_to(chain_of(ctx, per_batch, 0, 0, 0))
                                      : root.grow_to(tableau_bytes + std::min(dense::growth_bytes(ctx.peak),
                                                                              std::max(allowance(), 0.0)));
        if (!rooted) return out_of_memory(n, clbits, shots);
        // Every state's vector may take what the plan leaves the running one; within the peak
        // it always can, so that check only guards the plan.
        NearClifford state = NearClifford::create(circuit.num_qubits, allowance());
        for (std::size_t i = 0; i < first_measurement; ++i)
            if (const auto* g = std::get_if<Instruction::Gate>(&instructions[i].step))
                if (std::optional<std::string> failure = state.apply(g->gate, g->qubits))
                    return simulator::RunError::message(*failure);
        uint64_t gates = 0;
        for (const Instruction& inst : instructions) gates += std::holds_alternative<Instruction::Gate>(inst.step);
        simulator::RunResult result;
        result.stats.gate_seconds = simulator::monotonic_seconds() - gate_start;
        const double measure_start = simulator::monotonic_seconds();
        uint64_t peak = 0;
        simulator::Tally tally(clbits);
        if (simulated > 0) {
            // One batch is the whole run. Each batch samples from the prefix state with its own
            // root seed, drawn in batch order, so the counts do not depend on the pool either.
            for (uint64_t done = 0; done < simulated;) {
                const uint64_t here = std::min(per_batch, simulated - done);
                done += here;
                NearClifford root_state = done == simulated ? std::move(state) : state;
                // The root's chain is reserved first; every side of the batch before has given its
                // room back, so the room is whole again, less what the counts so far hold.
                const Chain held = chain_of(ctx, here, first_measurement, 0, root_state.active.size());
                root.keep(held);
                room.bytes.store(room_beside(root.bytes), std::memory_order_relaxed);
                if (!root.grow_to(held)) return out_of_memory(n, clbits, shots);
                Branch root_branch{std::move(root_state), {}, first_measurement, here, rng.next_u64(),
                                   std::vector<uint64_t>(simulator::key_words(clbits), 0)};
                Sampled sampled = branch(ctx, std::move(root_branch), &root);
                // The records are gone, and after the last batch the kept prefix state too: the
                // counts are merged without them.
                if (done == simulated) fixed.release();
                peak = std::max(peak, sampled.peak);
                tally.add(std::move(sampled.counts));
            }
        }
        result.counts = measured ? tally.total() : simulator::all_zero(clbits, shots);
        result.stats.measure_seconds = simulator::monotonic_seconds() - measure_start;
        result.stats.peak_active_qubits = peak;
        result.stats.gates = gates;
        return result;
    } catch (const DenseTooLarge& e) {
        return simulator::RunError::message(DenseTooLarge(e.active_qubits, memory_bytes).message);
    } catch (const std::bad_alloc&) {
        return out_of_memory(circuit.num_qubits, circuit.num_clbits, shots);
    } catch (const std::length_error&) {  // a buffer longer than any vector can be
        return out_of_memory(circuit.num_qubits, circuit.num_clbits, shots);
    }
}

namespace {

// The least memory budget of a run whose gates decomposed (see `prepare`); sets the dry run's
// peak when it is needed.
double least_memory_of(const circuit::Circuit& circuit, uint64_t shots, double memory_bytes, Prepared& prepared) {
    const uint64_t n = circuit.num_qubits, clbits = circuit.num_clbits;
    const std::optional<uint64_t> tableau = stabilizer::tableau::memory_bytes(n);
    if (!tableau) return INFINITY;
    const double tableau_bytes = static_cast<double>(*tableau);
    const uint64_t simulated = circuit::has_measurement(circuit) ? shots : std::min<uint64_t>(shots, 1);
    const uint64_t per_batch = batch_shots(simulated, n, clbits, SHOT_RECORD_BYTES);
    if (simulated > 0 && per_batch == 0) return 0.0;
    if (simulated == 0) return tableau_bytes / system_info::USABLE_SHARE;
    // The run's checks in turn, each read as the usable share it needs: the records of a batch
    // beside the tableau, the root's copies of the tableau, and its chain with the dense vectors.
    const double records = records_bytes(per_batch, n, clbits);
    const std::span<const Instruction> instructions(circuit.instructions);
    CopyRoom room;
    // The run takes the context, steps and tables, whatever ends this.
    Context& ctx = prepared.context.emplace(make_context(instructions, std::move(*prepared.steps), clbits, room));
    prepared.steps.reset();
    room.tableau_bytes = copy_bytes(tableau_bytes, clbits, ctx);
    const bool batched = per_batch < simulated;
    const Chain longest = chain_of(ctx, per_batch, 0, 0, 0);
    const uint64_t root_copies = longest.copies + (batched ? 1 : 0);
    double fixed = tableau_bytes + records;
    if (root_copies > 1) fixed = std::max(fixed, static_cast<double>(root_copies) * room.tableau_bytes + records);
    // The step lists and the context's tables are counted before the run reads what the ledger
    // leaves it.
    const double beside = static_cast<double>(prepared.counted.bytes()) +
                          static_cast<double>(ledger::array_block_bytes(2 * (instructions.size() + 1), sizeof(uint64_t)));
    auto least_at = [&](double for_counts) {
        const double chain = dense::growth_bytes(ctx.peak) + for_counts + records +
                             kept_prefix_bytes(batched, tableau_bytes, ctx.peak) +
                             room.beside_running(chain_of(ctx, per_batch, 0, 0, 0));
        return std::max(fixed, chain) / system_info::USABLE_SHARE + beside;
    };
    // As the run plans: at the bound on the peak when that fits with the counts' room, and only
    // else at the dry run's peak, the least it plans at.
    ctx.peak = std::min<uint64_t>(n, ctx.rotations_from[0]);
    const double at_bound = least_at(counts_bytes(per_batch, clbits));
    if (at_bound <= memory_bytes) return at_bound;
    ctx.peak = dry_peak(instructions, ctx.steps, n, memory_bytes);
    prepared.peak = ctx.peak;
    return least_at(0.0);
}

}  // namespace

std::shared_ptr<Prepared> prepare(const circuit::Circuit& circuit, uint64_t shots, double memory_bytes) {
    auto prepared = std::make_shared<Prepared>();
    // Counted as the run counts them; what stays (the step lists) is the run's when it starts.
    const ledger::Scope counted;
    try {
        prepared->steps = decompose_all(circuit, prepared->counted);
        // Refused whatever the memory: the run says why.
        if (!prepared->steps) return prepared;
        prepared->least_memory = least_memory_of(circuit, shots, memory_bytes, *prepared);
    } catch (const std::bad_alloc&) {
        // The step lists or tables do not fit beside what is counted: the run, which decomposes
        // again, gets all there is.
        *prepared = Prepared{};
        prepared->least_memory = INFINITY;
    }
    return prepared;
}

double least_memory(const Prepared& prepared) { return prepared.least_memory; }

std::optional<uint64_t> peak_active_qubits(const circuit::Circuit& circuit) {
    return peak_active_qubits(circuit, system_info::memory_budget());
}

std::optional<uint64_t> peak_active_qubits(const circuit::Circuit& circuit, double memory_bytes) {
    // Counted as a run counts them; inside a scope (the automatic rule's) the ledger may refuse
    // them with std::bad_alloc.
    ledger::Reserved counted;
    const std::optional<StepLists> steps = decompose_all(circuit, counted);
    if (!steps || !stabilizer::tableau::fits(circuit.num_qubits, memory_bytes)) return std::nullopt;
    return dry_peak(circuit.instructions, *steps, circuit.num_qubits, memory_bytes);
}

}  // namespace nearclifford
