// The OpenQASM reader: syntax trees kept unevaluated, the program under construction, and
// the parser that walks the tokens statement by statement, expanding every gate call into
// circuit instructions as soon as its statement is read.
//
// Entry for callers that just want a circuit:
//   qasm::read(text) -> circuit::Circuit or qasm::QasmError
// It reads the text with the definitions of the built-in prelude (rccx, rc3x) in reach, and
// builds the circuit from the instructions and the declared totals. The same steps are
// available one by one: Parser{text, program} and Parser::parse_program(), then the fields of
// Parser::program.
//
// Names in the trees, tables and definitions are views of the text, which must outlive them.
// Everything the reader holds that grows with the text is counted in the memory ledger
// (ledger.hpp) before it is touched; a refused count is a std::bad_alloc out of the parser and
// of read().
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "circuit.hpp"
#include "ledger.hpp"
#include "qasm/lexer.hpp"
#include "saturating.hpp"

namespace qasm {

// Success, or the first error.
using Status = std::optional<QasmError>;

// A hash table counted in the ledger, keyed by names (views of the text).
template <class Value>
using NameMap = std::unordered_map<std::string_view, Value, std::hash<std::string_view>,
                                   std::equal_to<std::string_view>,
                                   ledger::Counted<std::pair<const std::string_view, Value>>>;

// A definition's parameter names and the heading position each stands for, sorted by name,
// each name once: the last of two equal names in a heading wins.
using ParameterSlots = ledger::Vector<std::pair<std::string_view, uint32_t>>;
ParameterSlots parameter_slots(std::span<const std::string_view> heading);

// An arithmetic expression, stored flat in postfix order: every node follows its operands.
// Evaluation runs a value stack and destruction frees one array, so neither depends on how
// deeply the source nests (a chain of a million terms or a thousand parentheses alike). Parts
// made of numbers and constants alone are worked out as they are read, with the operations
// evaluation would do, so an angle written as a sum of any length is one node.
struct Expr {
    enum class Op : uint8_t { Number, Name, Neg, Binary, Function };
    struct Node {
        Op op = Op::Number;
        char binary = 0;                // '+', '-', '*', '/', '^' for Binary ("**" is stored as '^')
        uint32_t line = 0, column = 0;  // Name, Function: the name token
        uint32_t slot = NO_SLOT;        // Name: the heading position it stands for, if any
        double value = 0;               // Number
        std::string_view name;          // Name, Function
    };
    static constexpr uint32_t NO_SLOT = UINT32_MAX;
    ledger::Vector<Node> nodes;  // postfix; the last node is the root

