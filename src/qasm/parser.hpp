// The OpenQASM reader: syntax trees kept unevaluated, the program under construction, and
// the parser that walks a token list statement by statement, expanding every gate call into
// circuit instructions as soon as its statement is read.
//
// Entry for callers that just want a circuit:
//   qasm::read(text) -> circuit::Circuit or qasm::QasmError
// It lexes and reads the built-in prelude (rccx, rc3x), lexes the text, reads it with the
// prelude's definitions, and builds the circuit from the instructions and the declared
// totals. The same steps are available one by one: qasm::lex, then Parser{tokens, program}
// and Parser::parse_program(), then the fields of Parser::program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "circuit.hpp"
#include "qasm/lexer.hpp"

namespace qasm {

// Success, or the first error.
using Status = std::optional<QasmError>;

// Parameter bindings of a definition: name and value, searched from the back so that the
// last of two equal names in a heading wins.
using Bindings = std::vector<std::pair<std::string_view, double>>;

// An arithmetic expression, stored flat in postfix order: every node follows its operands.
// Evaluation runs a value stack and destruction frees one array, so neither depends on how
// deeply the source nests (a chain of a million terms or a thousand parentheses alike).
struct Expr {
    enum class Op : uint8_t { Number, Name, Neg, Binary, Function };
    struct Node {
        Op op = Op::Number;
        char binary = 0;   // '+', '-', '*', '/', '^' for Binary ("**" is stored as '^')
        double value = 0;  // Number
        std::string name;  // Name, Function
        uint64_t line = 0, column = 0;  // Name, Function: the name token
    };
    std::vector<Node> nodes;  // postfix; the last node is the root

    // The value under the given parameter bindings. The constants pi, tau, euler (and π, τ,
    // ℇ) win over bindings. Division by zero and out-of-domain arguments give IEEE results.
    std::variant<double, QasmError> eval(const Bindings& bindings) const;
};

// A gate modifier, leftmost first in a call.
struct Modifier {
    enum class Kind : uint8_t { Pow, Inv, Ctrl, NegCtrl };
    Kind kind = Kind::Inv;
    Expr exponent;       // Pow only, unevaluated
    uint64_t count = 0;  // Ctrl and NegCtrl: at least 1
};

// One gate call as written. An operand is a bare name, or "#" and the token index of an
// operand with brackets, which is read again from the tokens when the call is resolved.
struct Call {
    std::vector<Modifier> modifiers;
    std::string name;
    std::vector<Expr> params;
    std::vector<std::string> operands;
    uint64_t line = 0, column = 0;  // the gate-name token
};

struct Definition {
    std::vector<std::string> params;
    std::vector<std::string> qubits;
    std::vector<Call> body;
    // For each body call, the heading position each operand names (the last of equal names),
    // or NOT_A_QUBIT; worked out once when the definition is read, so a call binds its
    // qubits without searching names.
    std::vector<std::vector<size_t>> operand_slots;
    static constexpr size_t NOT_A_QUBIT = SIZE_MAX;
};

struct Register {
    uint64_t first;  // flat index of element 0
    uint64_t size;
};

struct Program {
    std::vector<circuit::Instruction> instructions;
    std::unordered_map<std::string, Register> qregs;
    std::unordered_map<std::string, Register> cregs;
    std::unordered_map<std::string, Definition> definitions;
    uint64_t num_qubits = 0;
    uint64_t num_clbits = 0;
};

// Bounds that keep a hostile program from exhausting memory or time. The two budgets of a
// whole program are sized from the machine's memory, so that a program whose circuit fits
// comfortably in memory reads, while one that expands without end stops once it has used its
// share. Declarations cost nothing: register totals are bounded only by the 64-bit range, and
// every list a register operand would expand to is charged to the program size before it is
// built. The values a Limits starts with are the smallest budgets, those of for_memory(0).
struct Limits {
    // Qubits (and, separately, classical bits) a program may declare in total.
    uint64_t register_total = UINT64_MAX;
    // Size of the expanded program, counted as one per instruction plus one per qubit or bit it
    // names plus one per matrix entry of a gate given by its matrix.
    uint64_t program_entries = uint64_t{1} << 20;
    // Work of the whole expansion, counted as one per gate call plus one per qubit it names and
    // per expression node it evaluates, plus one per 16 complex multiply-adds of matrix work.
    // Calls that emit nothing (a gate with an empty body, nested so that it doubles at each
    // level) are bounded by this, not by the program size.
    uint64_t expansion_work = uint64_t{1} << 21;

