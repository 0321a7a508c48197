// Terminal sampling: a batch of measurements at the end of the circuit, sampled for every shot
// of a branch at once. Each shot carries a Pauli frame on the virtual qubits saying how its state
// differs from the shared one, bit-sliced 64 shots to a word: a determined measurement is read
// off the state and corrected by each frame, a measurement random through a dormant qubit
// collapses the state once and puts the shot's random bit into its frame, and a measurement the
// dense part decides splits the shots between two collapsed copies of the state.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/counts.hpp"
#include "nearclifford/state.hpp"

namespace nearclifford {

// A measurement read from the circuit but not resolved yet. `clbit` is NO_CLBIT when a later
// measurement of the same batch writes the same classical bit: that one's outcome is kept.
struct Pending {
    uint64_t qubit;
    uint64_t clbit;
};
inline constexpr uint64_t NO_CLBIT = std::numeric_limits<uint64_t>::max();

// What a group of shots ended with: the counts of their outcomes, and the most active qubits
// the states that produced them reached.
struct Sampled {
    simulator::Counts counts;
    uint64_t peak = 0;
};

// The Pauli frames of `shots` shots on n qubits: row q of `x` (words q*words .. q*words+words-1)
// holds, bit t of word t/64, whether shot t's frame has an X part on q; `z` likewise. Bits of
// shots at or above `shots` are always 0.
struct ShotFrames {
    std::vector<uint64_t> x;
    std::vector<uint64_t> z;
    uint64_t shots = 0;
    uint64_t words = 0;  // ceil(shots / 64)

    static ShotFrames create(uint64_t num_qubits, uint64_t shots);
    // The frames of the shots whose bit is set in `mask` (words words), in shot order.
    ShotFrames select(std::span<const uint64_t> mask, uint64_t num_qubits) const;
};

// One row of words per classical bit, bit t of a row being shot t's bit.
using BitRows = std::vector<std::vector<uint64_t>>;

// The rows of the shots whose bit is set in `mask`, in shot order.
BitRows select_rows(uint64_t shots, const BitRows& rows, std::span<const uint64_t> mask);

// Conjugates every frame by the Cliffords the state logged since the last call, and empties the
// log (phases dropped).
void sync_frames(NearClifford& state, ShotFrames& frames);

// The states a depth-first chain of splits may hold at once: a split needs both sides alive, and
// the side with fewer shots runs nested while the other waits for it, so a chain of nested sides
// holds at most 1 + log2(shots) states.
struct Chain {
    uint64_t copies = 1;      // states alive at once, the running one included
    uint64_t mid_copies = 0;  // how many of the waiting ones splits before the end can leave
    uint64_t largest = 0;     // the most active qubits any of them can reach
};

// Planned bytes as the ledger counts them: rounded up, so that a reservation that grows and
// shrinks in steps gives back exactly what it took.
uint64_t ledger_bytes(double bytes);

// The most of `bytes` that stands for memory from the C library, when they hold `vectors` dense
// vectors of at most `largest` active qubits and, beside them, `beside_vectors` bytes of memory
// from the C library (tableaux, records): all of them while such vectors are too small to be
// mapped on their own; else what is beside the vectors, and for each vector the smaller ones it
// grew through on its way to a mapped one, which sum to less than the first mapped one.
double library_share(double bytes, double beside_vectors, uint64_t vectors, uint64_t largest);

// The memory a run plans for the chains of copies of the state. A side runs apart from its
// parent's chain (on idle workers) only when it can reserve here everything its own chain may
// hold, and gives the reservation back once it has finished; else it nests. What is reserved
// here is counted in the process's ledger too, so that runs in other threads see it.
struct CopyRoom {
    std::atomic<double> bytes{0};  // the run's plan leaves this much unreserved
    double tableau_bytes = 0;      // one copy's tableau (stabilizer::tableau::memory_bytes) and
                                   // the outcome bits and pending measurements its branch carries
    // What a side that runs apart must leave of `bytes`: the counts that the groups make as they
    // end are ledger vectors, made beside the reservations, and must find their room whichever
    // sides hold some at that moment.
    double for_counts = 0;

