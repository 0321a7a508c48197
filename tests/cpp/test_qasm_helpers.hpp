// Small helpers shared by the OpenQASM reader tests.
#pragma once

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <variant>

#include "qasm/parser.hpp"

namespace qasm_test {

inline circuit::Circuit read_ok(std::string_view text) {
    auto result = qasm::read(text);
    if (auto* e = std::get_if<qasm::QasmError>(&result)) {
        ADD_FAILURE() << "reading failed: " << e->debug() << "\n" << text;
        return {};
    }
    return std::get<circuit::Circuit>(std::move(result));
}

// "line:column message", "ok" when the text reads, or "out of memory" when the ledger refuses.
inline std::string read_error(std::string_view text,
                              const qasm::Limits& limits = qasm::Limits{}) {
    std::variant<circuit::Circuit, qasm::QasmError> result;
    try {
        result = qasm::read(text, limits);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    }
    if (auto* e = std::get_if<qasm::QasmError>(&result)) {
        return std::to_string(e->line) + ":" + std::to_string(e->column) + " " + e->message;
    }
    return "ok";
}

// One line per instruction, e.g. "Gate { gate: H, qubits: [0] }".
inline std::vector<std::string> listing(const circuit::Circuit& c) {
    std::vector<std::string> out;
    for (const auto& instruction : c.instructions) out.push_back(instruction.debug());
    return out;
}

}  // namespace qasm_test
