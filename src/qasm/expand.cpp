// Gate expansion: definitions, built-in gates, and modified calls turned into one matrix.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "error.hpp"
#include "qasm/gate.hpp"
#include "qasm/parser.hpp"
#include "reference.hpp"
#include "saturating.hpp"

namespace qasm {

namespace {

std::string u64(uint64_t value) { return std::to_string(value); }

// The errors of a call, whether it is made or only looked at for its error.
QasmError unknown_gate(std::string_view name, uint64_t line, uint64_t column) {
    return Parser::error(line, column, message_of({"unknown gate `", name, "`"}));
}
QasmError other_arity(std::string_view name, unsigned arity, uint64_t qubits, uint64_t line,
                      uint64_t column) {
    return Parser::error(line, column,
                         message_of({"`", name, "` acts on ", u64(arity), " qubits, given ", u64(qubits)}));
}

QasmError too_many_gates(std::string_view name, uint64_t line, uint64_t column) {
    return Parser::error(line, column,
                         message_of({"`", name, "` expands to too many gates to apply modifiers to"}));
}
QasmError power_too_large(double exponent, std::string_view name, uint64_t line, uint64_t column) {
    return Parser::error(line, column, message_of({"a `pow` exponent of ", number_text(exponent),
                                                   " is too large for `", name, "`"}));
}

// Matrix work in steps of about the time of a walk step (some 20 ns, measured on texts that
// spend the whole allowance on one kind): complex multiply-adds of a product, those of gates
// applied to a matrix's columns one at a time (gathered and scattered, each application with
// arrays of its own), and fresh entries, whose memory is touched for the first time (a large
// matrix's pages fault in one by one). Charged as multiply-adds alone, one at 16 to the step,
// the adjoints and products of a 1024 x 1024 matrix ran ten times slower than a step, and
// building a matrix from gates twice slower.
constexpr uint64_t MATRIX_WORK_PER_STEP = 16;
constexpr uint64_t BUILD_WORK_PER_STEP = 8;
constexpr uint64_t STEPS_PER_APPLICATION = 1;
constexpr uint64_t STEPS_PER_FRESH_ENTRY = 1;

// The multiply-adds and fresh entries of one product of a power of a `dim` x `dim` matrix with
// `nonzero` nonzero entries.
uint64_t product_work(uint64_t nonzero, uint64_t dim) {
    return saturating::add(saturating::mul(nonzero, dim), saturating::mul(dim, dim) + 64);
}

// How many products a `pow` exponent of `x` (an integer) takes.
uint64_t power_products(double x) {
    const double magnitude = std::fabs(x);
    return magnitude >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(magnitude);
}

// The bytes an instruction holds on the heap: a long qubit list and a matrix's entries.
uint64_t heap_bytes(const circuit::Instruction& instruction) {
    if (const auto* g = std::get_if<circuit::Instruction::Gate>(&instruction.step)) {
        return g->qubits.block_bytes() +
               ledger::array_block_bytes(g->gate.unitary.entries.capacity(), sizeof(matrix::Complex));
    }
    if (const auto* b = std::get_if<circuit::Instruction::Barrier>(&instruction.step)) return b->qubits.block_bytes();
    return 0;
}

// Entries an instruction adds to the expanded program: itself and each qubit or bit it names
// (what limits::WORK_PER_ENTRY is allowed for). A matrix's entries and a barrier's qubits are
// not among them: made by the thousand in microseconds, they would buy work far past what
// making them took.
uint64_t entries_of(const circuit::Instruction& instruction) {
    if (const auto* g = std::get_if<circuit::Instruction::Gate>(&instruction.step)) return 1 + g->qubits.size();
    if (std::holds_alternative<circuit::Instruction::Measure>(instruction.step)) return 3;
    if (std::holds_alternative<circuit::Instruction::Reset>(instruction.step)) return 2;
    return 1;
}

// Values the same to the bit: -0 and 0 make different angles, and a NaN is the same as itself.
bool same_bits(std::span<const double> a, std::span<const double> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

QasmError too_much_work(uint64_t allowed, uint64_t line, uint64_t column) {
    return Parser::error(line, column,
                         "expanding the program takes more than " + u64(allowed) +
                             " steps (gate calls, their qubits and parameter terms)");
}

}  // namespace

void ProgramBytes::grow(uint64_t bytes) {
    reserved_.grow_to(saturating::add(saturating::add(held_, bytes), HEADROOM + STEP));
}

namespace {

// The capacity a list grows to when it is full, whatever comes next: twice its own, so that
// many small calls grow it in amortised constant time.
size_t doubled(const circuit::Instructions& list) { return std::max<size_t>(16, 2 * list.capacity()); }

// The capacity that holds `needed` and an eighth more: what follows a large call (a
// measurement, a smaller call) then finds room without moving the list again.
uint64_t with_an_eighth_more(uint64_t needed) {
    return std::max<uint64_t>(16, saturating::add(needed, needed / 8));
}

}  // namespace

void Parser::grow_for(circuit::Instructions& output, uint64_t instructions) {
    const uint64_t needed = saturating::add(output.size(), instructions);
    if (needed <= output.capacity()) return;
    if (needed > output.max_size()) throw std::bad_alloc();
    const uint64_t roomy = std::min<uint64_t>(with_an_eighth_more(needed), output.max_size());
    // A known expansion grows the list once, before any of it is made: doubled as it was made,
    // the list moved up to half of it into an array up to twice its size. While the list moves,
    // the array it leaves and the one it takes are both mapped in full, as an address-space
    // limit counts them. So a call of more than an eighth of what the list holds (more than the
    // room a large call leaves after it) takes what it needs and an eighth more, or exactly what
    // it needs where the system maps no more; never a doubled list larger than that, which for
    // a call of 4.8 million instructions after one of 14.3 million mapped 32 million beside the
    // 16 million left, where 21 million were enough. Such a move is less than eight times the
    // call's own instructions, so the moves of large calls add up to less than eight times what
    // they make. A smaller call (emit's, one instruction at a time) doubles the list, for
    // amortised constant time, or else takes what it needs and an eighth more: never exactly
    // what it needs, which at the edge of memory would move the whole list again for each small
    // call after it.
    uint64_t wanted = doubled(output);
    uint64_t least = roomy;
    if (instructions > output.size() / 8) {
        wanted = needed <= wanted ? std::min(wanted, roomy) : roomy;
        least = needed;
    }
    // Only written elements are counted, since capacity never written takes no memory.
    const uint64_t moved = output.size() * sizeof(circuit::Instruction);
    bytes_.add(moved);
    try {
        try {
            output.reserve(wanted);
        } catch (const std::bad_alloc&) {
            if (least >= wanted) throw;
            output.reserve(least);
        }
    } catch (...) {
        bytes_.remove(moved);
        throw;
    }
    bytes_.remove(moved);
}

void Parser::emit(circuit::Instructions& output, circuit::Instruction&& instruction) {
    if (output.size() == output.capacity()) grow_for(output, 1);
    bytes_.add(sizeof(circuit::Instruction) + heap_bytes(instruction));
    output.push_back(std::move(instruction));
}

void Parser::discard(circuit::Instructions& list) {
    uint64_t bytes = list.size() * sizeof(circuit::Instruction);
    for (const circuit::Instruction& instruction : list) bytes += heap_bytes(instruction);
    list.clear();
    bytes_.remove(bytes);
}

uint64_t Parser::text_allowance() const {
    return saturating::add(budget.expansion_work, saturating::mul(limits::WORK_PER_CHARACTER, text_size_));
}

uint64_t Parser::work_allowance(uint64_t entries) const {
    return saturating::add(text_allowance(), saturating::mul(limits::WORK_PER_ENTRY, entries));
}

Status Parser::charge(uint64_t work) {
    if (work_done_ <= work_allowed_ && work <= work_allowed_ - work_done_) {
        work_done_ += work;
        return std::nullopt;
    }
    // The allowance grows with what the program holds, so it is worked out again only here.
    const uint64_t allowed = std::max(work_allowed_, work_allowance(entries_used_));
    work_allowed_ = allowed;
    if (work_done_ > allowed || work > allowed - work_done_) return too_much_work(allowed, call_line_, call_column_);
    work_done_ += work;
    return std::nullopt;
}

Status Parser::charge_matrix(uint64_t steps) {
    // Matrices are scratch but for the one each modified call keeps, so what the program holds
    // buys none of this work.
    const uint64_t allowed = text_allowance();
    if (matrix_work_done_ > allowed || steps > allowed - matrix_work_done_)
        return too_much_work(allowed, call_line_, call_column_);
    matrix_work_done_ += steps;
    return std::nullopt;
}

// ---- Costs worked out before a call is expanded ---------------------------------------------

namespace {

// `next` after `cost`: what `next` keeps adds up, and its peak stands on what `cost` keeps.
void then(ExpansionCost& cost, const ExpansionCost& next) {
    cost.peak = std::max(cost.peak, saturating::add(cost.bytes, next.peak));
    cost.bytes = saturating::add(cost.bytes, next.bytes);
    cost.entries = saturating::add(cost.entries, next.entries);
    cost.instructions = saturating::add(cost.instructions, next.instructions);
    cost.work = saturating::add(cost.work, next.work);
    cost.idle = saturating::add(cost.idle, next.idle);
    cost.dims = saturating::add(cost.dims, next.dims);
}

// `next` made and let go after `cost`: only its peak and its work remain, and the work kept
// nothing.
void then_scratch(ExpansionCost& cost, const ExpansionCost& next) {
    cost.peak = std::max(cost.peak, saturating::add(cost.bytes, next.peak));
    cost.work = saturating::add(cost.work, next.work);
    cost.idle = saturating::add(cost.idle, next.work);
}

// A call that keeps nothing spent all its work idle.
ExpansionCost kept_or_idle(ExpansionCost cost) {
    if (cost.entries == 0) cost.idle = cost.work;
    return cost;
}

// An instruction on `qubits` qubits with a matrix of `matrix_entries` entries, as emit counts it.
ExpansionCost instruction_cost(uint64_t qubits, uint64_t matrix_entries) {
    ExpansionCost cost;
    cost.bytes = saturating::add(saturating::add(sizeof(circuit::Instruction),
                                                 circuit::QubitList::block_bytes_for(qubits)),
                                 ledger::array_block_bytes(matrix_entries, sizeof(matrix::Complex)));
    cost.peak = cost.bytes;
    cost.entries = saturating::add(1, qubits);
    cost.instructions = 1;
    cost.dims = uint64_t{1} << qubits;
    return cost;
}

uint64_t parameter_nodes(const Call& call) {
    uint64_t nodes = 0;
    for (const Expr& expr : call.params) nodes = saturating::add(nodes, expr.nodes.size());
    return nodes;
}

// Whether a call in the body of `definition` fails before it is expanded, whatever the qubits
// and values passed: an expression names an unknown parameter or function, an operand an
// unknown qubit, or two operands the same qubit (the call's own qubits are all different).
// A walk to an error asks this of every body call it passes, so the usual few operands are
// compared in place.
bool body_call_fails(const Definition& definition, const Call& call) {
    for (const Expr& expr : call.params)
        if (expr.first_error()) return true;
    const auto& operands = call.operands;
    for (const Operand& operand : operands)
        if (operand.slot == Operand::NOT_A_QUBIT) return true;
    if (operands.size() <= 8) {
        for (size_t i = 0; i < operands.size(); ++i)
            for (size_t j = i + 1; j < operands.size(); ++j)
                if (operands[i].slot == operands[j].slot) return true;
        return false;
    }
    // Slots index the heading, so a wide call is checked in one pass.
    ledger::Vector<char> seen(definition.qubits.size(), 0);
    for (const Operand& operand : operands) {
        if (seen[operand.slot]) return true;
        seen[operand.slot] = 1;
    }
    return false;
}

uint64_t control_count(std::span<const Modifier> modifiers) {
    uint64_t controls = 0;
    for (const Modifier& modifier : modifiers) {
        if (modifier.kind == Modifier::Kind::Ctrl || modifier.kind == Modifier::Kind::NegCtrl)
            controls = saturating::add(controls, modifier.count);
    }
    return controls;
}

// The error that the modifiers of a call meet once its bare expansion, on `bare_qubits` qubits
// with gates of `bare_dims` (ExpansionCost::dims), has run, whatever the parameter values: too
// many gates to build the matrix from, or a `pow` exponent that is unknown, not an integer or
// too large for any matrix. Mirrors Parser::expand_modified, which may also refuse a `pow` too
// large for the matrix it built, whose nonzero entries depend on the values; here the fewest,
// one a column, are taken.
Status modifier_error(std::span<const Modifier> modifiers, std::string_view name,
                      uint64_t bare_qubits, uint64_t bare_dims, uint64_t line, uint64_t column) {
    const uint64_t side = uint64_t{1} << bare_qubits;
    if (saturating::mul(side, saturating::mul(side, bare_dims)) > limits::MAX_MODIFIER_WORK)
        return too_many_gates(name, line, column);
    uint64_t dim = side;
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
        if (it->kind == Modifier::Kind::Ctrl || it->kind == Modifier::Kind::NegCtrl) {
            dim <<= it->count;  // the call's width is checked first, so the count fits
            continue;
        }
        if (it->kind != Modifier::Kind::Pow) continue;
        auto evaluated = it->exponent.eval({});
        if (auto* failure = std::get_if<QasmError>(&evaluated)) return std::move(*failure);
        const double x = std::get<double>(evaluated);
        if (!(x - std::trunc(x) == 0)) return Parser::error(line, column, "only integer powers are supported");
        if (saturating::mul(power_products(x), product_work(dim, dim)) > limits::MAX_MODIFIER_WORK)
            return power_too_large(x, name, line, column);
    }
    return std::nullopt;
}

// How a call stands, once its callee's cost is known: what it costs when it runs to its end or
// to an error of the text, how much deeper it nests, and whether it fails whatever the depth.
struct CallShape {
    ExpansionCost cost;
    uint64_t height = 0;
    bool fails = false;
};

// A call with `modifiers` of `name` on `qubits` qubits and `params` parameters, whose name
// is `callee` (none for a built-in gate) of cost `callee_cost`. Mirrors Parser::expand.
CallShape shape_of_call(std::span<const Modifier> modifiers, std::string_view name, uint64_t params,
                   uint64_t qubits, const Definition* callee, const DefinitionCost* callee_cost) {
    CallShape shape;
    shape.cost.work = saturating::add(1, qubits);
    // The bare call: a definition's body, or one built-in gate.
    auto bare = [&](uint64_t bare_qubits) {
        CallShape inner;
        if (callee != nullptr) {
            if (params != callee->params.size() || bare_qubits != callee->qubits.size()) {
                inner.fails = true;
                return inner;
            }
            inner.cost = callee_cost->body;
            inner.height = callee->body.empty() ? 0 : callee_cost->height;
            inner.fails = callee_cost->fails;
            return inner;
        }
        // Known without building the gate, which a call costed once per body call it passes
        // made afresh (c4x is a 32 x 32 matrix).
        const ShapeLookup lookup = gate_shape(name, params);
        const auto* built = std::get_if<GateShape>(&lookup);
        if (built == nullptr || built->arity != bare_qubits) {
            inner.fails = true;
            return inner;
        }
        // Some built-in gates are stored as their matrix (c4x holds 1024 entries), which the
        // instruction keeps.
        inner.cost = instruction_cost(bare_qubits, built->matrix_entries);
        return inner;
    };
    if (modifiers.empty()) {
        const CallShape inner = bare(qubits);
        then(shape.cost, inner.cost);
        shape.height = inner.height;
        shape.fails = inner.fails;
        return shape;
    }
    const uint64_t controls = control_count(modifiers);
    if (qubits <= controls || qubits > limits::MAX_MODIFIED_QUBITS) {
        shape.fails = true;
        return shape;
    }
    // The bare expansion is one level deeper, and scratch; the matrix built from it stays.
    CallShape inner = bare(qubits - controls);
    inner.cost.work = saturating::add(inner.cost.work, 1 + qubits - controls);
    then_scratch(shape.cost, inner.cost);
    shape.height = saturating::add(inner.height, 1);
    // The bare expansion is made before the modifiers are checked against it.
    shape.fails = inner.fails || modifier_error(modifiers, name, qubits - controls, inner.cost.dims, 0, 0);
    if (shape.fails) return shape;
    for (const Modifier& modifier : modifiers) {
        shape.cost.work = saturating::add(shape.cost.work, modifier.exponent.nodes.size());
    }
    ExpansionCost made = instruction_cost(qubits, uint64_t{1} << (2 * qubits));
    // The bare list is let go only once the matrix is in the program.
    made.peak = saturating::add(made.bytes, inner.cost.bytes);
    made.work = 64;
    then(shape.cost, made);
    return shape;
}

CallShape shape_of(std::span<const Modifier> modifiers, std::string_view name, uint64_t params,
                   uint64_t qubits, const Definition* callee, const DefinitionCost* callee_cost) {
    CallShape shape = shape_of_call(modifiers, name, params, qubits, callee, callee_cost);
    shape.cost = kept_or_idle(shape.cost);
    return shape;
}

}  // namespace

const Definition* Parser::find_definition(std::string_view name) const {
    if (const auto found = program.definitions.find(name); found != program.definitions.end())
        return &found->second;
    if (builtin_definitions != nullptr) {
        if (const auto found = builtin_definitions->find(name); found != builtin_definitions->end())
            return &found->second;
    }
    return nullptr;
}

void Parser::definition_changes(std::string_view name) {
    if (definition_costs_.empty()) return;
    // Costs were worked out with the calls of `name` going elsewhere.
    if (find_definition(name) != nullptr || undefined_callees_.count(name) != 0) {
        definition_costs_.clear();
        undefined_callees_.clear();
    }
}

// Worked out depth first over the definitions it reaches, on a stack of its own (a chain of
// definitions may be longer than the native stack is deep); each definition once, so a chain
// that doubles at every level costs as much as its text.
const DefinitionCost& Parser::definition_cost(const Definition& definition) {
    {
        const auto [found, added] = definition_costs_.try_emplace(&definition);
        if (!added) return found->second;  // done: only a definition being worked out is not
    }
    struct Frame {
        const Definition* definition;
        size_t next;  // the body call to cost next
    };
    ledger::Vector<Frame> stack;
    stack.push_back(Frame{&definition, 0});
    while (!stack.empty()) {
        const Frame frame = stack.back();
        DefinitionCost& cost = definition_costs_.find(frame.definition)->second;
        const auto& body = frame.definition->body;
        if (frame.next == body.size() || cost.fails) {
            cost.done = true;
            stack.pop_back();
            continue;
        }
        const Call& call = body[frame.next];
        const Definition* callee = find_definition(call.name);
        const DefinitionCost* callee_cost = nullptr;
        if (callee != nullptr) {
            const auto [found, added] = definition_costs_.try_emplace(callee);
            if (added) {
                stack.push_back(Frame{callee, 0});
                continue;
            }
            callee_cost = &found->second;
        } else {
            undefined_callees_.emplace(call.name, 0);
        }
        stack.back().next += 1;
        CallShape shape;
        if (callee_cost != nullptr && !callee_cost->done) {
            shape.height = UINT64_MAX;  // it calls itself: the expansion ends at the depth limit
        } else if (body_call_fails(*frame.definition, call)) {
            shape.fails = true;
        } else {
            shape = shape_of(call.modifiers, call.name, call.params.size(), call.operands.size(),
                             callee, callee_cost);
        }
        // The call's parameters are evaluated whether or not it keeps anything.
        shape.cost.work = saturating::add(shape.cost.work, parameter_nodes(call));
        then(cost.body, kept_or_idle(shape.cost));
        cost.height = std::max(cost.height, saturating::add(shape.height, 1));
        cost.fails = cost.fails || shape.fails;
    }
    return definition_costs_.find(&definition)->second;
}

// The cost as far as the call runs: to its end, to the first error of the text, or to the
// first call nested too deep. A call that nests too deep is followed down the body calls that
// nest too deep, one per level, so this takes at most the depth limit's number of bodies.
ExpansionCost Parser::call_cost(std::span<const Modifier> modifiers, std::string_view name,
                                uint64_t params, uint64_t qubits, uint64_t depth) {
    if (depth > limits::MAX_EXPANSION_DEPTH) return {};
    const Definition* callee = find_definition(name);
    const DefinitionCost* callee_cost = callee != nullptr ? &definition_cost(*callee) : nullptr;
    const CallShape shape = shape_of(modifiers, name, params, qubits, callee, callee_cost);
    if (saturating::add(depth, shape.height) <= limits::MAX_EXPANSION_DEPTH) return shape.cost;
    // Nested too deep somewhere: the expansion stops at the first body call that is.
    ExpansionCost cost;
    cost.work = saturating::add(1, qubits);
    if (!modifiers.empty()) {
        then_scratch(cost, call_cost({}, name, params, qubits - control_count(modifiers), depth + 1));
        return kept_or_idle(cost);
    }
    for (const Call& call : callee->body) {
        cost.work = saturating::add(cost.work, parameter_nodes(call));
        if (body_call_fails(*callee, call)) break;
        then(cost, call_cost(call.modifiers, call.name, call.params.size(), call.operands.size(), depth + 1));
        const Definition* inner = find_definition(call.name);
        const CallShape inner_shape =
            shape_of(call.modifiers, call.name, call.params.size(), call.operands.size(), inner,
                     inner != nullptr ? &definition_cost(*inner) : nullptr);
        if (inner_shape.fails || saturating::add(depth + 1, inner_shape.height) > limits::MAX_EXPANSION_DEPTH)
            break;
    }
    return kept_or_idle(cost);
}

Parser::TopLevelCost Parser::top_level_cost(std::span<const Modifier> modifiers, std::string_view name,
                                            uint64_t params, uint64_t qubits) {
    const Definition* callee = find_definition(name);
    const CallShape shape = shape_of(modifiers, name, params, qubits, callee,
                                     callee != nullptr ? &definition_cost(*callee) : nullptr);
    // Only a call nested too deep is costed again, along its nest as far as it runs.
    const bool too_deep = shape.height > limits::MAX_EXPANSION_DEPTH;
    return TopLevelCost{too_deep ? call_cost(modifiers, name, params, qubits, 0) : shape.cost,
                        shape.fails || too_deep};
}

Status Parser::make_room_for(const ExpansionCost& each, uint64_t times, uint64_t line,
                             uint64_t column, circuit::Instructions& output) {
    if (times == 0) return std::nullopt;
    ExpansionCost all;
    all.bytes = saturating::mul(each.bytes, times);
    all.peak = saturating::add(saturating::mul(each.bytes, times - 1), each.peak);
    all.entries = saturating::mul(each.entries, times);
    all.instructions = saturating::mul(each.instructions, times);
    all.work = saturating::mul(each.work, times);
    // The walk that keeps what it makes is paid by the entries it keeps, WORK_PER_ENTRY each,
    // and past that, like the walk that keeps nothing, by the text's allowance alone: entries
    // held already (a broadcast measurement makes a million in milliseconds, with no walk at
    // all) buy none of it, or a short text could buy seconds with them.
    const uint64_t kept_walk = each.work - std::min(each.work, each.idle);
    const uint64_t paid = saturating::mul(limits::WORK_PER_ENTRY, each.entries);
    const uint64_t unpaid =
        saturating::mul(saturating::add(each.idle, kept_walk > paid ? kept_walk - paid : 0), times);
    // Refused as a count the ledger refuses, but before anything is made.
    if (all.peak > bytes_.room()) throw std::bad_alloc();
    const uint64_t unpaid_allowed = text_allowance();
    if (unpaid_costed_ > unpaid_allowed || unpaid > unpaid_allowed - unpaid_costed_)
        return too_much_work(unpaid_allowed, line, column);
    const uint64_t allowed = work_allowance(saturating::add(entries_used_, all.entries));
    if (work_done_ > allowed || all.work > allowed - work_done_) return too_much_work(allowed, line, column);
    unpaid_costed_ += unpaid;
    work_allowed_ = std::max(work_allowed_, allowed);
    grow_for(output, all.instructions);
    return std::nullopt;
}

void Parser::refuse_unless_it_fits(const ExpansionCost& cost) {
    if (cost.peak > bytes_.room()) throw std::bad_alloc();
}

Status Parser::make_room_for_copies(const circuit::Instruction& like, uint64_t times, uint64_t line,
                                    uint64_t column) {
    ExpansionCost each;
    each.bytes = each.peak = saturating::add(sizeof(circuit::Instruction), heap_bytes(like));
    each.entries = entries_of(like);
    each.instructions = 1;
    if (auto failure = make_room_for(each, times, line, column, program.instructions)) return failure;
    spend(saturating::mul(each.entries, times));
    return std::nullopt;
}

Status Parser::expand_call(std::span<const Modifier> modifiers, std::string_view name,
                           const Definition* callee, std::span<const double> params,
                           std::span<const uint64_t> qubits, uint64_t line, uint64_t column,
                           circuit::Instructions& output, uint64_t depth) {
    if (depth == 0) {
        call_line_ = line;
        call_column_ = column;
    }
    if (depth > limits::MAX_EXPANSION_DEPTH) return too_deep(name, line, column);
    if (auto failure = charge(1 + qubits.size())) return failure;
    // A circuit never holds a gate on a repeated qubit; definitions could otherwise pass one
    // through (gate g a { cx a, a; }), so every call is held to the top-level rule.
    if (qubits.size() >= 2 && repeats_a_qubit(qubits)) {
        return error(line, column, message_of({"`", name, "` is applied to the same qubit twice"}));
    }
    if (!modifiers.empty()) {
        entered_[depth] = EnteredCall{};
        return expand_modified(modifiers, name, params, qubits, line, column, output, depth);
    }
    if (const Definition* definition = callee) {
        entered_[depth] = EnteredCall{definition, name, line, column};
        // A built-in gate is one instruction, which the ledger counts as it is made; a
        // definition may expand to any number, costed before any is made.
        if (depth == 0 && !calls_costed_) {
            const TopLevelCost top = top_level_cost({}, name, params.size(), qubits.size());
            if (top.fails) {
                refuse_unless_it_fits(top.cost);
                if (Status failure = call_error({}, name, params.size(), qubits.size(), false, line, column, 0))
                    return failure;
            }
            if (auto failure = make_room_for(top.cost, 1, line, column, output)) return failure;
        }
        return expand_definition(*definition, name, params, qubits, line, column, output, depth);
    }
    GateLookup lookup = gate(name, params);
    if (std::holds_alternative<UnknownGate>(lookup)) return unknown_gate(name, line, column);
    if (auto* wrong = std::get_if<WrongParameterCount>(&lookup)) {
        return error(line, column, std::move(wrong->message));
    }
    circuit::Gate& built = std::get<circuit::Gate>(lookup);
    const unsigned arity = built.arity();
    if (arity != qubits.size()) return other_arity(name, arity, qubits.size(), line, column);
    if (!built.unitary.entries.empty()) ++matrices_made_;
    circuit::Instruction instruction{
        circuit::Instruction::Gate{std::move(built), circuit::QubitList(qubits)}};
    spend(entries_of(instruction));
    emit(output, std::move(instruction));
    return std::nullopt;
}

QasmError Parser::too_deep(std::string_view name, uint64_t line, uint64_t column) const {
    // The definition entered twice nearest the outermost call is the one that recurses; a chain
    // that is merely too deep names the call past the limit.
    for (size_t later = 1; later < entered_.size(); ++later) {
        const EnteredCall& call = entered_[later];
        if (call.definition == nullptr) continue;
        for (size_t earlier = 0; earlier < later; ++earlier) {
            if (entered_[earlier].definition == call.definition) {
                return error(call.line, call.column,
                             message_of({"gate `", call.name, "` is defined recursively"}));
            }
        }
    }
    return error(line, column, message_of({"gate `", name, "` is defined recursively"}));
}

Status Parser::call_error(std::span<const Modifier> modifiers, std::string_view name, uint64_t params,
                          uint64_t qubits, bool repeats, uint64_t line, uint64_t column, uint64_t depth) {
    // The checks of expand(), expand_modified() and expand_definition(), in their order.
    if (depth > limits::MAX_EXPANSION_DEPTH) return too_deep(name, line, column);
    if (repeats) return error(line, column, message_of({"`", name, "` is applied to the same qubit twice"}));
    const Definition* definition = find_definition(name);
    if (!modifiers.empty()) {
        entered_[depth] = EnteredCall{};
        const uint64_t controls = control_count(modifiers);
        if (qubits <= controls) {
            return error(line, column,
                         message_of({"`", name, "` with ", u64(controls), " controls needs more qubits"}));
        }
        if (qubits > limits::MAX_MODIFIED_QUBITS) {
            return error(line, column,
                         message_of({"a modified `", name, "` on ", u64(qubits), " qubits is too wide (at most ",
                                     u64(limits::MAX_MODIFIED_QUBITS), ")"}));
        }
        if (Status failure = call_error({}, name, params, qubits - controls, false, line, column, depth + 1))
            return failure;
        const CallShape bare = shape_of({}, name, params, qubits - controls, definition,
                                        definition != nullptr ? &definition_cost(*definition) : nullptr);
        return modifier_error(modifiers, name, qubits - controls, bare.cost.dims, line, column);
    }
    if (definition == nullptr) {
        const ShapeLookup lookup = gate_shape(name, params);
        if (std::holds_alternative<UnknownGate>(lookup)) return unknown_gate(name, line, column);
        if (const auto* wrong = std::get_if<WrongParameterCount>(&lookup)) return error(line, column, wrong->message);
        const unsigned arity = std::get<GateShape>(lookup).arity;
        if (arity != qubits) return other_arity(name, arity, qubits, line, column);
        return std::nullopt;
    }
    entered_[depth] = EnteredCall{definition, name, line, column};
    if (params != definition->params.size() || qubits != definition->qubits.size()) {
        return error(line, column,
                     message_of({"`", name, "` takes ", u64(definition->params.size()), " parameters and ",
                                 u64(definition->qubits.size()), " qubits, given ", u64(params), " and ",
                                 u64(qubits)}));
    }
    for (const Call& body_call : definition->body) {
        if (!body_call_fails(*definition, body_call)) {
            const Definition* callee = find_definition(body_call.name);
            const CallShape shape =
                shape_of(body_call.modifiers, body_call.name, body_call.params.size(), body_call.operands.size(),
                         callee, callee != nullptr ? &definition_cost(*callee) : nullptr);
            if (!shape.fails && saturating::add(depth + 1, shape.height) <= limits::MAX_EXPANSION_DEPTH) continue;
        }
        for (const Expr& expr : body_call.params)
            if (Status failure = expr.first_error()) return failure;
        ledger::Vector<uint64_t> slots;
        slots.reserve(body_call.operands.size());
        for (const Operand& operand : body_call.operands) {
            if (operand.slot == Operand::NOT_A_QUBIT) {
                return error(body_call.line, body_call.column,
                             message_of({"unknown qubit `", operand.name, "` in the definition of `", name, "`"}));
            }
            slots.push_back(operand.slot);
        }
        if (Status failure = call_error(body_call.modifiers, body_call.name, body_call.params.size(), slots.size(),
                                        slots.size() >= 2 && repeats_a_qubit(slots), body_call.line,
                                        body_call.column, depth + 1)) {
            return failure;
        }
    }
    return std::nullopt;
}

inline Status Parser::expand_definition(const Definition& definition, std::string_view name,
                                 std::span<const double> params, std::span<const uint64_t> qubits,
                                 uint64_t line, uint64_t column,
                                 circuit::Instructions& output, uint64_t depth) {
    if (params.size() != definition.params.size() || qubits.size() != definition.qubits.size()) {
        return error(line, column,
                     message_of({"`", name, "` takes ", u64(definition.params.size()), " parameters and ",
                                 u64(definition.qubits.size()), " qubits, given ", u64(params.size()), " and ",
                                 u64(qubits.size())}));
    }
    DepthScratch& scratch = depth_scratch_[depth];
    expansion_scratch_used_ = true;
    // The same definition is entered at the same depth over and over (a chain, a doubling, a
    // broadcast): the definitions its body calls are looked up once, not at every entry.
    if (scratch.callees_of != &definition || scratch.definitions_version != definitions_version_) {
        scratch.callees.clear();
        for (const Call& body_call : definition.body)
            scratch.callees.push_back(body_call.modifiers.empty() ? find_definition(body_call.name) : nullptr);
        scratch.callees_of = &definition;
        scratch.definitions_version = definitions_version_;
    }
    // Two in turn: the values and qubits of the body call being made, and of the last one
    // expanded, which a call of the same gate with the same values copies.
    std::array<BodyCallValues, 2>& held = scratch.calls;
    size_t index = 0;
    size_t current = 0;
    Expansion last;
    bool last_placed = false;  // copy_places_ holds the qubits `last` was made on
    for (const Call& body_call : definition.body) {
        const Definition* callee = scratch.callees[index++];
        BodyCallValues& call = held[current];
        call.values.clear();
        for (const Expr& expr : body_call.params) {
            if (auto failure = charge(expr.nodes.size())) return failure;
            auto value = expr.eval(params);
            if (auto* failure = std::get_if<QasmError>(&value)) return std::move(*failure);
            call.values.push_back(std::get<double>(value));
        }
        call.qubits.clear();
        for (const Operand& operand : body_call.operands) {
            if (operand.slot == Operand::NOT_A_QUBIT) {
                return error(body_call.line, body_call.column,
                             message_of({"unknown qubit `", operand.name, "` in the definition of `", name, "`"}));
            }
            call.qubits.push_back(qubits[operand.slot]);
        }
        const BodyCallValues& before = held[current ^ 1];
        if (last.copyable && body_call.modifiers.empty() && body_call.name == last.name &&
            call.qubits.size() == before.qubits.size() && same_bits(call.values, before.values) &&
            !(call.qubits.size() >= 2 && repeats_a_qubit(call.qubits))) {
            // The same expansion on other qubits: the last one's, which stays the one copied.
            // It ran into no error, and none depends on the qubits but a repeated one.
            if (auto failure = charge(last.work)) return failure;
            if (last.first != last.last) {
                if (!last_placed) place_qubits(before.qubits, copy_places_);
                last_placed = true;
                copy_expansion(output, last, copy_places_, call.qubits);
            }
            continue;
        }
        if (index == definition.body.size()) {
            // No call after it could copy it (a chain's only call).
            return expand_call(body_call.modifiers, body_call.name, callee, call.values, call.qubits,
                               body_call.line, body_call.column, output, depth + 1);
        }
        const Expansion started = start_expansion(output);
        if (auto failure = expand_call(body_call.modifiers, body_call.name, callee, call.values, call.qubits,
                                       body_call.line, body_call.column, output, depth + 1)) {
            return failure;
        }
        last = finish_expansion(started, body_call, output);
        last_placed = false;
        current ^= 1;
    }
    return std::nullopt;
}

Parser::Expansion Parser::start_expansion(const circuit::Instructions& output) const {
    Expansion started;
    started.first = output.size();
    started.work = work_done_;
    started.matrices = matrices_made_;
    return started;
}

Parser::Expansion Parser::finish_expansion(const Expansion& started, const Call& call,
                                           const circuit::Instructions& output) const {
    Expansion done;
    done.name = call.name;
    done.first = started.first;
    done.last = output.size();
    done.work = work_done_ - started.work;
    // A gate that holds a matrix is not copied: building a modified one reserves memory on the
    // way that a copy would not, which could refuse a later instance where its copy fits.
    done.copyable = call.modifiers.empty() && matrices_made_ == started.matrices;
    return done;
}

void Parser::place_qubits(std::span<const uint64_t> from, QubitPlaces& places) {
    places.from = from;
    places.sorted.clear();
    if (from.size() <= 8) return;
    for (size_t j = 0; j < from.size(); ++j) places.sorted.emplace_back(from[j], j);
    std::sort(places.sorted.begin(), places.sorted.end());
}

void Parser::copy_expansion(circuit::Instructions& output, const Expansion& expansion,
                            const QubitPlaces& places, std::span<const uint64_t> to) {
    // Every qubit of the expansion is one of the call's: from[j] becomes to[j].
    auto image = [&](uint64_t qubit) {
        if (places.sorted.empty()) {
            size_t j = 0;
            while (places.from[j] != qubit) ++j;
            return to[j];
        }
        const auto found = std::lower_bound(places.sorted.begin(), places.sorted.end(),
                                            std::pair<uint64_t, uint64_t>{qubit, 0});
        return to[found->second];
    };
    ledger::Vector<uint64_t>& mapped = copy_qubits_;
    for (size_t i = expansion.first; i < expansion.last; ++i) {
        const auto& source = std::get<circuit::Instruction::Gate>(output[i].step);
        mapped.clear();
        for (const uint64_t qubit : source.qubits) mapped.push_back(image(qubit));
        circuit::Instruction instruction{circuit::Instruction::Gate{source.gate, circuit::QubitList(mapped)}};
        spend(entries_of(instruction));
        emit(output, std::move(instruction));
    }
}

void Parser::let_go_of_expansion_scratch() {
    expansion_scratch_used_ = false;
    for (DepthScratch& scratch : depth_scratch_) {
        for (BodyCallValues& call : scratch.calls) {
            call.values = {};
            call.qubits = {};
        }
        scratch.callees = {};
        scratch.callees_of = nullptr;
    }
    copy_places_.sorted = {};
    copy_qubits_ = {};
}

Status Parser::expand_modified(std::span<const Modifier> modifiers, std::string_view name,
                               std::span<const double> params, std::span<const uint64_t> qubits,
                               uint64_t line, uint64_t column,
                               circuit::Instructions& output, uint64_t depth) {
    ++matrices_made_;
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
        circuit::Instructions list;
        ~Scratch() { parser.discard(list); }
    } bare{*this, {}};
    std::vector<uint64_t> bare_qubits(k);
    for (unsigned q = 0; q < k; ++q) bare_qubits[q] = q;
    ++scratch_depth_;
    Status inner = expand({}, name, params, bare_qubits, line, column, bare.list, depth + 1);
    --scratch_depth_;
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
        return too_many_gates(name, line, column);
    }
    // Matrix arithmetic counts toward the matrix work, so that many small modified calls
    // cannot add up without bound either.
    const uint64_t applications = saturating::mul(side, bare.list.size());
    if (auto failure = charge_matrix(saturating::add(
            saturating::add(saturating::mul(side, work_per_column) / BUILD_WORK_PER_STEP,
                            saturating::mul(applications, STEPS_PER_APPLICATION)),
            side * side * STEPS_PER_FRESH_ENTRY + 64))) {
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
                if (auto failure = charge_matrix(m.dim * m.dim * STEPS_PER_FRESH_ENTRY)) return failure;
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
                const uint64_t times = power_products(x);
                // Each product costs the left side's nonzero entries times the side, plus a
                // fresh result; the powers are taken one product at a time, as written.
                uint64_t nonzero = 0;
                for (const matrix::Complex& entry : a.entries)
                    if (!(entry.re * entry.re + entry.im * entry.im == 0)) ++nonzero;
                const uint64_t per_product = product_work(nonzero, a.dim);
                if (saturating::mul(times, per_product) > limits::MAX_MODIFIER_WORK) {
                    return power_too_large(x, name, line, column);
                }
                // A product's multiply-adds, and its fresh result.
                const uint64_t product_steps = nonzero * a.dim / MATRIX_WORK_PER_STEP +
                                               a.dim * a.dim * STEPS_PER_FRESH_ENTRY + 4;
                if (auto failure = charge_matrix(saturating::mul(times, product_steps))) return failure;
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
                if (auto failure = charge_matrix(side_after * side_after * STEPS_PER_FRESH_ENTRY)) return failure;
                matrices_held.grow_to(matrix::Matrix::counted_bytes(m.dim) +
                                      matrix::Matrix::counted_bytes(side_after));
                m = m.controlled(n, state);
                break;
            }
        }
    }

    circuit::Instruction instruction{circuit::Instruction::Gate{
        circuit::Gate::from_matrix(std::move(m)), std::vector<uint64_t>(qubits.begin(), qubits.end())}};
    spend(entries_of(instruction));
    emit(output, std::move(instruction));
    return std::nullopt;
}

}  // namespace qasm
