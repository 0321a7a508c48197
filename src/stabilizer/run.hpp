// The stabilizer method: one reference trajectory on the inverse tableau, then every shot at
// once as Pauli frames (the X and Z difference of each shot from the reference, 64 shots to a
// word), and the measured bits counted into outcome strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/random.hpp"
#include "base/records.hpp"
#include "circuit.hpp"
#include "ledger.hpp"
#include "stabilizer/clifford.hpp"

namespace stabilizer {

// One recorded step of the reference trajectory, in program order. Barriers leave none.
struct Step {
    enum class Kind : uint8_t { Clifford, Measure, Reset };

    Kind kind = Kind::Clifford;
    Clifford gate;         // Clifford steps
    bool outcome = false;  // Measure: the reference outcome
    uint64_t qubit = 0;    // Measure and Reset
    uint64_t clbit = 0;    // Measure
};

// The frames of one chunk of consecutive 64-shot words. `x` and `z` are qubit-major: row q
// holds `words` words, bit j of word k belonging to shot 64 * (first word + k) + j.
struct Frames {
    ledger::Vector<uint64_t> x;
    ledger::Vector<uint64_t> z;
    ledger::Vector<simulator::RandomGenerator> rngs;  // one per word, in word order
    uint64_t words = 0;                            // 1 to 32

    // matrix row dst ^= matrix row src (dst != src).
    static void xor_row(uint64_t* matrix, uint64_t words, uint64_t dst, uint64_t src);
};

// Runs the circuit once on the tableau and records its steps, or returns the message of the
// first gate that does not lower ("{gate} is not a Clifford gate").
std::variant<ledger::Vector<Step>, std::string> reference_trajectory(const circuit::Circuit& circuit,
                                                                     simulator::RandomGenerator& generator);

// Simulates the circuit for `shots` shots. The run generator comes from `seed`, or from the
// running thread's generator without one. The result leaves `stats.backend` for the driver;
// the failure is a message: a gate that is not Clifford, or memory that cannot be had. Every
// array that grows with the circuit or the shots is counted in the ledger, inside a scope the
// run opens, before it is touched: the tableau as a reservation while it lives, the rest as
// ledger vectors.
std::variant<simulator::RunResult, std::string> run(const circuit::Circuit& circuit, uint64_t shots,
                                                    std::optional<uint64_t> seed);

// `run` with the shots handled in groups of at most `group_words` 64-shot words (fewer when the
// record of a group would pass 64 MiB); the counts are the same for every group size.
std::variant<simulator::RunResult, std::string> run_in_groups(const circuit::Circuit& circuit, uint64_t shots,
                                                              std::optional<uint64_t> seed, uint64_t group_words);

}  // namespace stabilizer
