// The automatic choice of simulation method.
//
// Order of the rule: a circuit whose every gate lowers to Cliffords goes to the stabilizer
// method when its tableau fits in 80 % of the memory budget; otherwise a near-Clifford dry run
// with a peak below 29 active qubits, whose single shot fits in 80 % of the memory budget (the
// dense vector at the peak with the one it grows from, the tableau and the shot's records, as
// nearclifford::one_shot_fits counts them, so the method never refuses a shot the rule sent it),
// picks the near-Clifford method when the dense state does not fit in 80 % of the memory budget
// or when it is cheaper by the cost comparison; otherwise the state vector when it fits, else
// MPS. The rule does not know the shot count: a run of many shots may still be refused when the
// copies its splits hold do not fit. The memory budget is the least of the physical memory, what
// the machine has available, what the control group's limit leaves and what the address-space
// limit leaves (system_info::memory_budget), as the choice's ledger scope reads it
// (ledger::budget_left): a state that other processes leave no room for goes to another method.
#pragma once

#include <cstdint>

#include "circuit.hpp"
#include "base/records.hpp"

namespace simulator {

// Physical pages times page size, in bytes (a negative answer counts as 0).
double physical_memory();

// True when 2^n * max(g, 1) >= 2^peak * max(k, 1) * 32, with g the gate instructions and k the
// rotation steps of their near-Clifford decompositions.
bool near_clifford_is_cheaper(const circuit::Circuit& circuit, uint64_t peak);

// Whether the dense state of the circuit, 2^n amplitudes in the precision, fits in 80 % of
// `memory_bytes`.
bool state_fits(const circuit::Circuit& circuit, bool double_precision, double memory_bytes);

// The rule with the memory budget given, so it can be exercised for any machine size.
Backend choose_backend_for_memory(const circuit::Circuit& circuit, bool double_precision,
                                  double memory_bytes);

}  // namespace simulator