    // Grows a reservation of `from` bytes to `to` if the plan, less `leave`, and the ledger both
    // have the difference left; false, with nothing taken, when one of them has not.
    bool grow(double from, double to, double leave = 0.0);
    // A side's own chain, which nests in its parent's instead when it does not fit.
    bool take(double need) { return grow(0.0, need, for_counts); }
    // Shrinks a reservation of `from` bytes to `to`. Of what it gives back, `library` bytes (at
    // most) stand for memory from the C library, which keeps it (see ledger::give_back); the rest
    // stood for vectors mapped on their own, unmapped when freed, or was never made.
    void give(double from, double to, double library);
    // The most of chain_bytes(chain) that stands for memory from the C library: the tableaux and
    // branches, and the dense vectors too small to be mapped on their own, with those that a
    // state grows through on its way to mapped ones.
    double library_bytes(const Chain& chain) const;
    // What `chain` holds beside the running state's dense vector: a tableau per state, and dense
    // vectors of at most `largest` active qubits: one per state a split before the end left
    // waiting (a side may grow its own vector again once it writes), and one more when splits at
    // the end can happen. There only dense measurements split, each leaving both sides one active
    // qubit fewer, so the vectors of the sides waiting there and the one a split shares with its
    // new side sum to at most one vector of the largest size.
    double beside_running(const Chain& chain) const;
    // All that `chain` holds at once: the above, and the running state's vector at `largest`
    // with the one it grows from or shrinks to.
    double chain_bytes(const Chain& chain) const;
};

// The room one chain holds, given back when it goes out of scope.
struct Reserved {
    CopyRoom& room;
    double bytes;    // reserved and not given back yet
    double library;  // the most of them that stand for memory from the C library

    // `bytes` reserved already, all of which may be the C library's.
    Reserved(CopyRoom& r, double b) : room(r), bytes(b), library(b) {}
    // The bytes of `chain`, reserved already.
    Reserved(CopyRoom& r, const Chain& chain)
        : room(r), bytes(r.chain_bytes(chain)), library(std::min(bytes, r.library_bytes(chain))) {}
    Reserved(const Reserved&) = delete;
    Reserved& operator=(const Reserved&) = delete;
    // Gives back what the chain holds beyond `needed`: a chain may need less as it moves on.
    void keep(double needed) { keep(needed, library); }
    void keep(const Chain& chain) { keep(room.chain_bytes(chain), room.library_bytes(chain)); }
    // Reserves up to `needed` in all; false, with nothing more reserved, when it is not left.
    bool grow_to(double needed) { return grow_to(needed, needed); }
    bool grow_to(const Chain& chain) { return grow_to(room.chain_bytes(chain), room.library_bytes(chain)); }
    ~Reserved() { room.give(bytes, 0.0, library); }

private:
    // The C library's share of what is given back is what its share of the chain loses; where the
    // share grows instead (vectors too small to be mapped), bytes counted already change hands.
    void keep(double needed, double library_needed) {
        if (needed >= bytes) return;
        const double library_kept = std::min(needed, library_needed);
        room.give(bytes, needed, std::max(library - library_kept, 0.0));
        bytes = needed;
        library = library_kept;
    }
    bool grow_to(double needed, double library_needed) {
        if (needed <= bytes || !room.grow(bytes, needed)) return needed <= bytes;
        bytes = needed;
        library = std::min(needed, std::max(library, library_needed));
        return true;
    }
};

// Resolves every pending measurement for every shot and counts the outcomes. A split of the shots
// runs its two sides at once only when `room` can reserve what the chain of one of them may hold.
Sampled sample_terminal(NearClifford state, std::vector<Pending> pending, ShotFrames frames, BitRows rows,
                        uint64_t seed, CopyRoom& room);

// The pending entry to resolve next: the first that the dense part decides, else the first
// determined one, else the first. `kinds` are the kinds of the entries, in list order.
std::size_t pick_pending(std::span<const unsigned> kinds);

}  // namespace nearclifford
