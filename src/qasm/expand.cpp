// Gate expansion: definitions, built-in gates, and modified calls turned into one matrix.
#include <cmath>

#include "error.hpp"
#include "qasm/gate.hpp"
#include "qasm/parser.hpp"
#include "reference.hpp"
#include "saturating.hpp"

namespace qasm {

namespace {

std::string u64(uint64_t value) { return std::to_string(value); }

// Complex multiply-adds of matrix work that count as one step of expansion work.
constexpr uint64_t MATRIX_WORK_PER_STEP = 16;

// The bytes an instruction holds on the heap: its qubit list and a matrix's entries.
uint64_t heap_bytes(const circuit::Instruction& instruction) {
    if (const auto* g = std::get_if<circuit::Instruction::Gate>(&instruction.step)) {
        return ledger::array_block_bytes(g->qubits.capacity(), sizeof(uint64_t)) +
               ledger::array_block_bytes(g->gate.unitary.entries.capacity(), sizeof(matrix::Complex));
    }
    if (const auto* b = std::get_if<circuit::Instruction::Barrier>(&instruction.step))
        return ledger::array_block_bytes(b->qubits.capacity(), sizeof(uint64_t));
    return 0;
}

// Entries an instruction adds to the expanded program (see Limits::program_entries).
uint64_t entries_of(const circuit::Instruction& instruction) {
    if (const auto* g = std::get_if<circuit::Instruction::Gate>(&instruction.step)) {
        const uint64_t matrix = g->gate.kind == circuit::GateKind::Unitary
                                    ? saturating::mul(g->gate.unitary.dim, g->gate.unitary.dim)
                                    : 0;
        return saturating::add(1 + g->qubits.size(), matrix);
    }
    if (std::holds_alternative<circuit::Instruction::Measure>(instruction.step)) return 3;
    if (std::holds_alternative<circuit::Instruction::Reset>(instruction.step)) return 2;
    return 1 + std::get<circuit::Instruction::Barrier>(instruction.step).qubits.size();
}

}  // namespace

void ProgramBytes::grow(uint64_t bytes) {
    reserved_.grow_to(saturating::add(saturating::add(held_, bytes), HEADROOM + STEP));
}

void Parser::emit(std::vector<circuit::Instruction>& output, circuit::Instruction&& instruction) {
    if (output.size() == output.capacity()) {
        // While the elements move, both arrays are live; only written elements are counted,
        // since capacity never written takes no memory.
        const size_t grown = std::max<size_t>(16, 2 * output.capacity());
        const uint64_t moved = output.size() * sizeof(circuit::Instruction);
        bytes_.add(moved);
        output.reserve(grown);
        bytes_.remove(moved);
    }
    bytes_.add(sizeof(circuit::Instruction) + heap_bytes(instruction));
    output.push_back(std::move(instruction));
}

void Parser::discard(std::vector<circuit::Instruction>& list) {
    uint64_t bytes = list.size() * sizeof(circuit::Instruction);
    for (const circuit::Instruction& instruction : list) bytes += heap_bytes(instruction);
    list.clear();
    bytes_.remove(bytes);
}

Status Parser::spend(uint64_t entries, uint64_t line, uint64_t column) {
    if (entries > budget.program_entries - entries_used_) {
        return error(line, column,
                     "the program expands past " + u64(budget.program_entries) +
                         " instruction entries (gates, qubits, bits and matrix entries)");
    }
    entries_used_ += entries;
    return std::nullopt;
}

Status Parser::charge(uint64_t work) {
    if (work > budget.expansion_work - work_done_) {
        return error(call_line_, call_column_,
                     "expanding the program takes more than " + u64(budget.expansion_work) +
                         " steps (gate calls, their qubits and parameter terms)");
    }
    work_done_ += work;
    return std::nullopt;
}

Status Parser::expand(std::span<const Modifier> modifiers, std::string_view name,
                      std::span<const double> params, std::span<const uint64_t> qubits,
                      uint64_t line, uint64_t column, std::vector<circuit::Instruction>& output,
                      uint64_t depth) {
    if (depth == 0) {
        call_line_ = line;
        call_column_ = column;
    }
    if (depth > limits::MAX_EXPANSION_DEPTH) {
        return error(line, column, message_of({"gate `", name, "` is defined recursively"}));
    }
    if (auto failure = charge(1 + qubits.size())) return failure;
    // A circuit never holds a gate on a repeated qubit; definitions could otherwise pass one
    // through (gate g a { cx a, a; }), so every call is held to the top-level rule.
    if (qubits.size() >= 2 && repeats_a_qubit(qubits)) {
        return error(line, column, message_of({"`", name, "` is applied to the same qubit twice"}));
    }
    if (!modifiers.empty()) {
        return expand_modified(modifiers, name, params, qubits, line, column, output, depth);
    }
    if (const auto found = program.definitions.find(name); found != program.definitions.end()) {
        return expand_definition(found->second, name, params, qubits, line, column, output, depth);
    }
    if (builtin_definitions != nullptr) {
        if (const auto found = builtin_definitions->find(name); found != builtin_definitions->end())
            return expand_definition(found->second, name, params, qubits, line, column, output, depth);
    }
    GateLookup lookup = gate(name, params);
    if (std::holds_alternative<UnknownGate>(lookup)) {
        return error(line, column, message_of({"unknown gate `", name, "`"}));
    }
    if (auto* wrong = std::get_if<WrongParameterCount>(&lookup)) {
        return error(line, column, std::move(wrong->message));
    }
    circuit::Gate& built = std::get<circuit::Gate>(lookup);
    const unsigned arity = built.arity();
    if (arity != qubits.size()) {
        return error(line, column,
                     message_of({"`", name, "` acts on ", u64(arity), " qubits, given ", u64(qubits.size())}));
    }
    circuit::Instruction instruction{
        circuit::Instruction::Gate{std::move(built), std::vector<uint64_t>(qubits.begin(), qubits.end())}};
    if (auto failure = spend(entries_of(instruction), call_line_, call_column_)) return failure;
    emit(output, std::move(instruction));
    return std::nullopt;
}

Status Parser::expand_definition(const Definition& definition, std::string_view name,
                                 std::span<const double> params, std::span<const uint64_t> qubits,
                                 uint64_t line, uint64_t column,
                                 std::vector<circuit::Instruction>& output, uint64_t depth) {
    if (params.size() != definition.params.size() || qubits.size() != definition.qubits.size()) {
        return error(line, column,
                     message_of({"`", name, "` takes ", u64(definition.params.size()), " parameters and ",
                                 u64(definition.qubits.size()), " qubits, given ", u64(params.size()), " and ",
                                 u64(qubits.size())}));
    }
    Bindings parameter_bindings;
    parameter_bindings.reserve(params.size());
    for (size_t i = 0; i < params.size(); ++i)
        parameter_bindings.emplace_back(definition.params[i], params[i]);

    ledger::Vector<double> values;
    ledger::Vector<uint64_t> mapped;
    for (const Call& body_call : definition.body) {
        values.clear();
        for (const Expr& expr : body_call.params) {
            if (auto failure = charge(expr.nodes.size())) return failure;
            auto value = expr.eval(parameter_bindings);
            if (auto* failure = std::get_if<QasmError>(&value)) return std::move(*failure);
            values.push_back(std::get<double>(value));
        }
        mapped.clear();
        for (const Operand& operand : body_call.operands) {
            if (operand.slot == Operand::NOT_A_QUBIT) {
                return error(body_call.line, body_call.column,
                             message_of({"unknown qubit `", operand.name, "` in the definition of `", name, "`"}));
            }
            mapped.push_back(qubits[operand.slot]);
        }
        if (auto failure = expand(body_call.modifiers, body_call.name, values, mapped,
                                  body_call.line, body_call.column, output, depth + 1)) {
            return failure;
        }
    }
    return std::nullopt;
}

Status Parser::expand_modified(std::span<const Modifier> modifiers, std::string_view name,
                               std::span<const double> params, std::span<const uint64_t> qubits,
                               uint64_t line, uint64_t column,
                               std::vector<circuit::Instruction>& output, uint64_t depth) {
    uint64_t controls = 0;
    for (const Modifier& modifier : modifiers) {
        if (modifier.kind == Modifier::Kind::Ctrl || modifier.kind == Modifier::Kind::NegCtrl) {
            controls = saturating::add(controls, modifier.count);
        }
    }
    if (qubits.size() <= controls) {
        return error(line, column,
                     message_of({"`", name, "` with ", u64(controls), " controls needs more qubits"}));
    }
    // The matrix has 4^n entries for n qubits; past a few qubits it cannot be held or built.
    if (qubits.size() > limits::MAX_MODIFIED_QUBITS) {
        return error(line, column,
                     message_of({"a modified `", name, "` on ", u64(qubits.size()), " qubits is too wide (at most ",
                                 u64(limits::MAX_MODIFIED_QUBITS), ")"}));
    }
    const unsigned k = static_cast<unsigned>(qubits.size() - controls);
    const uint64_t side = uint64_t{1} << k;

    // The bare expansion is scratch, uncounted however this ends; only the matrix built from
    // it stays in the program.
    struct Scratch {
        Parser& parser;
        std::vector<circuit::Instruction> list;
        ~Scratch() { parser.discard(list); }
    } bare{*this, {}};
    std::vector<uint64_t> bare_qubits(k);
    for (unsigned q = 0; q < k; ++q) bare_qubits[q] = q;
    Status inner = expand({}, name, params, bare_qubits, line, column, bare.list, depth + 1);
    for (const circuit::Instruction& instruction : bare.list) entries_used_ -= entries_of(instruction);
    if (inner) return inner;

    uint64_t work_per_column = 0;
    uint64_t bare_matrix_bytes = 0;
    for (const circuit::Instruction& instruction : bare.list) {
        const auto& g = std::get<circuit::Instruction::Gate>(instruction.step);
        const uint64_t dim = uint64_t{1} << g.gate.arity();
        work_per_column = saturating::add(work_per_column, saturating::mul(side, dim));
        bare_matrix_bytes = saturating::add(bare_matrix_bytes, matrix::Matrix::counted_bytes(dim));
    }
    if (saturating::mul(side, work_per_column) > limits::MAX_MODIFIER_WORK) {
        return error(line, column,
                     message_of({"`", name, "` expands to too many gates to apply modifiers to"}));
    }
    // Matrix arithmetic also counts toward the expansion's work, so that many small modified
    // calls cannot add up without bound either. A multiply-add is far cheaper than a call.
    if (auto failure = charge(saturating::mul(side, work_per_column) / MATRIX_WORK_PER_STEP + 64)) {
        return failure;
    }

    // The matrix under construction, then what the modifiers hold at once besides it.
    ledger::Reserved matrices_held(matrix::Matrix::counted_bytes(side));
    matrix::Matrix m = matrix::Matrix::identity(k);
    {
        ledger::Reserved building(bare_matrix_bytes +
                                  ledger::array_block_bytes(bare.list.size(), sizeof(matrix::Matrix)) +
                                  ledger::array_block_bytes(side, sizeof(matrix::Complex)));
        std::vector<matrix::Matrix> matrices;
        matrices.reserve(bare.list.size());
        for (const circuit::Instruction& instruction : bare.list)
            matrices.push_back(std::get<circuit::Instruction::Gate>(instruction.step).gate.matrix());
        std::vector<matrix::Complex> column_state(side);
        for (uint64_t t = 0; t < side; ++t) {
            std::fill(column_state.begin(), column_state.end(), matrix::Complex{});
            column_state[t] = matrix::Complex{1.0, 0.0};
            for (size_t g = 0; g < bare.list.size(); ++g) {
                const auto& step = std::get<circuit::Instruction::Gate>(bare.list[g].step);
                reference::apply(column_state, matrices[g], step.qubits);
            }
            for (uint64_t r = 0; r < side; ++r) m.at(r, t) = column_state[r];
        }
    }

    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
        switch (it->kind) {
            case Modifier::Kind::Inv:
                if (auto failure = charge(m.dim * m.dim / MATRIX_WORK_PER_STEP)) return failure;
                matrices_held.grow_to(2 * matrix::Matrix::counted_bytes(m.dim));
                m = m.adjoint();
                break;
            case Modifier::Kind::Pow: {
                if (auto failure = charge(it->exponent.nodes.size())) return failure;
                auto evaluated = it->exponent.eval({});
                if (auto* failure = std::get_if<QasmError>(&evaluated)) return std::move(*failure);
                const double x = std::get<double>(evaluated);
                if (!(x - std::trunc(x) == 0)) {
                    return error(line, column, "only integer powers are supported");
                }
                // The base, the running result, the next product and m itself.
                matrices_held.grow_to(4 * matrix::Matrix::counted_bytes(m.dim));
                const matrix::Matrix a = x < 0 ? m.adjoint() : m;
                const double magnitude = std::fabs(x);
                const uint64_t times = magnitude >= 18446744073709551616.0
                                           ? UINT64_MAX
                                           : static_cast<uint64_t>(magnitude);
                // Each product costs the left side's nonzero entries times the side, plus a
                // fresh result; the powers are taken one product at a time, as written.
                uint64_t nonzero = 0;
                for (const matrix::Complex& entry : a.entries)
                    if (!(entry.re * entry.re + entry.im * entry.im == 0)) ++nonzero;
                const uint64_t per_product =
                    saturating::add(saturating::mul(nonzero, a.dim), saturating::mul(a.dim, a.dim) + 64);
                if (saturating::mul(times, per_product) > limits::MAX_MODIFIER_WORK) {
                    return error(line, column,
                                 message_of({"a `pow` exponent of ", number_text(x), " is too large for `", name, "`"}));
                }
                if (auto failure = charge(times * per_product / MATRIX_WORK_PER_STEP)) return failure;
                matrix::Matrix result = matrix::Matrix::identity(m.num_qubits());
                for (uint64_t i = 0; i < times; ++i) result = a.mul(result);
                m = std::move(result);
                break;
            }
            case Modifier::Kind::Ctrl:
            case Modifier::Kind::NegCtrl: {
                // Bounded by the width check above, so the count fits.
                const unsigned n = static_cast<unsigned>(it->count);
                const uint64_t state = it->kind == Modifier::Kind::Ctrl ? (uint64_t{1} << n) - 1 : 0;
                const uint64_t side_after = m.dim << n;
                if (auto failure = charge(side_after * side_after / MATRIX_WORK_PER_STEP)) return failure;
                matrices_held.grow_to(matrix::Matrix::counted_bytes(m.dim) +
                                      matrix::Matrix::counted_bytes(side_after));
                m = m.controlled(n, state);
                break;
            }
        }
    }

    circuit::Instruction instruction{circuit::Instruction::Gate{
        circuit::Gate::from_matrix(std::move(m)), std::vector<uint64_t>(qubits.begin(), qubits.end())}};
    if (auto failure = spend(entries_of(instruction), call_line_, call_column_)) return failure;
    emit(output, std::move(instruction));
    return std::nullopt;
}

}  // namespace qasm
