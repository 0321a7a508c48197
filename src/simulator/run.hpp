// The run driver: backend dispatch and the automatic rule.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "circuit.hpp"
#include "base/records.hpp"

namespace nearclifford {
struct Prepared;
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

// A run as it is settled before its pool is built, so that the pool's threads can leave the run
// its memory: the method (the automatic rule's pick for Backend::Auto) and the address space the
// run needs, which is what the state vector and the stabilizer method (its tableau) count up
// front, the near-Clifford method's least plan, and the MPS method's chain counted at the bond
// cap with what its library needs first. Its run takes that method, without the rule again.
struct RunPlan {
    Backend backend = Backend::Auto;
    uint64_t address_space = 0;
    std::shared_ptr<nearclifford::Prepared> near_clifford;  // the near-Clifford run's own plan
};
template <class Float>
RunPlan plan(const circuit::Circuit& circuit, uint64_t shots, const Options& options);

// Whether `plan` may take a dry run, whose parallel loops must then start no thread: for the
// near-Clifford method, and for the automatic rule unless the circuit is Clifford (the rule then
// picks the stabilizer method, or finds that the tableau the dry run needs does not fit).
bool plan_may_run_dry(const circuit::Circuit& circuit, Backend backend);

// `run` with the method and what was worked out for it in `planned` (for Backend::Auto there,
// the rule's pick, with nothing worked out).
template <class Float>
std::variant<RunResult, RunError> run(const circuit::Circuit& circuit, uint64_t shots, const Options& options,
                                      RunPlan& planned);

// What an export of the final state of `num_qubits` qubits needs of the address space: the state
// (counted) and the bytes it is moved to, mapped beside it.
uint64_t export_address_space(uint64_t num_qubits);

}  // namespace simulator
