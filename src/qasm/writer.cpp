#include "qasm/writer.hpp"

#include <charconv>
#include <cmath>

namespace qasm {

std::string format_parameter(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // to_chars with a precision rounds the exact binary value (ties to even) and ignores the
    // locale; the sign of -0.0 and of tiny negatives is kept.
    char buffer[400];  // the widest double has 309 integer digits
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                   std::chars_format::fixed, 17);
    (void)ec;
    return std::string(buffer, end);
}

std::string non_finite_parameter(std::string_view gate_name, double value) {
    return "cannot write `" + std::string(gate_name) + "` with the angle " +
           format_parameter(value) + ": OpenQASM has no infinite or NaN angles";
}

std::optional<WriteError> write_error(const circuit::Circuit& circuit) {
    for (const circuit::Instruction& instruction : circuit.instructions) {
        const auto* g = std::get_if<circuit::Instruction::Gate>(&instruction.step);
        if (!g) continue;
        if (g->gate.kind == circuit::GateKind::Unitary) return WriteError{UNITARY_NOT_WRITABLE};
        // The name, a string and a list on the heap, is made only to word a refusal: a long
        // circuit is checked before every write.
        for (unsigned a = 0; a < circuit::num_angles(g->gate.kind); ++a) {
            const double angle = g->gate.angles[a];
            if (!std::isfinite(angle)) return WriteError{non_finite_parameter(g->gate.qasm_name()->first, angle)};
        }
    }
    return std::nullopt;
}

void append_header(std::string& out, const circuit::Circuit& circuit) {
    out += "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n";
    out += "qreg q[" + std::to_string(circuit.num_qubits) + "];\n";
    if (circuit.num_clbits != 0) out += "creg c[" + std::to_string(circuit.num_clbits) + "];\n";
}

void append_instruction(std::string& out, const circuit::Instruction& instruction) {
    const auto& step = instruction.step;
    if (auto* g = std::get_if<circuit::Instruction::Gate>(&step)) {
        // write_error has refused unitaries and non-finite angles.
        auto name = g->gate.qasm_name();
        out += name->first;
        if (!name->second.empty()) {
            out += '(';
            for (std::size_t i = 0; i < name->second.size(); ++i) {
                if (i != 0) out += ',';
                out += format_parameter(name->second[i]);
            }
            out += ')';
        }
        out += ' ';
        for (std::size_t i = 0; i < g->qubits.size(); ++i) {
            if (i != 0) out += ',';
            out += "q[" + std::to_string(g->qubits[i]) + "]";
        }
        out += ";\n";
    } else if (auto* m = std::get_if<circuit::Instruction::Measure>(&step)) {
        out += "measure q[" + std::to_string(m->qubit) + "] -> c[" + std::to_string(m->clbit) + "];\n";
    } else if (auto* r = std::get_if<circuit::Instruction::Reset>(&step)) {
        out += "reset q[" + std::to_string(r->qubit) + "];\n";
    } else {
        // The writer has one register, so a barrier always covers all of it.
        out += "barrier q;\n";
    }
}

std::variant<std::string, WriteError> to_qasm(const circuit::Circuit& circuit) {
    if (std::optional<WriteError> failure = write_error(circuit)) return std::move(*failure);
    std::string out;
    append_header(out, circuit);
    for (const circuit::Instruction& instruction : circuit.instructions) append_instruction(out, instruction);
    return out;
}

}  // namespace qasm
