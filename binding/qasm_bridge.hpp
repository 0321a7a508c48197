// The class Circuit's use of the OpenQASM side of the circuit model: the built-in gate table
// and the reader. Each turns the model's error values into Python ValueErrors.
#pragma once

#include <string>
#include <vector>

#include "circuit.hpp"
#include "py.hpp"

namespace binding {

// The gate a built-in OpenQASM name stands for with these parameters, or ValueError
// ("unknown gate `{}`", or the table's parameter-count message).
circuit::Gate lookup_gate(const std::string& name, const std::vector<double>& params);
// The circuit the OpenQASM 2 or 3 program in the str `source` describes, or ValueError
// "line {}, column {}: {}", or RuntimeError when the read runs out of memory.
circuit::Circuit read_qasm(PyObject* source);

}  // namespace binding
