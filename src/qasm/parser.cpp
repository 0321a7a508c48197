// Statements, declarations, gate calls and operands.
#include "qasm/parser.hpp"

#include "qasm/gate.hpp"
#include "qasm/name_table.hpp"
#include "saturating.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace qasm {

namespace {

// Each of these words maps to Keyword::Refused in keyword_of, so a statement that starts with one
// is stopped at once with a "not supported" error at that word. The statement keywords and these
// 30 words make 41 names.
constexpr std::array<std::string_view, 30> REFUSED_KEYWORDS = {
    "if",     "else",  "for",      "while",  "def",    "defcal", "defcalgrammar", "cal",
    "let",    "const", "input",    "output", "int",    "uint",   "float",         "angle",
    "bool",   "complex", "duration", "stretch", "delay", "box",  "return",        "break",
    "continue", "end", "extern",   "array",  "opaque", "pragma",
};

// Decimal text of a count or index, for the numbers quoted in error messages.
std::string u64(uint64_t value) { return std::to_string(value); }

// None is what keyword_of gives for any word outside the table. Such a word starts an assignment
// or a gate call, depending on the token after it.
enum class Keyword : uint8_t {
    None, Bit, Qreg, Creg, Gate, Qubit, Reset, Gphase, Include, Measure, Barrier, Openqasm, Refused,
};

// Every statement starts by asking this, so it is one hash lookup rather than forty string
// comparisons.
Keyword keyword_of(std::string_view word) {
    // Built on the first call only. 41 names in 128 slots stays under the half-full limit (64)
    // that NameTable::insert checks, so neither loop below can fail.
    static const NameTable<Keyword, 128> table = [] {
        NameTable<Keyword, 128> t;
        const std::pair<std::string_view, Keyword> statements[] = {
            {"bit", Keyword::Bit},         {"qreg", Keyword::Qreg},       {"creg", Keyword::Creg},
            {"gate", Keyword::Gate},       {"qubit", Keyword::Qubit},     {"reset", Keyword::Reset},
            {"gphase", Keyword::Gphase},   {"include", Keyword::Include}, {"measure", Keyword::Measure},
            {"barrier", Keyword::Barrier}, {"OPENQASM", Keyword::Openqasm},
        };
        // The statement names go in before the refused words. A duplicate would keep its first
        // value, but the two lists share no word.
        for (const auto& [name, keyword] : statements) t.insert(name, keyword);
        for (const std::string_view refused : REFUSED_KEYWORDS) t.insert(refused, Keyword::Refused);
        return t;
    }();
    // find gives null for any word not inserted, which includes gate names and register names.
    const Keyword* found = table.find(word);
    return found == nullptr ? Keyword::None : *found;
}

}  // namespace

// keyword_of builds its table on its first call, so calling it here, with its result thrown away,
// builds the table now rather than on the first statement. The other two results are discarded as
// well.
void make_constants() {
    (void)keyword_of("");
    make_gate_tables();
    (void)prelude_definitions();
}

