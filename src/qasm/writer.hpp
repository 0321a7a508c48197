// The OpenQASM 2.0 writer: one register `q` for all qubits, one register `c` for all
// classical bits (declared only when there are any), gate names of "qelib1.inc".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "circuit.hpp"

namespace qasm {

// Text of the failure when a circuit holds a Unitary gate, which has no OpenQASM 2 form.
inline constexpr const char* UNITARY_NOT_WRITABLE =
    "arbitrary unitaries cannot be written as OpenQASM 2";

// Writing failed; nothing was produced. `message` is UNITARY_NOT_WRITABLE, or, for a gate with
// an infinite or NaN parameter (which no OpenQASM reader accepts as a number), the text of
// non_finite_parameter.
struct WriteError {
    std::string message;
};

// "cannot write `rx` with the angle inf: OpenQASM has no infinite or NaN angles", naming the
// gate as written and the angle as format_parameter writes it.
std::string non_finite_parameter(std::string_view gate_name, double value);

std::variant<std::string, WriteError> to_qasm(const circuit::Circuit& circuit);

// The same text in parts, for a caller that hands it on piece by piece instead of holding all of
// it at once: the failure to_qasm would give, found before anything is written; the header and
// register lines; the line of one instruction. to_qasm is the header followed by every line.
std::optional<WriteError> write_error(const circuit::Circuit& circuit);
void append_header(std::string& out, const circuit::Circuit& circuit);
void append_instruction(std::string& out, const circuit::Instruction& instruction);

// A parameter as written: fixed point, exactly 17 digits after the point, the exact binary
// value correctly rounded (ties to even); "-" for every negative value including -0.0;
// "NaN", "inf", "-inf".
std::string format_parameter(double value);

}  // namespace qasm
