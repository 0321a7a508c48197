// The built-in prelude and the whole-text entry.
#include <algorithm>

#include "error.hpp"
#include "qasm/parser.hpp"

namespace qasm {

const std::string_view PRELUDE =
    "\n"
    "gate rccx a,b,c\n"
    "{\n"
    "  u2(0,pi) c; u1(pi/4) c; cx b, c; u1(-pi/4) c; cx a, c;\n"
    "  u1(pi/4) c; cx b, c; u1(-pi/4) c; u2(0,pi) c;\n"
    "}\n"
    "gate rc3x a,b,c,d\n"
    "{\n"
    "  u2(0,pi) d; u1(pi/4) d; cx c,d; u1(-pi/4) d; u2(0,pi) d;\n"
    "  cx a,d; u1(pi/4) d; cx b,d; u1(-pi/4) d; cx a,d;\n"
    "  u1(pi/4) d; cx b,d; u1(-pi/4) d; u2(0,pi) d;\n"
    "  u1(pi/4) d; cx c,d; u1(-pi/4) d; u2(0,pi) d;\n"
    "}\n";

std::unordered_map<std::string, Definition> prelude_definitions() {
    auto lexed = lex(PRELUDE);
    if (!std::holds_alternative<std::vector<Token>>(lexed)) error::fail("valid prelude");
    Parser parser(std::move(std::get<std::vector<Token>>(lexed)), Program{});
    if (parser.parse_program()) error::fail("valid prelude");
    return std::move(parser.program.definitions);
}

std::variant<circuit::Circuit, QasmError> read(std::string_view source) {
    Program initial;
    initial.definitions = prelude_definitions();
    auto lexed = lex(source);
    if (auto* failure = std::get_if<QasmError>(&lexed)) return std::move(*failure);
    Parser parser(std::move(std::get<std::vector<Token>>(lexed)), std::move(initial));
    // Most statements emit one instruction; reserving for them spares the regrowth copies.
    size_t statements = 0;
    for (const Token& token : parser.tokens) statements += token.is_symbol(";");
    parser.program.instructions.reserve(std::min<size_t>(statements, limits::MAX_PROGRAM_ENTRIES / 2));
    if (auto failure = parser.parse_program()) return std::move(*failure);
    circuit::Circuit result;
    result.instructions = std::move(parser.program.instructions);
    result.num_qubits = parser.program.num_qubits;
    result.num_clbits = parser.program.num_clbits;
    return result;
}

}  // namespace qasm