// Small lists (the usual gate call) avoid the sort.
bool repeats_a_qubit(std::span<const uint64_t> qubits) {
    // Up to 8 qubits are compared pairwise, at most 28 comparisons. For {3, 5, 3}, the pair at
    // positions 0 and 2 matches and the answer is true.
    if (qubits.size() <= 8) {
        for (size_t i = 0; i < qubits.size(); ++i)
            for (size_t j = i + 1; j < qubits.size(); ++j)
                if (qubits[i] == qubits[j]) return true;
        return false;
    }
    // Longer lists are copied before sorting, so the caller's order is untouched. After the sort,
    // any repeat sits next to its twin.
    ledger::Vector<uint64_t> sorted(qubits.begin(), qubits.end());
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

// ---- Cursor ------------------------------------------------------------------------------

Token Parser::next() {
    // The token is copied before advance(), because advancing may lex a block into the ring slot
    // that a reference returned by tokens[pos] would point at.
    Token token = tokens[pos];
    advance();
    return token;
}

// The position moves past the current token on success and on failure alike. A loop that calls
// this repeatedly therefore always ends: at a non-name it returns the error, which the caller
// passes up.
std::variant<NameAt, QasmError> Parser::ident() {
    const Token token = current();
    if (const auto text = token.ident()) {
        advance();
        return NameAt{*text, token.line, token.column};
    }
    // The message names what was found, for example "expected a name, found `;`".
    QasmError failure = error(token.line, token.column, found("expected a name, found ", token));
    advance();
    return failure;
}

// Gives a copy of the matched symbol token. `token` is a reference into the stream, so the copy is
// made before advance() can overwrite the slot it points at.
std::variant<Token, QasmError> Parser::expect(std::string_view symbol) {
    const Token& token = current();
    if (token.is_symbol(symbol)) {
        Token found = token;
        advance();
        return found;
    }
    // For consume(";") meeting a name `x`, the message reads "expected `;`, found `x`". The error
    // is placed at the offending token.
    QasmError failure = error(token.line, token.column, found(message_of({"expected `", symbol, "`, found "}), token));
    advance();
    return failure;
}

// The same check as expect, without returning the token. Status holds no value on success and the
// error otherwise.
Status Parser::consume(std::string_view symbol) {
    const Token& token = current();
    if (token.is_symbol(symbol)) {
        advance();
        return std::nullopt;
    }
    QasmError failure = error(token.line, token.column, found(message_of({"expected `", symbol, "`, found "}), token));
    advance();
    return failure;
}

// Helpers that pass the first error up.
#define QASM_TRY(status)                          \
    do {                                          \
        if (auto qasm_failure_ = (status)) return std::move(*qasm_failure_); \
    } while (0)
// The hidden `variable_result_` is declared in the enclosing scope, so each variable name can be
// used with this macro once per scope. On success, alternative 0 is moved out into `variable`.
#define QASM_TRY_GET(variable, result)                                        \
    auto variable##_result_ = (result);                                       \
    if (auto* failure = std::get_if<QasmError>(&variable##_result_)) return std::move(*failure); \
    auto variable = std::move(std::get<0>(variable##_result_))

// ---- Statements --------------------------------------------------------------------------

Status Parser::parse_program() {
    // Before each statement, the stream is told that tokens before its start are never read again,
    // so it can let go of the lexer positions kept for them. The loop ends at the End token or at
    // the first failing statement.
    for (;;) {
        // No statement goes back before its first token.
        tokens.forget_before(pos);
        if (current().is_end()) return std::nullopt;
        QASM_TRY(statement());
    }
}

// The first token is copied because the handlers below advance past it.
Status Parser::statement() {
    const Token token = current();
    const auto word = token.ident();
    // Every statement begins with a name. A number, string or symbol here is reported as the
    // statement's error.
    if (!word) return error(token.line, token.column, found("expected a statement, found ", token));
    switch (keyword_of(*word)) {
        case Keyword::Bit: return declaration(false);
        case Keyword::Qreg: return register_declaration(true);
        case Keyword::Creg: return register_declaration(false);
        case Keyword::Gate: return gate_definition();
        case Keyword::Qubit: return declaration(true);
        case Keyword::Reset: return reset();
        case Keyword::Gphase: return global_phase();
        case Keyword::Include: return include();
        case Keyword::Measure: return measure_arrow();
        case Keyword::Barrier: return barrier();
        case Keyword::Openqasm: return version();
        case Keyword::Refused:
            return error(token.line, token.column,
                         message_of({"`", *word, "` is not supported (tml runs gates, measurements and resets only)"}));
        case Keyword::None: break;
    }
    // With no keyword, `c = measure q;` and `c[0] = ...` start an assignment. Anything else, such
    // as `h q[0];`, is read as a gate call.
    const Token& after = tokens[pos + 1];  // an identifier is never the last token
    if (after.is_symbol("=") || after.is_symbol("[")) return assignment();
    return top_level_call();
}

// Skips `OPENQASM` and takes the next token whatever it is. Any number from 2 up to but not
// including 4 passes, so 2.0, 3 and 3.1 are accepted, while 1.9, 4 and a non-number are refused at
// that token.
Status Parser::version() {
    advance();
    const Token token = next();
    const auto* number = std::get_if<Number>(&token.kind);
    if (number == nullptr || !(number->value >= 2 && number->value < 4)) {
        return error(token.line, token.column, "only OpenQASM 2 and 3 are supported");
    }
    QASM_TRY(consume(";"));
    return std::nullopt;
}

// The file name must be a string literal equal to one of the two built-in names. No file is read,
// and the statement adds nothing to the program.
Status Parser::include() {
    advance();
    const Token token = next();
    const auto* file = std::get_if<Str>(&token.kind);
    if (file == nullptr) return error(token.line, token.column, "expected a file name");
    if (file->text != "qelib1.inc" && file->text != "stdgates.inc") {
        return error(token.line, token.column,
                     message_of({"cannot include `", file->text, "`: only qelib1.inc and stdgates.inc are built in"}));
    }
    QASM_TRY(consume(";"));
    return std::nullopt;
}

// Reads `qreg q[5];` or `creg c[5];`. All checks on the name and the size are left to declare().
Status Parser::register_declaration(bool quantum) {
    advance();
    QASM_TRY_GET(name, ident());
    QASM_TRY(consume("["));
    QASM_TRY_GET(size, integer());
    QASM_TRY(consume("]"));
    QASM_TRY(consume(";"));
    return declare(quantum, name.text, size, name.line, name.column);
}

// Reads `qubit[5] q;` or `bit c;`. Without brackets, the size is 1. An initialiser after the name
// is refused at the name.
Status Parser::declaration(bool quantum) {
    advance();
    uint64_t size = 1;
    if (is_symbol("[")) {
        advance();
        QASM_TRY_GET(value, integer());
        QASM_TRY(consume("]"));
        size = value;
    }
    QASM_TRY_GET(name, ident());
    if (is_symbol("=")) {
        return error(name.line, name.column,
                     "initialising classical bits is not supported");
    }
    QASM_TRY(consume(";"));
    return declare(quantum, name.text, size, name.line, name.column);
}

// A name may be declared only once, across qubit and classical registers together.
Status Parser::declare(bool quantum, std::string_view name, uint64_t size, uint64_t line,
                       uint64_t column) {
    if (program.qregs.count(name) != 0 || program.cregs.count(name) != 0) {
        return error(line, column, message_of({"`", name, "` is already declared"}));
    }
    // Each register's first index is the running total before it, so registers are laid end to
    // end: `qreg a[2]; qreg b[3];` gives a = {0, 2} and b = {2, 3}, with 5 qubits in total.
    uint64_t& total = quantum ? program.num_qubits : program.num_clbits;
    // Sizes are unsigned 64-bit; the total is bounded so that sums never wrap. (Lists that
    // whole registers expand to are charged to the program size before they are built.)
    if (size > budget.register_total - total) {
        return error(line, column,
                     message_of({"`", name, "` takes the program past ", u64(budget.register_total),
                                 quantum ? " qubits" : " classical bits"}));
    }
    auto& registers = quantum ? program.qregs : program.cregs;
    // The register is recorded before the total grows, so it starts at the old total.
    registers.emplace(name, Register{total, size});
    total += size;
    return std::nullopt;
}

// Reads `gate name(params) qubits { body }` into a Definition. Commas between parameters or qubits
// are skipped when present, so the lists end only at `)` and `{`. Any other token makes ident()
// fail, and that failure ends the statement.
Status Parser::gate_definition() {
    advance();
    QASM_TRY_GET(name, ident());
    const uint64_t line = name.line;
    const uint64_t column = name.column;
    Definition definition;
    if (is_symbol("(")) {
        advance();
        for (;;) {
            if (is_symbol(")")) {
                advance();
                break;
            }
            QASM_TRY_GET(param, ident());
            definition.params.push_back(param.text);
            if (is_symbol(",")) advance();
        }
    }
    for (;;) {
        if (is_symbol("{")) {
            advance();
            break;
        }
        QASM_TRY_GET(qubit, ident());
        definition.qubits.push_back(qubit.text);
        if (is_symbol(",")) advance();
    }
    for (;;) {
        const Token& token = current();
        // A barrier in a body is dropped. Its tokens are skipped up to its `;`, or up to the end,
        // where consume reports the missing `;`.
        if (const auto word = token.ident(); word && *word == "barrier") {
            while (!is_symbol(";") && !current().is_end()) advance();
            QASM_TRY(consume(";"));
            continue;
        }
        if (token.is_symbol("}")) {
            advance();
            break;
        }
        // Running out of tokens before `}` is reported at the gate's name, not at the end of the
        // text.
        if (token.is_end()) {
            return error(line, column, message_of({"unterminated definition of `", name.text, "`"}));
        }
        QASM_TRY_GET(body_call, call());
        // call() records a token index only for an indexed operand such as `a[0]`. A body may use
        // only the definition's own qubit names, so any index is refused.
        for (const Operand& operand : body_call.operands) {
            if (operand.token != Operand::BARE) {
                return error(line, column,
                             message_of({"the body of `", name.text, "` can only use its own qubit names"}));
            }
        }
        definition.body.push_back(std::move(body_call));
        QASM_TRY(consume(";"));
    }
    // Each body operand is given its qubit's position in the list. For `gate g a, b { cx b, a; }`,
    // the operands of cx get slots 1 and 0. A name not among the qubits keeps the slot it had.
    NameMap<size_t> slot_of;
    for (size_t k = 0; k < definition.qubits.size(); ++k) slot_of[definition.qubits[k]] = k;
    for (Call& body_call : definition.body) {
        for (Operand& operand : body_call.operands) {
            const auto found = slot_of.find(operand.name);
            if (found != slot_of.end()) operand.slot = found->second;
        }
    }
    // Parameter names in the body's expressions are resolved against the definition's parameter
    // list. This is skipped when there are no parameters.
    if (!definition.params.empty()) {
        const ParameterSlots parameters = parameter_slots(definition.params);
        for (Call& body_call : definition.body)
            for (Expr& expr : body_call.params) expr.resolve(parameters);
    }
    // A later definition of the same name replaces the earlier one. definition_changes and the
    // version bump both come before the replacement.
    definition_changes(name.text);
    ++definitions_version_;
    program.definitions.insert_or_assign(name.text, std::move(definition));
    return std::nullopt;
}

// Reads `measure q -> c;`. Without the arrow, the error is placed at the `measure` keyword.
Status Parser::measure_arrow() {
    const Token keyword = next();
    QASM_TRY_GET(qubits, operand_run(true));
    if (!is_symbol("->")) {
        return error(keyword.line, keyword.column,
                     "a measurement must store its result (`measure q -> c;` or `c = measure q;`)");
    }
    advance();
    QASM_TRY_GET(bits, operand_run(false));
    QASM_TRY(consume(";"));
    return measure(qubits, bits, keyword.line, keyword.column);
}

// Reads `c = measure q;`, bits before qubits. A failed count check is placed at the statement's
// first token.
Status Parser::assignment() {
    const uint64_t line = current().line;
    const uint64_t column = current().column;
    QASM_TRY_GET(bits, operand_run(false));
    QASM_TRY(consume("="));
    QASM_TRY_GET(word, ident());
    if (word.text != "measure") {
        return error(word.line, word.column,
                     "assigning classical values other than measurements is not supported");
    }
    QASM_TRY_GET(qubits, operand_run(true));
    QASM_TRY(consume(";"));
    return measure(qubits, bits, line, column);
}

// Whole registers are costed before a single instruction is made, so a register too large for
// memory is refused at once rather than an exhausted machine.
Status Parser::measure(const IndexRun& qubits, const IndexRun& bits, uint64_t line,
                       uint64_t column) {
    // A whole register counts its size. Measuring a 2-qubit register into a 3-bit register fails
    // with "measuring 2 qubits into 3 bits".
    if (qubits.count != bits.count) {
        return error(line, column,
                     "measuring " + u64(qubits.count) + " qubits into " + u64(bits.count) + " bits");
    }
    // The room is made once, for `count` copies of one measurement, before any is emitted. The 0,
    // 0 operands only serve to describe the kind of instruction being costed.
    QASM_TRY(make_room_for_copies(circuit::Instruction{circuit::Instruction::Measure{0, 0}},
                                  qubits.count, line, column));
    for (uint64_t i = 0; i < qubits.count; ++i) {
        emit(program.instructions,
             circuit::Instruction{circuit::Instruction::Measure{qubits.at(i), bits.at(i)}});
    }
    return std::nullopt;
}

// One reset per qubit of the run: `reset q;` on a 3-qubit register emits 3 resets, costed together
// beforehand.
Status Parser::reset() {
    const Token keyword = next();
    QASM_TRY_GET(qubits, operand_run(true));
    QASM_TRY(consume(";"));
    QASM_TRY(make_room_for_copies(circuit::Instruction{circuit::Instruction::Reset{0}}, qubits.count,
                                  keyword.line, keyword.column));
    for (uint64_t i = 0; i < qubits.count; ++i) {
        emit(program.instructions, circuit::Instruction{circuit::Instruction::Reset{qubits.at(i)}});
    }
    return std::nullopt;
}

// The operand runs go into a reused scratch vector, which is cleared first. Commas between
// operands are optional, and the loop ends only at `;` or at a failing operand, which includes the
// end of the text.
Status Parser::barrier() {
    advance();
    ledger::Vector<IndexRun>& runs = scratch_runs_;
    runs.clear();
    uint64_t gathered = 0;
    for (;;) {
        if (is_symbol(";")) {
            advance();
            break;
        }
        QASM_TRY_GET(run, operand_run(true));
        runs.push_back(run);
        // Many whole-register operands could multiply a large register without end: the
        // gathered list is counted before it is made.
        gathered = saturating::add(gathered, run.count);
        if (is_symbol(",")) advance();
    }
    // `barrier;` with no operands lists every qubit: on a 5-qubit program, 0 through 4. Runs that
    // name the same qubit twice keep both entries.
    const uint64_t listed = gathered == 0 ? program.num_qubits : gathered;
    // Memory for the whole list is made room for before the list is built.
    bytes_.make_room(circuit::QubitList::block_bytes_for(listed));
    // Its qubits, listed by the million in milliseconds, buy no work.
    spend(1);
    circuit::QubitList qubits;
    qubits.reserve(listed);
    if (gathered == 0) {
        for (uint64_t q = 0; q < listed; ++q) qubits.push_back(q);
    } else {
        for (const IndexRun& run : runs)
            for (uint64_t i = 0; i < run.count; ++i) qubits.push_back(run.at(i));
    }
    emit(program.instructions, circuit::Instruction{circuit::Instruction::Barrier{std::move(qubits)}});
    return std::nullopt;
}

// The whole statement is skipped without checks, up to `;`. Reaching the end instead makes consume
// report a missing `;` at the end of the program.
Status Parser::global_phase() {
    while (!is_symbol(";") && !current().is_end()) advance();
    QASM_TRY(consume(";"));
    return std::nullopt;
}

// ---- Gate calls and operands ---------------------------------------------------------------

std::variant<Call, QasmError> Parser::call() {
    // Modifiers are read first, each as `word(arg)? @`, until a word that is not a modifier. Then
    // come the gate name, an optional parameter list, and operands.
    Call result;
    for (;;) {
        const Token token = current();
        const auto word = token.ident();
        if (!word) break;
        const std::string_view kind = *word;
        // Most calls have no modifier: the first letter settles it without comparing texts.
        if ((kind[0] != 'i' && kind[0] != 'p' && kind[0] != 'c' && kind[0] != 'n') ||
            (kind != "inv" && kind != "pow" && kind != "ctrl" && kind != "negctrl")) {
            break;
        }
        // The word's position is kept. A modifier word not followed by `@`, as in `inv q;`, is the
        // name of the gate itself, and reading starts over from it.
        const size_t word_pos = pos;
        const uint64_t line = token.line;
        const uint64_t column = token.column;
        advance();
        std::optional<Expr> argument;
        if (is_symbol("(")) {
            advance();
            QASM_TRY_GET(value, expression());
            QASM_TRY(consume(")"));
            argument = std::move(value);
        }
        if (!is_symbol("@")) {
            pos = word_pos;  // the word is the gate's own name
            break;
        }
        advance();
        Modifier modifier;
        // `pow` without an argument is refused. Any argument given to `inv` is parsed and then
        // dropped.
        if (kind == "pow") {
            if (!argument) return error(line, column, "`pow` needs an exponent");
            modifier.kind = Modifier::Kind::Pow;
            modifier.exponent = std::move(*argument);
        } else if (kind == "ctrl" || kind == "negctrl") {
            modifier.kind = kind == "ctrl" ? Modifier::Kind::Ctrl : Modifier::Kind::NegCtrl;
            modifier.count = 1;
            if (argument) {
                // The count is evaluated with no parameters bound. It must be a whole number of at
                // least 1, so ctrl(2) gives 2, while ctrl(1.5), ctrl(0) and NaN are refused.
                // Values of 2^64 or more saturate to UINT64_MAX.
                QASM_TRY_GET(v, argument->eval({}));
                if (!(v >= 1 && v - std::trunc(v) == 0)) {
                    return error(line, column, "a control count must be a positive integer");
                }
                modifier.count = v >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(v);
            }
        }
        result.modifiers.push_back(std::move(modifier));
    }

    const Token name_token = current();
    const auto name = name_token.ident();
    if (!name) {
        return error(name_token.line, name_token.column, found("expected a name, found ", name_token));
    }
    result.name = *name;
    result.line = name_token.line;
    result.column = name_token.column;
    advance();

    // Reads `()` as an empty list. Otherwise, expressions separated by commas, up to the closing
    // `)`.
    if (is_symbol("(")) {
        advance();
        if (!is_symbol(")")) {
            for (;;) {
                QASM_TRY_GET(param, expression());
                result.params.push_back(std::move(param));
                if (!is_symbol(",")) break;
                advance();
            }
        }
        QASM_TRY(consume(")"));
    }

    // Operands are read up to `;`, `}` or the end. For an indexed operand, the bracket's contents
    // are skipped, not parsed, and the name token's index is kept so that operand_run can read it
    // later.
    for (;;) {
        if (is_symbol(";") || is_symbol("}") || current().is_end()) break;
        const size_t operand_pos = pos;
        const Token operand_token = current();
        const auto operand_name = operand_token.ident();
        if (!operand_name) {
            return error(operand_token.line, operand_token.column,
                         found("expected a name, found ", operand_token));
        }
        advance();
        Operand operand{*operand_name};
        if (is_symbol("[")) {
            advance();
            while (!is_symbol("]") && !current().is_end()) advance();
            QASM_TRY(consume("]"));
            operand.token = operand_pos;
        }
        result.operands.push_back(operand);
        // The list stops at the first operand without a following comma. Whatever comes next is
        // left for the caller's consume(";") to check.
        if (!is_symbol(",")) break;
        advance();
    }
    return result;
}

// Turns a register operand into a run of absolute indices. A bare name covers the whole register.
// `[i]` is one index, `[a:b]` is inclusive, and `[a:s:b]` has the step in the middle. Out-of-range
// indices are reported relative to the register.
std::variant<IndexRun, QasmError> Parser::operand_run(bool quantum) {
    const Token name_token = current();
    const auto name_text = name_token.ident();
    if (!name_text) {
        return error(name_token.line, name_token.column, found("expected a name, found ", name_token));
    }
    const std::string_view name = *name_text;
    const uint64_t line = name_token.line;
    const uint64_t column = name_token.column;
    advance();
    const auto& registers = quantum ? program.qregs : program.cregs;
    const auto found = registers.find(name);
    if (found == registers.end()) {
        return error(line, column,
                     message_of({"unknown ", quantum ? "qubit" : "classical bit", " register `", name, "`"}));
    }
    const Register reg = found->second;
    // A whole register gives {first, 1, size}: its first absolute index, step 1, and all of its
    // indices.
    if (!is_symbol("[")) return IndexRun{reg.first, 1, reg.size};
    advance();
    QASM_TRY_GET(start, integer());
    uint64_t step = 1;
    uint64_t end = start;
    bool range = false;
    if (is_symbol(":")) {
        range = true;
        advance();
        QASM_TRY_GET(second, integer());
        end = second;
        if (is_symbol(":")) {
            advance();
            QASM_TRY_GET(third, integer());
            // In the three-part form, the middle number is the step and the last is the end.
            step = second;
            end = third;
        }
        if (step == 0) return error(line, column, "a range step must be positive");
    }
    QASM_TRY(consume("]"));
    auto out_of_range = [&](uint64_t index) {
        return error(line, column,
                     message_of({"index ", u64(index), " is out of range for `", name, "` of size ", u64(reg.size)}));
    };
    if (!range) {
        if (start >= reg.size) return out_of_range(start);
        return IndexRun{reg.first + start, 1, 1};
    }
    // A range whose start is past its end is empty, with a count of 0. It is accepted without a
    // range check.
    if (start > end) return IndexRun{reg.first, 1, 0};
    // The first generated index that is not below the size, found without generating the
    // indices before it and without letting start + i * step wrap.
    if (start >= reg.size) return out_of_range(start);
    // `steps` counts the generated indices that fall below the size, so start + steps * step is
    // the first one at or above it. For a size of 5 and [1:2:9], steps = 2 and that index is 5,
    // which is ≤ 9, so the call reports 5. If the product or the sum overflows, that index lies
    // past any end, and the range is not refused.
    const uint64_t steps = (reg.size - start - 1) / step + 1;
    uint64_t offset = 0;
    uint64_t first_outside = 0;
    if (!__builtin_mul_overflow(steps, step, &offset) &&
        !__builtin_add_overflow(start, offset, &first_outside) && first_outside <= end) {
        return out_of_range(first_outside);
    }
    const uint64_t last = std::min(end, reg.size - 1);
    // For a size of 5 and [1:2:4], the index 5 is past the end 4. Then last = 4 and count = (4 -
    // 1) / 2 + 1 = 2, so the run covers indices 1 and 3.
    return IndexRun{reg.first + start, step, (last - start) / step + 1};
}

namespace {

// The first instance i of a broadcast over `runs` (each of one index or of `n`) in which two
// operands name the same qubit, or `n` when none does. Wide calls, which are rare, are taken
// as repeating nowhere after their first instance.
uint64_t instances_before_a_repeat(std::span<const IndexRun> runs, uint64_t n) {
    // With more than 8 operands, only instance 0 is checked: 0 if it repeats a qubit, otherwise n.
    if (runs.size() > 8) {
        ledger::Vector<uint64_t> first_instance;
        first_instance.reserve(runs.size());
        for (const IndexRun& run : runs) first_instance.push_back(run.start);
        return repeats_a_qubit(first_instance) ? 0 : n;
    }
    uint64_t first = n;
    // Computed in 128 bits, so start + i * step cannot wrap. A single-index run gives the same
    // index for every instance.
    auto index_at = [](const IndexRun& run, uint64_t i) -> __int128 {
        return run.count == 1 ? __int128(run.start) : __int128(run.start) + __int128(i) * run.step;
    };
    for (size_t a = 0; a < runs.size(); ++a) {
        for (size_t b = a + 1; b < runs.size(); ++b) {
            // index_a(i) - index_b(i) = offset + i * slope
            const __int128 offset = index_at(runs[a], 0) - index_at(runs[b], 0);
            const __int128 slope = index_at(runs[a], 1) - index_at(runs[b], 1) - offset;
            // With a slope of 0, the difference is constant: the operands collide at every
            // instance (result 0) or at none.
            if (slope == 0) {
                if (offset == 0) first = 0;
                continue;
            }
            // A collision needs a whole i. Because `first` starts at n, only solutions inside the
            // broadcast lower it.
            if (-offset % slope != 0) continue;
            const __int128 i = -offset / slope;
            if (i >= 0 && i < __int128(first)) first = static_cast<uint64_t>(i);
        }
    }
    return first;
}

}  // namespace

// Most statements of a large program are calls of a built-in gate with numbers for parameters
// and one indexed qubit per operand, such as `u3(0.25,-pi/2,3) q[7];`. Such a call is read on
// the tokens and expanded directly, without its syntax tree. It gives exactly what the general
// path gives: a parameter that is not a plain (perhaps negated) number is parsed and evaluated
// by the same expression code, and q[i] resolves to the register's first index plus i. Anything
// else, errors included, is left to the general path, which reads the statement again from its
// start.
std::optional<Status> Parser::simple_call() {
    // On any shape this path does not handle, give_up puts the position back at the statement's
    // start and returns no value. top_level_call then reads the statement again on the general
    // path, which also reports any errors.
    const size_t start = pos;
    auto give_up = [&]() -> std::optional<Status> {
        pos = start;
        return std::nullopt;
    };
    // `k` reads ahead without moving the stream position, which changes only while an expression
    // is being parsed.
    size_t k = pos;
    const Token name_token = tokens[k];
    const auto word = name_token.ident();
    if (!word) return give_up();
    const std::string_view name = *word;
    if (name == "inv" || name == "pow" || name == "ctrl" || name == "negctrl") return give_up();
    ++k;
    ledger::Vector<double>& params = scratch_params_;
    params.clear();
    if (tokens[k].is_symbol("(")) {
        ++k;
        if (!tokens[k].is_symbol(")")) {
            for (;;) {
                // `negated` is used as 0 or 1 to step over a leading minus. For `-0.5,`, the
                // number is at k + 1 and the comma at k + 2.
                const bool negated = tokens[k].is_symbol("-");
                const auto* number = std::get_if<Number>(&tokens[k + negated].kind);
                if (number != nullptr && (tokens[k + negated + 1].is_symbol(",") ||
                                          tokens[k + negated + 1].is_symbol(")"))) {
                    params.push_back(negated ? -number->value : number->value);
                    k += negated + 1;
                } else {
                    // For a parameter such as `-pi/2`, the expression is parsed from k through the
                    // stream position. k then resumes where the parse ended. A failure to parse or
                    // evaluate gives up, so that the general path reports it.
                    pos = k;
                    auto parsed = expression();
                    auto* expr = std::get_if<Expr>(&parsed);
                    if (expr == nullptr) return give_up();
                    auto value = expr->eval({});
                    if (!std::holds_alternative<double>(value)) return give_up();
                    params.push_back(std::get<double>(value));
                    k = pos;
                }
                if (tokens[k].is_symbol(")")) break;
                if (!tokens[k].is_symbol(",")) return give_up();
                ++k;
            }
        }
        // Steps over the closing `)`.
        ++k;
    }
    ledger::Vector<uint64_t>& qubits = scratch_qubits_;
    qubits.clear();
    // Each operand must be exactly `name [ number ]`, and operands must be separated by commas up
    // to `;`. The index must be a whole number from 0 up to below 2^64.
    for (;;) {
        const auto register_name = tokens[k].ident();
        if (!register_name || !tokens[k + 1].is_symbol("[")) return give_up();
        const auto* index = std::get_if<Number>(&tokens[k + 2].kind);
        if (index == nullptr || !tokens[k + 3].is_symbol("]")) return give_up();
        k += 4;
        const double v = index->value;
        if (!(v >= 0 && v - std::trunc(v) == 0 && v < 18446744073709551616.0)) return give_up();
        // Calls name the same register over and over, and a register, once declared, never
        // changes; the last one found is kept.
        if (*register_name != last_register_name_) {
            const auto found = program.qregs.find(*register_name);
            if (found == program.qregs.end()) return give_up();
            // The cached name is a view of the map's key.
            last_register_name_ = found->first;
            last_register_ = found->second;
        }
        // An index beyond the register gives up, so that the general path produces the
        // out-of-range error.
        if (static_cast<uint64_t>(v) >= last_register_.size) return give_up();
        qubits.push_back(last_register_.first + static_cast<uint64_t>(v));
        if (tokens[k].is_symbol(";")) break;
        if (!tokens[k].is_symbol(",")) return give_up();
        ++k;
    }
    // A call that names a qubit twice gives up, so that the general path reports it.
    if (qubits.size() >= 2 && repeats_a_qubit(qubits)) return give_up();
    // The position is moved past the `;`, and the call is expanded with no modifiers, at depth 0.
    pos = k + 1;
    Status failure = expand({}, name, params, qubits, name_token.line, name_token.column, program.instructions, 0);
    release_expansion_scratch();
    return failure;
}

Status Parser::top_level_call() {
    if (std::optional<Status> done = simple_call()) return std::move(*done);
    QASM_TRY_GET(parsed, call());
    QASM_TRY(consume(";"));
    // `after` is the position past the `;`. Resolving an indexed operand moves the stream position
    // back to it, and this is restored afterwards.
    const size_t after = pos;

    ledger::Vector<IndexRun>& runs = scratch_runs_;
    runs.clear();
    // Each operand becomes a run. An indexed one is read again at its recorded token by
    // operand_run, which does the register and range checks. A bare name covers its whole
    // register.
    for (const Operand& operand : parsed.operands) {
        if (operand.token != Operand::BARE) {
            pos = operand.token;
            auto resolved = operand_run(true);
            pos = after;
            if (auto* failure = std::get_if<QasmError>(&resolved)) return std::move(*failure);
            runs.push_back(std::get<IndexRun>(resolved));
        } else {
            const auto found = program.qregs.find(operand.name);
            if (found == program.qregs.end()) {
                return error(parsed.line, parsed.column,
                             message_of({"unknown qubit register `", operand.name, "`"}));
            }
            runs.push_back(IndexRun{found->second.first, 1, found->second.size});
        }
    }

    // The broadcast length: the largest length other than 1, or 1 when there is none.
    uint64_t n = 1;
    bool broadcast = false;
    // Run counts {1, 4, 4} give n = 4, and {1, 1} give n = 1. With {4, 3}, n becomes the larger,
    // 4, and the check below refuses the 3. An empty range alone gives n = 0, and no instance
    // runs.
    for (const IndexRun& run : runs) {
        if (run.count == 1) continue;
        n = broadcast ? std::max(n, run.count) : run.count;
        broadcast = true;
    }
    for (const IndexRun& run : runs) {
        if (run.count != 1 && run.count != n) {
            return error(parsed.line, parsed.column,
                         "registers of different sizes cannot be broadcast together");
        }
    }

    ledger::Vector<double> params;
    params.reserve(parsed.params.size());
    // Parameters are evaluated once, with no names bound, and shared by every instance.
    for (const Expr& expr : parsed.params) {
        QASM_TRY_GET(value, expr.eval({}));
        params.push_back(value);
    }

    // Every instance costs the same: the calls that run, up to the first that repeats a qubit,
    // are costed together before any is expanded. A call that runs none makes nothing and is not
    // costed: costing a call nested past the depth limit follows its nest down, which is done
    // once per read only because the expansion that follows ends the read with an error.
    const uint64_t instances = instances_before_a_repeat(runs, n);
    // top_level_cost is computed from the modifiers, the name and the parameter and operand
    // counts. Room is then made for `instances` copies of that cost.
    if (instances > 0) {
        const TopLevelCost top = top_level_cost(parsed.modifiers, parsed.name, params.size(), runs.size());
        if (top.fails) {
            // The first instance runs into the error, as each would, and ends the read.
            refuse_unless_it_fits(top.cost);
            QASM_TRY(call_error(parsed.modifiers, parsed.name, params.size(), runs.size(), false,
                                parsed.line, parsed.column, 0));
        }
        QASM_TRY(make_room_for(top.cost, instances, parsed.line, parsed.column, program.instructions));
    }
    ledger::Vector<uint64_t>& qubits = scratch_qubits_;
    // One qubit per operand, rewritten for each instance.
    qubits.resize(runs.size());
    // The flag is set only while the instances are expanded, and cleared before returning.
    calls_costed_ = true;
    Status failure;
    // Every instance makes the same gates on its own qubits: the first is expanded, the others
    // copy it.
    Expansion first;
    ledger::Vector<uint64_t> first_qubits;
    QubitPlaces first_places;
    // Instances are made in order and stop at the first failure, so the instructions made before a
    // repeated qubit stay made.
    for (uint64_t i = 0; i < n && !failure; ++i) {
        // A single-index run supplies the same qubit to every instance.
        for (size_t k = 0; k < runs.size(); ++k) qubits[k] = runs[k].count == 1 ? runs[k].start : runs[k].at(i);
        if (qubits.size() >= 2 && repeats_a_qubit(qubits)) {
            failure = error(parsed.line, parsed.column,
                            message_of({"`", parsed.name, "` is applied to the same qubit twice"}));
        } else if (first.copyable) {
            failure = charge(first.work);
            if (!failure) copy_expansion(program.instructions, first, first_places, qubits);
        } else {
            const Expansion started = start_expansion(program.instructions);
            failure = expand(parsed.modifiers, parsed.name, params, qubits, parsed.line, parsed.column,
                             program.instructions, 0);
            // The first expansion is recorded only when another instance follows. A single call,
            // therefore, is never recorded.
            if (!failure && i + 1 < n) {
                first = finish_expansion(started, parsed, program.instructions);
                first_qubits.assign(qubits.begin(), qubits.end());
                place_qubits(first_qubits, first_places);
            }
        }
    }
    calls_costed_ = false;
    // The scratch used by the expansions is given back, whether or not an instance failed.
    release_expansion_scratch();
    return failure;
}

}  // namespace qasm
