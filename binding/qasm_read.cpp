#include "qasm_bridge.hpp"

#include <variant>

#include "py.hpp"
#include "qasm/parser.hpp"

namespace binding {

circuit::Circuit read_qasm(const std::string& source) {
    auto read = qasm::read(source);
    if (auto* failure = std::get_if<qasm::QasmError>(&read)) {
        py::value_error("line " + std::to_string(failure->line) + ", column " + std::to_string(failure->column) +
                        ": " + failure->message);
    }
    return std::get<circuit::Circuit>(std::move(read));
}

}  // namespace binding
