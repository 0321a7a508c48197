// The built-in prelude and the whole-text entry.
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <new>
#include <optional>

#include "error.hpp"
#include "ledger.hpp"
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

const NameMap<Definition>& prelude_definitions() {
    // Reading it for every program took as long as reading a short program. Its names are
    // views of PRELUDE, which lives as long.
    static const NameMap<Definition> definitions = [] {
        // A few fixed definitions: the smallest budgets hold them.
        Parser parser(PRELUDE, Limits{});
        if (parser.parse_program() || parser.tokens.lexical_error()) error::fail("valid prelude");
        return std::move(parser.program.definitions);
    }();
    return definitions;
}

namespace {

// The semicolons of a text, counted 32 bytes at a time (those in comments count too, which
// only makes a reservation a little larger).
size_t semicolon_count(std::string_view text) {
    size_t count = 0;
    size_t i = 0;
    const __m256i semicolon = _mm256_set1_epi8(';');
    for (; i + 32 <= text.size(); i += 32) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i));
        const auto hits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, semicolon)));
        count += static_cast<size_t>(std::popcount(hits));
    }
    for (; i < text.size(); ++i) count += text[i] == ';';
    return count;
}

std::variant<circuit::Circuit, QasmError> read_in_scope(std::string_view source, const Limits& bounds) {
    std::optional<Parser> held(std::in_place, source, bounds);
    Parser& parser = *held;
    parser.builtin_definitions = &prelude_definitions();
    // Most statements emit one instruction; reserving for them spares the regrowth copies. The
    // capacity is counted only as instructions fill it (memory never written is never taken),
    // and semicolons in comments only make it larger than needed. A statement that emits an
    // instruction takes four bytes at least. A hint only: refused, it is skipped.
    const size_t statements = std::min(semicolon_count(source), source.size() / 4);
    try {
        parser.program.instructions.reserve(statements);
    } catch (const std::bad_alloc&) {
    }
    // The first lexical error of the text wins over every other failure, as if the whole text
    // had been lexed first; the rest of the text is lexed only when the parser stops early.
    Status failure;
    bool refused = false;
    try {
        failure = parser.parse_program();
    } catch (const std::bad_alloc&) {
        refused = true;
    }
    if (refused || failure) {
        // Lexing the rest counts its copies of a literal, and of a message quoting one, which
        // may be as long as the text: they get the room the program took, which is let go
        // first, or a read that ran out of memory could not report the error after it.
        TokenStream tokens = std::move(parser.tokens);
        held.reset();
        if (std::optional<QasmError> lexical = tokens.lexical_error()) return std::move(*lexical);
        if (refused) throw std::bad_alloc();
        return std::move(*failure);
    }
    if (std::optional<QasmError> lexical = parser.tokens.lexical_error()) return std::move(*lexical);
    circuit::Circuit result;
    result.instructions = std::move(parser.program.instructions);
    result.num_qubits = parser.program.num_qubits;
    result.num_clbits = parser.program.num_clbits;
    return result;
}

}  // namespace

std::variant<circuit::Circuit, QasmError> read(std::string_view source, const Limits& bounds) {
    const ledger::Scope scope;
    return read_in_scope(source, bounds);
}

}  // namespace qasm