    // The budgets for a machine of `memory_bytes`: the expanded program may take a quarter of
    // it, and the expansion twice as many steps as the program has entries (a program of
    // built-in gates takes at most one step per entry). Never below 2^20 entries.
    static Limits for_memory(double memory_bytes);
};

// Limits::for_memory of the memory budget as it stands now.
Limits machine_limits();

namespace limits {
// Widest call a modifier may turn into a matrix (2^10 x 2^10 complex entries, 16 MiB).
inline constexpr uint64_t MAX_MODIFIED_QUBITS = 10;
// Complex multiply-adds allowed for building one modified gate's matrix, and for its powers.
inline constexpr uint64_t MAX_MODIFIER_WORK = uint64_t{1} << 28;
// Deepest definition nesting; a call at a deeper level is refused as recursive.
inline constexpr uint64_t MAX_EXPANSION_DEPTH = 64;
}  // namespace limits

// A resolved register operand: count indices start, start + step, ... (all in range).
struct IndexRun {
    uint64_t start = 0;
    uint64_t step = 1;
    uint64_t count = 0;
    uint64_t at(uint64_t i) const { return start + i * step; }
};

class Parser {
public:
    std::vector<Token> tokens;  // ends with End
    Program program;
    size_t pos = 0;
    Limits budget;

    Parser(std::vector<Token> token_list, Program initial, const Limits& bounds = machine_limits())
        : tokens(std::move(token_list)), program(std::move(initial)), budget(bounds) {}

    // Reads every statement up to the End token into `program`. (A C++ class cannot have a
    // field and a method both called `program`; this is the reader's `program` step.)
    Status parse_program();

    // Cursor.
    Token next();
    std::variant<std::pair<std::string, Token>, QasmError> ident();
    std::variant<Token, QasmError> expect(std::string_view symbol);
    bool is_symbol(std::string_view symbol) const { return tokens[pos].is_symbol(symbol); }
    static QasmError error(uint64_t line, uint64_t column, std::string message) {
        return QasmError{line, column, std::move(message)};
    }

    // Expressions and plain integers.
    std::variant<Expr, QasmError> expression();
    std::variant<uint64_t, QasmError> integer();

    // Statements.
    Status declare(bool quantum, const std::string& name, uint64_t size, uint64_t line,
                   uint64_t column);
    Status measure(const IndexRun& qubits, const IndexRun& bits, uint64_t line, uint64_t column);
    std::variant<Call, QasmError> call();
    std::variant<std::vector<uint64_t>, QasmError> operand(bool quantum);
    std::variant<IndexRun, QasmError> operand_run(bool quantum);
    Status top_level_call();

    // Turns one resolved call into instructions appended to `output`.
    Status expand(const std::vector<Modifier>& modifiers, const std::string& name,
                  const std::vector<double>& params, const std::vector<uint64_t>& qubits,
                  uint64_t line, uint64_t column, std::vector<circuit::Instruction>& output,
                  uint64_t depth);

private:
    const Token& current() const { return tokens[pos]; }
    // expect() without handing back a copy of the token.
    Status consume(std::string_view symbol);
    void advance() {
        if (pos + 1 < tokens.size()) ++pos;
    }
    Status statement();
    // The common call, read and expanded without a syntax tree; nothing when the statement has
    // another shape or holds any error, which the general path then reads and reports.
    std::optional<Status> simple_call();
    Status gate_definition();
    Status version();
    Status include();
    Status register_declaration(bool quantum);
    Status declaration(bool quantum);
    Status measure_arrow();
    Status assignment();
    Status reset();
    Status barrier();
    Status global_phase();
    Status expand_definition(const Definition& definition, const std::string& name,
                             const std::vector<double>& params,
                             const std::vector<uint64_t>& qubits, uint64_t line, uint64_t column,
                             std::vector<circuit::Instruction>& output, uint64_t depth);
    Status expand_modified(const std::vector<Modifier>& modifiers, const std::string& name,
                           const std::vector<double>& params,
                           const std::vector<uint64_t>& qubits, uint64_t line, uint64_t column,
                           std::vector<circuit::Instruction>& output, uint64_t depth);
    // Accounts for an instruction about to be emitted (see Limits::program_entries).
    Status spend(uint64_t entries, uint64_t line, uint64_t column);
    // Accounts for expansion work (see Limits::expansion_work), reported at the outermost call.
    Status charge(uint64_t work);

    uint64_t entries_used_ = 0;  // live entries of the expanded program
    uint64_t work_done_ = 0;     // expansion work so far
    // Reused by every top-level call statement, which would otherwise allocate them afresh.
    std::vector<IndexRun> scratch_runs_;
    std::vector<uint64_t> scratch_qubits_;
    std::vector<double> scratch_params_;
    std::string scratch_name_;
    // The quantum register simple_call found last: its name (a key of program.qregs, whose
    // keys stay in place) and its value.
    std::string_view last_register_name_;
    Register last_register_{0, 0};
    // The outermost call being expanded: where a program that grows too large is reported.
    uint64_t call_line_ = 0, call_column_ = 0;
};

// Whether an index list names some index twice.
bool repeats_a_qubit(const std::vector<uint64_t>& qubits);

// The 352-byte built-in prelude that defines rccx and rc3x.
extern const std::string_view PRELUDE;

// The prelude's definitions, read afresh (an internal error "valid prelude" if it fails).
std::unordered_map<std::string, Definition> prelude_definitions();

// Lexes and reads `source` after the prelude and returns the circuit it describes.
std::variant<circuit::Circuit, QasmError> read(std::string_view source,
                                               const Limits& bounds = machine_limits());

}  // namespace qasm
