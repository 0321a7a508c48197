// The run driver: backend dispatch and the automatic rule.
#pragma once

#include <cstdint>
#include <variant>

#include "circuit.hpp"
#include "base/records.hpp"

namespace simulator {

// Simulates `circuit` for `shots` shots with the settings; Float (float or double) is the
// statevector precision. Failures a user can cause come back as RunError; broken invariants
// and unserved requests throw error::InternalError.
template <class Float>
std::variant<RunResult, RunError> run(const circuit::Circuit& circuit, uint64_t shots,
                                      const Options& options);

// The method the automatic rule picks for this circuit in this precision.
Backend choose_backend(const circuit::Circuit& circuit, bool double_precision);

}  // namespace simulator
