/*
 * Looks up a built-in OpenQASM gate by name and parameters (viewed as a span, not copied) and
 * turns the table's unknown-name and wrong-count results into Python ValueErrors.
 */
#include "qasm_bridge.hpp"

#include <span>
#include <variant>

#include "py.hpp"
#include "qasm/gate.hpp"

namespace binding {

circuit::Gate lookup_gate(const std::string& name, const std::vector<double>& params) {
    qasm::GateLookup found = qasm::gate(name, std::span<const double>(params));
    if (std::holds_alternative<qasm::UnknownGate>(found)) py::value_error("unknown gate `" + name + "`");
    if (auto* wrong = std::get_if<qasm::WrongParameterCount>(&found)) py::value_error(wrong->message);
    return std::get<circuit::Gate>(std::move(found));
}

}  // namespace binding
