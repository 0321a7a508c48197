// The near-Clifford run: one state carries a whole group of shots, and splits in two only at a
// measurement or reset on which the group's draws disagree; measurements at the end of the
// circuit go to terminal sampling with per-shot Pauli frames. Also the dry run the automatic
// rule uses to learn how many qubits the dense part would need.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "base/random.hpp"
#include "base/records.hpp"
#include "circuit.hpp"

namespace nearclifford {

// The bytes the per-shot records (frames, bit rows, result groups) of the shots sampled together
// may take. Shots beyond what fits run in consecutive batches, each sampled from the root with
// its own seed drawn from the run's generator; a run that fits in one batch draws exactly as if
// there were no budget. The figure is fixed, so that a seed gives the same counts on every
// machine: memory only decides whether a batch can run at all. A batch that fills it holds
// hundreds of thousands of shots even on a thousand qubits, and the steps each batch repeats from
// the root are then small next to its per-shot work, so more would not make a run noticeably
// faster.
inline constexpr double SHOT_RECORD_BYTES = 0x1.0p30;

// Runs the circuit; the failure message when a gate does not decompose, or the tableau, the
// dense vector, the records of a batch or the copies of the state that splitting its shots may
// hold at once would not fit in the usable share of the memory budget. The dense vectors count
// at the most active qubits a state reaches (the dry run's peak), with the vector each grows from
// or shrinks to and the copy a split makes of a shared one; all of this is refused before
// anything is touched. Copies beyond the root's chain run only while the budget has room for
// them beside what the counts may need: the memory decides how many sides run at once, and that
// changes neither the counts nor whether they fit. The generator comes
// from `seed`, else from the calling thread's generator.
std::variant<simulator::RunResult, simulator::RunError> run(const circuit::Circuit& circuit, uint64_t shots,
                                                           std::optional<uint64_t> seed);

// The same with the bytes the run may use given, instead of the memory budget.
std::variant<simulator::RunResult, simulator::RunError> run(const circuit::Circuit& circuit, uint64_t shots,
                                                           std::optional<uint64_t> seed, double memory_bytes);

// The same with also the record budget of a batch given, instead of SHOT_RECORD_BYTES.
std::variant<simulator::RunResult, simulator::RunError> run(const circuit::Circuit& circuit, uint64_t shots,
                                                           std::optional<uint64_t> seed, double memory_bytes,
                                                           double shot_bytes);

// The peak number of active qubits of one trajectory with a fixed generator (never a seed), or
// none when some gate does not decompose or the tableau would not fit in the memory budget (or
// in `memory_bytes`). Outcomes change no state's active qubits, so every shot of a run reaches
// the same peak. Its step lists and tableau are counted in the ledger; inside a live scope a
// refusal is std::bad_alloc.
std::optional<uint64_t> peak_active_qubits(const circuit::Circuit& circuit);
std::optional<uint64_t> peak_active_qubits(const circuit::Circuit& circuit, double memory_bytes);

// Whether a run of one shot on `qubits` qubits and `clbits` classical bits whose dense vector
// reaches `peak` active qubits fits in `memory_bytes`: its tableau, the records of the shot and
// the vector at the peak with the one it grows from, in the usable share. A run of one shot is
// refused for its memory exactly when it does not; more shots need room for the copies their
// splits hold besides.
bool one_shot_fits(uint64_t qubits, uint64_t clbits, uint64_t peak, double memory_bytes);

// A run's plan worked out before the run's pool is built: the decomposition of its gates, counted
// in the ledger, and the least memory budget in which the run is not refused before it starts,
// for the pool to leave it. The run takes the decomposition, and the dry run's peak when that was
// needed, and works out neither again.
struct Prepared;

// Prepares a run of `shots` shots whose budget is at most `memory_bytes`. Its least memory is
// that of its records, copies and dense vectors in the usable share, with the step lists beside
// them, the dense vectors sized as the run sizes them: at the bound on the peak that needs no dry
// run when that fits in `memory_bytes` with the counts' room, else at the dry run's peak. It is
// 0 when the run is refused whatever the memory (a gate that does not decompose, a batch that
// never fits), infinite when no budget holds it. Counted in a scope of its own.
std::shared_ptr<Prepared> prepare(const circuit::Circuit& circuit, uint64_t shots, double memory_bytes);
double least_memory(const Prepared& prepared);

// `run` for a prepared circuit, which it takes from `prepared`.
std::variant<simulator::RunResult, simulator::RunError> run(const circuit::Circuit& circuit, uint64_t shots,
                                                           std::optional<uint64_t> seed, Prepared& prepared);

// How many of `count` uniform draws (next_f64) fall below p1; the generator moves on by `count`.
uint64_t count_below(simulator::RandomGenerator& rng, uint64_t count, double p1);

}  // namespace nearclifford
