// The statevector method of a run: the gates sampled once from the final state, or re-run shot by
// shot when measurements or resets come before the last gate (once for all shots when nothing is
// measured); and the final state of a unitary circuit for export.
#pragma once

#include <cstdint>
#include <variant>

#include "base/records.hpp"
#include "circuit.hpp"

namespace state {
template <class Float>
struct StateVector;
}

namespace statevector {

// Simulates `circuit` for `shots` shots in precision Float (float or double), drawing from a
// generator seeded by options.seed (or by the thread's generator without one).
template <class Float>
std::variant<simulator::RunResult, simulator::RunError> run(const circuit::Circuit& circuit,
                                                            uint64_t shots,
                                                            const simulator::Options& options);

// What a run counts before its first gate, its state and the records beside it: the run is
// refused unless the ledger has that much room.
template <class Float>
uint64_t bytes_counted_first(const circuit::Circuit& circuit, uint64_t shots);

// The final double-precision state of a unitary circuit (gates applied in one call of the gate
// driver). A measurement or reset is the internal error "statevector() needs a unitary circuit,
// found {}"; a refused memory mapping is a RunError.
std::variant<state::StateVector<double>, simulator::RunError> final_state(
    const circuit::Circuit& circuit, const simulator::Options& options);

}  // namespace statevector