    // Gives each name the heading position it stands for, once, when a definition is read: a
    // call then finds a parameter's value by its position, whatever the heading's length.
    // Names the heading lacks stay unknown.
    void resolve(const ParameterSlots& slots);
    // The value with the parameter at heading position i worth values[i]; a name without a
    // position in `values` is unknown. The constants pi, tau, euler (and π, τ, ℇ) win over
    // parameters. Division by zero and out-of-domain arguments give IEEE results.
    std::variant<double, QasmError> eval(std::span<const double> values) const;
    // The error eval gives with the resolved names bound, whatever their values: it does not
    // depend on them, so a definition's expressions are checked once, without its calls.
    Status first_error() const;
};

// A gate modifier, leftmost first in a call.
struct Modifier {
    enum class Kind : uint8_t { Pow, Inv, Ctrl, NegCtrl };
    Kind kind = Kind::Inv;
    Expr exponent;       // Pow only, unevaluated
    uint64_t count = 0;  // Ctrl and NegCtrl: at least 1
};

// An operand of a gate call as written: a bare name, or a name with brackets, which is read
// again from the tokens (at `token`) when the call is resolved.
struct Operand {
    static constexpr size_t BARE = SIZE_MAX;
    static constexpr size_t NOT_A_QUBIT = SIZE_MAX;
    std::string_view name;
    size_t token = BARE;
    // In a definition's body: the heading position the name stands for (the last of equal
    // names), or NOT_A_QUBIT; worked out once when the definition is read, so a call binds its
    // qubits without searching names.
    size_t slot = NOT_A_QUBIT;
};

// One gate call as written.
struct Call {
    ledger::Vector<Modifier> modifiers;
    std::string_view name;
    ledger::Vector<Expr> params;
    ledger::Vector<Operand> operands;
    uint64_t line = 0, column = 0;  // the gate-name token
};

struct Definition {
    ledger::Vector<std::string_view> params;
    ledger::Vector<std::string_view> qubits;
    ledger::Vector<Call> body;
};

struct Register {
    uint64_t first;  // flat index of element 0
    uint64_t size;
};

struct Program {
    // Counted by the parser's ProgramBytes as it grows (the list becomes the circuit's).
    circuit::Instructions instructions;
    NameMap<Register> qregs;
    NameMap<Register> cregs;
    NameMap<Definition> definitions;
    uint64_t num_qubits = 0;
    uint64_t num_clbits = 0;
};

// The bytes of instruction lists and of what each instruction holds, counted in the ledger
// ahead of their use. The count grows a step at a time and always keeps HEADROOM bytes more
// than the lists hold, which covers the small allocations made before they can be counted (a
// built-in gate's matrix, an instruction's qubit list). It keeps its largest size until it
// goes, as the process keeps the memory freed lists leave behind; then what the lists held at
// most goes back as memory the C library keeps, and the rest, counted ahead and never made, is
// uncounted.
class ProgramBytes {
public:
    static constexpr uint64_t HEADROOM = uint64_t{1} << 16;
    static constexpr uint64_t STEP = uint64_t{1} << 20;

    ProgramBytes() : reserved_(HEADROOM) {}
    ~ProgramBytes() { reserved_.uncount_to(std::min(reserved_.bytes(), most_held_)); }
    ProgramBytes(const ProgramBytes&) = delete;
    ProgramBytes& operator=(const ProgramBytes&) = delete;

    // The most bytes that could still be added: what is counted but not held, and what the
    // ledger's limit leaves.
    uint64_t room() const {
        return saturating::add(reserved_.bytes() - HEADROOM - held_,
                               ledger::room_left().value_or(UINT64_MAX));
    }

    // Makes sure `bytes` more fit before they are allocated.
    void make_room(uint64_t bytes) {
        if (bytes > reserved_.bytes() - HEADROOM - held_) grow(bytes);
    }
    void add(uint64_t bytes) {
        make_room(bytes);
        held_ += bytes;
        most_held_ = std::max(most_held_, held_);
    }
    void remove(uint64_t bytes) { held_ -= bytes; }

private:
    void grow(uint64_t bytes);

