// The dictionary of built-in OpenQASM gate names (the gates of "qelib1.inc" and
// "stdgates.inc" that are not defined by the built-in prelude). It knows nothing about
// qubits: callers check the qubit count against Gate::arity.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "circuit.hpp"

namespace qasm {

// The name is not in the table; each caller words its own message.
struct UnknownGate {};

// The name is known but takes another number of parameters:
// "`{name}` takes {required} parameters, given {given}".
struct WrongParameterCount {
    std::string message;
};

using GateLookup = std::variant<circuit::Gate, UnknownGate, WrongParameterCount>;

// Names match exactly and case-sensitively; the count is checked only once the name is known,
// and the gate is built only once the count is right. Parameter values are never checked.
GateLookup gate(std::string_view name, std::span<const double> params);

// What a call of a built-in gate makes, known without building the gate: its qubit count, and
// the entries of the matrix it is stored as (none for a gate stored by its kind). Neither
// depends on the parameters' values.
struct GateShape {
    unsigned arity = 0;
    uint64_t matrix_entries = 0;
};

using ShapeLookup = std::variant<GateShape, UnknownGate, WrongParameterCount>;

// What gate() finds for `name` with `param_count` parameters, with the same failures, but
// builds nothing (c4x alone is a 32 x 32 matrix).
ShapeLookup gate_shape(std::string_view name, size_t param_count);

// Every name the table knows, in table order (48 names).
std::vector<std::string_view> builtin_gate_names();

// Builds the tables `gate` and `gate_shape` look names up in; called at import (see
// system_info::process_wide).
void make_gate_tables();

}  // namespace qasm
