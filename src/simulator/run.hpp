// The run driver: backend dispatch, the automatic rule, and the state export.
#pragma once

#include <cstdint>
#include <variant>

#include "circuit.hpp"
#include "simulator/records.hpp"

namespace state {
template <class Float>
struct StateVector;
}

namespace simulator {

// Simulates `circuit` for `shots` shots with the settings; Float (float or double) is the
// statevector precision. Failures a user can cause come back as RunError; broken invariants
// and unserved requests throw error::InternalError.
template <class Float>
std::variant<RunResult, RunError> run(const circuit::Circuit& circuit, uint64_t shots,
                                      const Options& options);

// The method the automatic rule picks for this circuit in this precision.
Backend choose_backend(const circuit::Circuit& circuit, bool double_precision);

// The final double-precision state of a unitary circuit (gates applied in one call of the gate
// driver). A measurement or reset is the internal error "statevector() needs a unitary circuit,
// found {}"; a refused memory mapping is a RunError.
std::variant<state::StateVector<double>, RunError> statevector(const circuit::Circuit& circuit,
                                                               const Options& options);

}  // namespace simulator