    ledger::Reserved reserved_;  // at least held_ + HEADROOM
    uint64_t held_ = 0;
    uint64_t most_held_ = 0;
};

// Bounds that keep a hostile program from exhausting memory or time. What a program may take
// in memory is the ledger's to say: every call is costed from the text before any of it is
// expanded (a definition's cost is known once it is read, through its calls and modifiers), and
// one that cannot fit in what the ledger leaves is refused at once, as a refused count. Work
// that makes nothing that stays has no memory to blame, so it is bounded here, by allowances
// that grow with the text alone: the walk through calls that make nothing (calls of gates with
// empty bodies, nested so that they double at each level, and the bare expansions a modifier
// builds its matrix from), and, apart, the matrix work of modifiers. The walk of a call that
// makes part of the program may take more, in proportion to what that call makes.
// Declarations cost nothing: register totals are bounded only by the 64-bit range.
struct Limits {
    // Qubits (and, separately, classical bits) a program may declare in total.
    uint64_t register_total = UINT64_MAX;
    // Expansion work allowed whatever the program's size (a few tenths of a second), counted as
    // one step per gate call plus one per qubit it names and per expression node it evaluates.
    // It bounds, with limits::WORK_PER_CHARACTER, the walk through calls that make nothing and
    // what the walk of each call takes past limits::WORK_PER_ENTRY for each entry it makes.
    // Modifiers' matrix work has an allowance of the same size of its own, counted in steps of
    // about the time of a walk step (MATRIX_WORK_PER_STEP multiply-adds): enough for a short
    // text that builds many modified matrices of a long definition.
    uint64_t expansion_work = uint64_t{1} << 24;
};

namespace limits {
// Widest call a modifier may turn into a matrix (2^10 x 2^10 complex entries, 16 MiB).
inline constexpr uint64_t MAX_MODIFIED_QUBITS = 10;
// Complex multiply-adds allowed for building one modified gate's matrix, and for its powers.
inline constexpr uint64_t MAX_MODIFIER_WORK = uint64_t{1} << 28;
// Deepest definition nesting; a call at a deeper level is refused as recursive.
inline constexpr uint64_t MAX_EXPANSION_DEPTH = 64;
// Expansion work allowed for each byte of the text, in each allowance: a call written in the
// text takes less work than it has characters.
inline constexpr uint64_t WORK_PER_CHARACTER = 4;
// Walk work allowed a call for each entry it makes (a gate or measurement and each qubit or bit
// it names, a reset and its qubit, a barrier): a program nested to the deepest level takes less
// per entry it makes. Entries made by the thousand in microseconds buy none: a matrix's (the
// 1024 of a c4x bought two milliseconds of `pow` products at this rate), and a barrier's qubits.
// Nor do entries the program holds already pay for another call's walk, nor for the walk that
// makes nothing or for matrix work: a short text that held 64 MiB of gates or measurements
// bought seconds of any of them with it.
inline constexpr uint64_t WORK_PER_ENTRY = 4 * MAX_EXPANSION_DEPTH;
}  // namespace limits

// What expanding a call adds, worked out from the definitions before any of it is made.
struct ExpansionCost {
    uint64_t bytes = 0;    // the program's instructions and what they hold, kept
    uint64_t peak = 0;     // the most bytes held at once on the way (scratch lists too), >= bytes
    uint64_t entries = 0;  // entries kept (an instruction, its qubits and bits)
    uint64_t instructions = 0;  // instructions kept
    uint64_t work = 0;     // walk work, as Parser::charge counts it
    uint64_t idle = 0;     // the part of `work` spent in calls that keep nothing (<= work)
    uint64_t dims = 0;     // the sum of 2^arity over the gates kept: what a modifier's matrix
                           // is built from, column by column
};

// A definition's cost: that of its body, as far as it runs. The body stops at the first call
// that fails whatever the qubits and parameter values (an unknown gate, parameter or qubit, a
// count that does not match, a repeated qubit, a modifier that cannot apply), or at a call
// nested past limits::MAX_EXPANSION_DEPTH, which `height` tells.
struct DefinitionCost {
    ExpansionCost body;
    uint64_t height = 0;  // deepest nesting of its expansion below the call; UINT64_MAX when
                          // it calls itself, through any chain
    bool fails = false;   // the body meets an error of the text itself
    bool done = false;    // false while it is being worked out (a call of it then is a cycle)
};

// A name as the text spells it, and where it starts.
struct NameAt {
    std::string_view text;
    uint32_t line = 0, column = 0;
};

// A resolved register operand: count indices start, start + step, ... (all in range).
struct IndexRun {
    uint64_t start = 0;
    uint64_t step = 1;
    uint64_t count = 0;
    uint64_t at(uint64_t i) const { return start + i * step; }
};

class Parser {
public:
    TokenStream tokens;
    Program program;
    size_t pos = 0;
    Limits budget;

    // `source` must outlive the parser and its program.
    // Definitions a call finds when the program has none of its name (the prelude's).
    const NameMap<Definition>* builtin_definitions = nullptr;

    explicit Parser(std::string_view source, const Limits& bounds = Limits{})
        : tokens(source), budget(bounds), text_size_(source.size()) {}

    // Reads every statement up to the End token into `program`. (A C++ class cannot have a
    // field and a method both called `program`; this is the reader's `program` step.)
    Status parse_program();

