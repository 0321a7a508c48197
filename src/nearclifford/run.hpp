// The near-Clifford run: one state carries a whole group of shots, and splits in two only at a
// measurement or reset on which the group's draws disagree; measurements at the end of the
// circuit go to terminal sampling with per-shot Pauli frames. Also the dry run the automatic
// rule uses to learn how many qubits the dense part would need.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "base/random.hpp"
#include "base/records.hpp"
#include "circuit.hpp"

namespace nearclifford {

// Runs the circuit; the failure message when a gate does not decompose, or the tableau or the
// dense vector would not fit in memory. The generator comes from `seed`, else from the calling thread's generator.
std::variant<simulator::RunResult, simulator::RunError> run(const circuit::Circuit& circuit, uint64_t shots,
                                                           std::optional<uint64_t> seed);

// The same with the bytes a dense vector may take given, instead of the physical memory.
std::variant<simulator::RunResult, simulator::RunError> run(const circuit::Circuit& circuit, uint64_t shots,
                                                           std::optional<uint64_t> seed, double dense_bytes);

// The same with also the bytes the per-shot records (frames, bit rows, result groups) of the
// shots sampled together may take, instead of shot_budget_bytes(). Shots beyond what fits run
// in consecutive batches, each sampled from the root with its own seed drawn from the run's
// generator; a run that fits in one batch draws exactly as if there were no budget.
std::variant<simulator::RunResult, simulator::RunError> run(const circuit::Circuit& circuit, uint64_t shots,
                                                           std::optional<uint64_t> seed, double dense_bytes,
                                                           double shot_bytes);

// The bytes the per-shot records of one batch may take: an eighth of the physical memory, at
// most 1 GiB.
double shot_budget_bytes();

// The peak number of active qubits of one trajectory with a fixed generator (never a seed), or
// none when some gate does not decompose or the tableau would not fit in memory.
std::optional<uint64_t> peak_active_qubits(const circuit::Circuit& circuit);

// How many of `count` uniform draws (next_f64) fall below p1; the generator moves on by `count`.
uint64_t count_below(simulator::RandomGenerator& rng, uint64_t count, double p1);

}  // namespace nearclifford
