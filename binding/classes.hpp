// The two Python classes of the module and what the module functions need of them.
#pragma once

#include "py.hpp"

#include "circuit.hpp"
#include "base/records.hpp"
#include "ledger.hpp"

namespace binding {

// tarmil.simulator.Circuit: owns one circuit record, guarded by the layer's borrow flag. The
// record's memory is counted in the ledger for as long as it lives: `bytes` is what it holds (its
// instruction array by capacity and each step's own blocks), and `counted` holds that and up to an
// eighth more, so that most steps a circuit gains count nothing.
struct PyCircuit {
    PyObject_HEAD
    py::BorrowFlag borrow;
    circuit::Circuit record;
    ledger::Reserved counted;
    uint64_t bytes;
};

// tarmil.simulator.RunResult: an immutable record of one run; needs no borrow.
struct PyRunResult {
    PyObject_HEAD
    simulator::Counts counts;
    std::string backend;
    std::optional<double> fidelity;
    std::optional<uint64_t> max_bond_dimension;
    std::optional<uint64_t> peak_active_qubits;
    uint64_t gates;
    double gate_seconds;
    double measure_seconds;
};

// The type objects, created on first use and shared by the process. Null with a Python
// exception set when creation fails.
PyTypeObject* circuit_type();
PyTypeObject* run_result_type();

// A new Circuit object that owns `record`, whose memory it counts from now on (the record is
// already made, so the count is refused only inside another call's live scope: RuntimeError).
PyObject* new_circuit(circuit::Circuit record);
// A new RunResult that takes over a run's result; `backend` is its method's canonical name.
PyObject* new_run_result(simulator::RunResult result);

// The most that reading the `counts` of a run of `circuit` for `shots` shots counts for the
// dict (its keys, values and tables), at any interpreter this module loads in: known without
// the interpreter lock, before the run.
uint64_t counts_dict_bound(const circuit::Circuit& circuit, uint64_t shots);

// The Circuit behind the argument `name`, or TypeError with the argument note.
PyCircuit* as_circuit(PyObject* value, const char* name);

}  // namespace binding