    // Cursor.
    Token next();
    std::variant<NameAt, QasmError> ident();
    std::variant<Token, QasmError> expect(std::string_view symbol);
    bool is_symbol(std::string_view symbol) { return tokens[pos].is_symbol(symbol); }
    static QasmError error(uint64_t line, uint64_t column, std::string message) {
        return QasmError{line, column, std::move(message)};
    }

    // Expressions and plain integers.
    std::variant<Expr, QasmError> expression();
    std::variant<uint64_t, QasmError> integer();

    // Statements.
    Status declare(bool quantum, std::string_view name, uint64_t size, uint64_t line,
                   uint64_t column);
    Status measure(const IndexRun& qubits, const IndexRun& bits, uint64_t line, uint64_t column);
    std::variant<Call, QasmError> call();
    std::variant<IndexRun, QasmError> operand_run(bool quantum);
    Status top_level_call();

    // Turns one resolved call into instructions appended to `output`.
    Status expand(std::span<const Modifier> modifiers, std::string_view name,
                  std::span<const double> params, std::span<const uint64_t> qubits,
                  uint64_t line, uint64_t column, circuit::Instructions& output,
                  uint64_t depth) {
        const Definition* callee = modifiers.empty() ? find_definition(name) : nullptr;
        return expand_call(modifiers, name, callee, params, qubits, line, column, output, depth);
    }

private:
    const Token& current() { return tokens[pos]; }
    // expect() without handing back a copy of the token.
    Status consume(std::string_view symbol);
    // Stays on the End token once there.
    void advance() {
        if (!tokens[pos].is_end()) ++pos;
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
    // Inlined in expand_call, its one caller, so that a level of a walk is one native frame:
    // the returns of a walk 64 levels deep outrun what the processor predicts, each frame's.
    [[gnu::always_inline]] inline Status expand_definition(const Definition& definition, std::string_view name,
                             std::span<const double> params, std::span<const uint64_t> qubits,
                             uint64_t line, uint64_t column,
                             circuit::Instructions& output, uint64_t depth);
    // expand() with the definition `name` calls looked up already (none for a built-in gate,
    // and for a modified call, which looks up its bare call).
    Status expand_call(std::span<const Modifier> modifiers, std::string_view name, const Definition* callee,
                       std::span<const double> params, std::span<const uint64_t> qubits, uint64_t line,
                       uint64_t column, circuit::Instructions& output, uint64_t depth);
    Status expand_modified(std::span<const Modifier> modifiers, std::string_view name,
                           std::span<const double> params, std::span<const uint64_t> qubits,
                           uint64_t line, uint64_t column,
                           circuit::Instructions& output, uint64_t depth);
    // The error that expanding a call meets, the one expand() would return, found from the
    // text and the definitions alone, which fix every such error whatever the parameter values
    // (but for a `pow` refused as too large only for the nonzero entries the values give: it
    // is taken to pass). Nothing is made or charged, and a body call that its cost shows to run
    // to its end is passed over, so this reads one body per level, down to the failing call.
    // `repeats`: the call's qubits name one twice. Limits on memory and work are the caller's.
    Status call_error(std::span<const Modifier> modifiers, std::string_view name, uint64_t params,
                      uint64_t qubits, bool repeats, uint64_t line, uint64_t column, uint64_t depth);
    // A call's expansion, output[first, last), and the walk work it was charged: the same call
    // with the same values on other qubits makes the same gates, charged the same, so it is
    // copied rather than walked again, unless it made a gate that holds a matrix.
    struct Expansion {
        std::string_view name;  // of the gate called, without modifiers
        size_t first = 0, last = 0;
        uint64_t work = 0;
        uint64_t matrices = 0;  // while under way: matrices_made_ when it started
        bool copyable = false;
    };
    Expansion start_expansion(const circuit::Instructions& output) const;
    Expansion finish_expansion(const Expansion& started, const Call& call,
                               const circuit::Instructions& output) const;
    // The qubits an expansion was made on, and where each stands among them: sorted by qubit
    // when there are more than a few, which are scanned in place.
    struct QubitPlaces {
        std::span<const uint64_t> from;
        ledger::Vector<std::pair<uint64_t, uint64_t>> sorted;  // (from[j], j)
    };
    static void place_qubits(std::span<const uint64_t> from, QubitPlaces& places);
    // Appends a copy of an expansion made on qubits places.from, with each from[j] replaced by
    // to[j], entries spent and bytes counted as emit counts them. The caller charges its work.
    void copy_expansion(circuit::Instructions& output, const Expansion& expansion,
                        const QubitPlaces& places, std::span<const uint64_t> to);
    // Lets go of the buffers an outermost call reused through its expansion, if it used them.
    void release_expansion_scratch() {
        if (expansion_scratch_used_) let_go_of_expansion_scratch();
    }
    void let_go_of_expansion_scratch();
    // Appends an instruction to a list, its bytes and the list's growth counted in bytes_.
    void emit(circuit::Instructions& output, circuit::Instruction&& instruction);
    // Uncounts a list's instructions and empties it.
    void discard(circuit::Instructions& list);
    // Accounts for entries about to be emitted, unless into a bare expansion, let go once its
    // matrix is built.
    void spend(uint64_t entries) {
        if (scratch_depth_ == 0) entries_used_ = saturating::add(entries_used_, entries);
    }
    // Accounts for walk work (see Limits::expansion_work), reported at the outermost call.
    Status charge(uint64_t work);
    // Accounts for a modifier's matrix work, in steps, reported at the outermost call.
    Status charge_matrix(uint64_t steps);
    // The walk work allowed while the program holds `entries`.
    uint64_t work_allowance(uint64_t entries) const;
    // The work allowed whatever the program holds: the walk that makes nothing may take as
    // much, and matrix work as much again.
    uint64_t text_allowance() const;

    // The definition a call of `name` expands, or none for a built-in gate (or unknown name).
    const Definition* find_definition(std::string_view name) const;
    // The cost of a definition under the definitions as they stand, worked out once.
    const DefinitionCost& definition_cost(const Definition& definition);
    // The cost of a call of `name` with `params` parameters on `qubits` qubits at `depth`, as
    // far as it runs.
    ExpansionCost call_cost(std::span<const Modifier> modifiers, std::string_view name,
                            uint64_t params, uint64_t qubits, uint64_t depth);
    // A top-level call's cost, and whether its expansion meets an error of the text (a failing
    // call or one nested past limits::MAX_EXPANSION_DEPTH), from one look at its shape.
    struct TopLevelCost {
        ExpansionCost cost;
        bool fails = false;
    };
    TopLevelCost top_level_cost(std::span<const Modifier> modifiers, std::string_view name,
                                uint64_t params, uint64_t qubits);
    // Before `times` calls that each cost `each` are expanded into `output`: refuses them at
    // once with std::bad_alloc when they cannot fit in memory, or with an error when their work
    // passes the allowance; otherwise grows `output` for them (grow_for).
    Status make_room_for(const ExpansionCost& each, uint64_t times, uint64_t line, uint64_t column,
                         circuit::Instructions& output);
    // Makes `output` hold `instructions` more before any is made, its move counted as it
    // happens. More than an eighth of what it holds grow it to what they need and an eighth
    // more, or to twice its capacity where that is less and holds them (exactly what they need
    // where the system maps neither); fewer double it, as emit grows a full list (what they
    // need and an eighth more where the doubled list is not mapped).
    void grow_for(circuit::Instructions& output, uint64_t instructions);
    // Before the error of a call that fails is reported: the part of it that runs first, as
    // far as its cost goes, must fit in memory, or the call is refused so, as it would be made
    // first. Its work is never done, so the allowance does not bound it.
    void refuse_unless_it_fits(const ExpansionCost& cost);
    // As make_room_for, for `times` instructions like `like` (measurements, resets), whose
    // entries are then spent.
    Status make_room_for_copies(const circuit::Instruction& like, uint64_t times, uint64_t line,
                                uint64_t column);
    // A new definition of `name` may change what the worked-out costs called.
    void definition_changes(std::string_view name);
    // The error of a call of `name` at `line`:`column` nested past limits::MAX_EXPANSION_DEPTH.
    QasmError too_deep(std::string_view name, uint64_t line, uint64_t column) const;

    uint64_t entries_used_ = 0;  // live entries of the expanded program
    uint64_t work_done_ = 0;     // walk work so far
    uint64_t work_allowed_ = 0;  // walk work allowed so far (grows with the program)
    uint64_t unpaid_costed_ = 0;  // walk work costed so far that what it keeps does not pay for
    uint64_t matrix_work_done_ = 0;  // modifiers' matrix work so far, in steps
    uint64_t scratch_depth_ = 0;     // bare expansions under way, whose entries are let go
    bool calls_costed_ = false;  // the top-level calls being expanded were costed together
    uint64_t text_size_ = 0;
    // Costs of the definitions called so far, and the names their calls found no definition of.
    std::unordered_map<const Definition*, DefinitionCost, std::hash<const Definition*>,
                       std::equal_to<const Definition*>,
                       ledger::Counted<std::pair<const Definition* const, DefinitionCost>>>
        definition_costs_;
    NameMap<char> undefined_callees_;
    ProgramBytes bytes_;
    // Reused by every top-level call statement, which would otherwise allocate them afresh.
    ledger::Vector<IndexRun> scratch_runs_;
    ledger::Vector<uint64_t> scratch_qubits_;
    ledger::Vector<double> scratch_params_;
    // The quantum register simple_call found last: its name and its value.
    std::string_view last_register_name_;
    Register last_register_{0, 0};
    // The outermost call being expanded: where a program that grows too large is reported.
    uint64_t call_line_ = 0, call_column_ = 0;
    // The calls the expansion is inside, by depth: each definition entered and the call that
    // entered it (a modified call holds none, as its bare call enters the definition one level
    // deeper).
    struct EnteredCall {
        const Definition* definition = nullptr;
        std::string_view name;
        uint64_t line = 0, column = 0;
    };
    std::array<EnteredCall, limits::MAX_EXPANSION_DEPTH + 1> entered_{};
    // Gates made that hold a matrix (built-in or modified), so far.
    uint64_t matrices_made_ = 0;
    // By depth, what expand_definition works out for the body it expands: the definitions its
    // calls enter, and the evaluated parameters and mapped qubits of its calls. Reused through
    // a top-level call and let go after it.
    struct BodyCallValues {
        ledger::Vector<double> values;
        ledger::Vector<uint64_t> qubits;
    };
    struct DepthScratch {
        std::array<BodyCallValues, 2> calls;
        const Definition* callees_of = nullptr;  // the definition whose body `callees` follows
        uint64_t definitions_version = 0;
        ledger::Vector<const Definition*> callees;  // none for a built-in or modified call
    };
    std::array<DepthScratch, limits::MAX_EXPANSION_DEPTH + 1> depth_scratch_{};
    // Counts the definitions read, which may change what a name calls.
    uint64_t definitions_version_ = 0;
    QubitPlaces copy_places_;
    ledger::Vector<uint64_t> copy_qubits_;
    bool expansion_scratch_used_ = false;
};

// Whether an index list names some index twice.
bool repeats_a_qubit(std::span<const uint64_t> qubits);

// The 352-byte built-in prelude that defines rccx and rc3x.
extern const std::string_view PRELUDE;

// The prelude's definitions, read once for the process (an internal error "valid prelude" if
// that fails): a few kilobytes, counted in the ledger for good.
const NameMap<Definition>& prelude_definitions();

// Builds what the reader makes once for the process (its keyword and gate tables, the prelude's
// definitions); called at import (see system_info::process_wide).
void make_constants();

// Reads `source` after the prelude and returns the circuit it describes, or the first lexical
// error of the text, or else the first other error. Runs inside a ledger::Scope; throws
// std::bad_alloc when the ledger (or the system) refuses memory, unless the text holds a lexical
// error, which is then returned: a call whose expansion cannot fit is refused so before any of
// it is made. The bounds on work are `bounds`.
std::variant<circuit::Circuit, QasmError> read(std::string_view source, const Limits& bounds = Limits{});

}  // namespace qasm
