/*
 * Turns a range of circuit instructions, or a list of already made ops, into ops of targets,
 * controls and a matrix, and greedily fuses them into groups of at most `max_width` qubits that
 * are emitted one at a time. fuse_each builds a QubitReach table, then fuse_positions seeds a
 * group at each untaken position and runs scan twice: first for overlapping ops only, then for any
 * op that fits. Members are multiplied in program order into one matrix on the sorted group
 * qubits. Each scan calls start_scan before mark_blocked and all_blocked_from, so a scan can stop
 * once every qubit still used later is blocked.
 */
#include "statevector/fusion.hpp"

#include <algorithm>
#include <optional>

#include "error.hpp"
#include "ledger.hpp"

namespace fusion {
namespace {

using circuit::GateKind;
using circuit::Instruction;

// The base kind and number of leading controls of a controlled kind.
struct ControlledForm {
    unsigned controls;
    GateKind base;
};

// A kind with no entry here has no controls and is applied as its plain matrix on all its qubits;
// CSWAP is one control over SWAP on two targets.
std::optional<ControlledForm> controlled_form(GateKind kind) {
    switch (kind) {
        case GateKind::CX: return ControlledForm{1, GateKind::X};
        case GateKind::CY: return ControlledForm{1, GateKind::Y};
        case GateKind::CZ: return ControlledForm{1, GateKind::Z};
        case GateKind::CH: return ControlledForm{1, GateKind::H};
        case GateKind::CP: return ControlledForm{1, GateKind::P};
        case GateKind::CRX: return ControlledForm{1, GateKind::RX};
        case GateKind::CRY: return ControlledForm{1, GateKind::RY};
        case GateKind::CRZ: return ControlledForm{1, GateKind::RZ};
        case GateKind::CSWAP: return ControlledForm{1, GateKind::SWAP};
        case GateKind::CCX: return ControlledForm{2, GateKind::X};
        default: return std::nullopt;
    }
}

unsigned leading_controls(const circuit::Gate& gate) {
    const std::optional<ControlledForm> form = controlled_form(gate.kind);
    return form ? form->controls : 0;
}

// Entry i's gate instruction, or none for a made op or an entry that is no gate.
const Instruction::Gate* gate_at(const OpList& list, std::size_t i) {
    // A made-op list has no circuit, so it has no instruction; entry i is instruction first + i of
    // the circuit.
    if (list.circuit == nullptr) return nullptr;
    return std::get_if<Instruction::Gate>(&list.circuit->instructions[list.first + i].step);
}

bool contains(std::span<const uint64_t> list, uint64_t q) {
    return std::find(list.begin(), list.end(), q) != list.end();
}

// Qubits below this index are tabulated for a scan's early end; lists of made ops with larger
// qubit indices are scanned to their end (a circuit's qubits are below its qubit count).
constexpr uint64_t TABULATED_QUBITS = uint64_t{1} << 16;

// The working lists of one fusion call, kept across groups so that a scan allocates nothing.
struct Scratch {
    std::vector<uint64_t> qubits;
    std::vector<uint64_t> blocked;
    std::vector<uint64_t> fresh;
    MadeOp op;
};

// One group's member scan over the positions after `seed`. Returns nothing; grows `members`,
// `group_qubits` and `taken`. Position k is entry pick(k) of the list; width(k, qubits) is the
// width fusion compares for it, given its number of qubits.
template <class Pick, class Width>
void scan(const OpList& list, std::size_t count, const Pick& pick, const Width& width, uint64_t max_width,
          std::size_t seed, bool require_overlap, QubitReach& reach, ledger::Vector<bool>& taken,
          ledger::Vector<std::size_t>& members, std::vector<uint64_t>& group_qubits, Scratch& scratch) {
    std::vector<uint64_t>& blocked = scratch.blocked;
    std::vector<uint64_t>& fresh = scratch.fresh;
    std::vector<uint64_t>& q = scratch.qubits;
    blocked.clear();
    start_scan(reach);
    // The first scan takes in no op on no qubits; the second takes in any.
    const std::size_t empty_end = require_overlap ? 0 : reach.empty_end;
    for (std::size_t i = seed + 1; i < count; ++i) {
        // Taken positions already belong to this or an earlier group, or are no ops.
        if (taken[i]) continue;
        // Once every group qubit is blocked, no overlapping op can join any more.
        if (require_overlap && std::all_of(group_qubits.begin(), group_qubits.end(),
                                           [&](uint64_t x) { return contains(blocked, x); }))
            return;
        // Past empty_end no qubit-free op is left, so if every qubit used at or after i is
        // blocked, nothing further can merge.
        if (i >= empty_end && all_blocked_from(reach, i)) return;
        read_qubits(list, pick(i), q);
        fresh.clear();
        for (uint64_t x : q)
            if (!contains(group_qubits, x)) fresh.push_back(x);
        const bool touches_blocked =
            std::any_of(q.begin(), q.end(), [&](uint64_t x) { return contains(blocked, x); });
        // An op merges when its own width fits, it shares a qubit when overlap is required, it
        // touches no blocked qubit and the group stays within max_width. A qubit-free op has
        // fresh.size() == q.size() == 0, so only the second scan takes it. Example with max_width
        // 3 and group {0,1}: an op on {1,2} has fresh {2}, 1 < 2 and 2 + 1 <= 3, so it merges; a
        // later op on {2,3} would reach 4 qubits, stays behind and blocks 2 and 3.
        const bool merge = width(i, q.size()) <= max_width && (!require_overlap || fresh.size() < q.size()) &&
                           !touches_blocked && group_qubits.size() + fresh.size() <= max_width;
        if (merge) {
            taken[i] = true;
            members.push_back(i);
            group_qubits.insert(group_qubits.end(), fresh.begin(), fresh.end());
        } else {
            // The op stays behind the group: nothing that touches its qubits may pass it.
            for (uint64_t x : q)
                if (!contains(blocked, x)) {
                    blocked.push_back(x);
                    mark_blocked(reach, x);
                }
        }
    }
}

// The greedy fusion of positions [0, count), emitted group by group.
template <class Pick, class Width>
void fuse_positions(const OpList& list, std::size_t count, const Pick& pick, const Width& width,
                    QubitReach& reach, uint64_t max_width, const Emit& emit) {
    // Non-op positions are marked taken up front, so they never seed a group or join one.
    ledger::Vector<bool> taken(count, false);
    for (std::size_t k = 0; k < count; ++k)
        if (!is_op(list, pick(k))) taken[k] = true;
    Scratch scratch;
    ledger::Vector<std::size_t> members;  // a group may take in any number of ops
    std::vector<uint64_t> group_qubits;
    for (std::size_t p = 0; p < count; ++p) {
        if (taken[p]) continue;
        taken[p] = true;
        read_qubits(list, pick(p), group_qubits);
        // A seed wider than max_width, including one whose width is UNBOUNDED_WIDTH, is emitted
        // unchanged without a scan.
        if (width(p, group_qubits.size()) > max_width) {
            emit(op_at(list, pick(p), scratch.op));
            continue;
        }
        members.assign(1, p);
        // Both scans append positions after the seed in scan order, so the second can add
        // positions lying between those of the first; sorting keeps members in program order for
        // the product.
        for (bool require_overlap : {true, false}) {
            scan(list, count, pick, width, max_width, p, require_overlap, reach, taken, members, group_qubits,
                 scratch);
            std::sort(members.begin(), members.end());
        }
        // A group of one keeps its controls rather than being expanded into a full matrix.
        if (members.size() == 1) {
            emit(op_at(list, pick(p), scratch.op));
            continue;
        }
        // The group qubits come in first-seen order; sorting fixes the qubit order of the fused
        // matrix.
        std::vector<uint64_t> region = group_qubits;
        std::sort(region.begin(), region.end());
        matrix::Matrix fused = matrix::Matrix::identity(static_cast<unsigned>(region.size()));
        for (std::size_t m : members) {
            // Each member's controls are folded into its matrix, which is embedded on the region
            // and multiplied on the left, so fused = M_last ... M_first.
            auto [qubits, full] = op_at(list, pick(m), scratch.op).full();
            fused = full.embed(qubits, region).mul(fused);
        }
        // The fused op carries no controls, since each member's controls sit inside its full
        // matrix.
        emit(Op{std::move(region), {}, std::move(fused)});
    }
}

}  // namespace

// Targets first, then control qubits, the same order read_qubits gives for a made op.
std::vector<uint64_t> Op::qubits() const {
    std::vector<uint64_t> q = targets;
    for (const Control& c : controls) q.push_back(c.first);
    return q;
}

// Controls come first in the qubit list; bit k of the pattern is set when control k requires 1.
// Example: controls (5, true), (2, false) and targets {7} give qubits {5, 2, 7} and pattern 0b01.
std::pair<std::vector<uint64_t>, matrix::Matrix> Op::full() const {
    if (controls.empty()) return {targets, matrix};
    std::vector<uint64_t> q;
    q.reserve(width());
    uint64_t pattern = 0;
    for (std::size_t k = 0; k < controls.size(); ++k) {
        q.push_back(controls[k].first);
        if (controls[k].second) pattern |= uint64_t{1} << k;
    }
    q.insert(q.end(), targets.begin(), targets.end());
    return {std::move(q), matrix.controlled(static_cast<unsigned>(controls.size()), pattern)};
}

// The leading qubits become controls that require 1 and the rest become targets. The base kind's
// matrix is built from a copy of the gate, so its angle is kept.
Op gate_op(const circuit::Gate& gate, std::span<const uint64_t> qubits) {
    const std::optional<ControlledForm> form = controlled_form(gate.kind);
    if (!form) return Op{{qubits.begin(), qubits.end()}, {}, gate.matrix()};
    error::check(qubits.size() >= form->controls, "qubits.len() >= controls");
    circuit::Gate base = gate;  // keeps the angle
    base.kind = form->base;
    Op op;
    for (unsigned k = 0; k < form->controls; ++k) op.controls.emplace_back(qubits[k], true);
    op.targets.assign(qubits.begin() + form->controls, qubits.end());
    op.matrix = base.matrix();
    return op;
}

// `entries` counts every instruction in [begin, end); `ops` counts only the gate instructions
// among them.
OpList OpList::instructions(const circuit::Circuit& circuit, std::size_t begin, std::size_t end) {
    OpList list;
    list.circuit = &circuit;
    list.first = begin;
    list.entries = end - begin;
    for (std::size_t i = begin; i < end; ++i)
        list.ops += std::holds_alternative<Instruction::Gate>(circuit.instructions[i].step);
    return list;
}

// Every entry of a made-op list is an op.
bool is_op(const OpList& list, std::size_t i) { return list.circuit == nullptr || gate_at(list, i) != nullptr; }

void read_qubits(const OpList& list, std::size_t i, std::vector<uint64_t>& out) {
    out.clear();
    if (list.circuit == nullptr) {
        const Op& op = list.made[i];
        out.insert(out.end(), op.targets.begin(), op.targets.end());
        for (const Control& c : op.controls) out.push_back(c.first);
    } else if (const Instruction::Gate* g = gate_at(list, i)) {
        // The min guards a gate that lists fewer qubits than its kind has controls; the targets
        // are read first and the controls after, matching Op::qubits.
        const unsigned controls = std::min<std::size_t>(leading_controls(g->gate), g->qubits.size());
        out.insert(out.end(), g->qubits.begin() + controls, g->qubits.end());
        out.insert(out.end(), g->qubits.begin(), g->qubits.begin() + controls);
    }
}

void read_targets(const OpList& list, std::size_t i, std::vector<uint64_t>& out) {
    out.clear();
    if (list.circuit == nullptr) {
        out.assign(list.made[i].targets.begin(), list.made[i].targets.end());
    } else if (const Instruction::Gate* g = gate_at(list, i)) {
        const unsigned controls = std::min<std::size_t>(leading_controls(g->gate), g->qubits.size());
        out.assign(g->qubits.begin() + controls, g->qubits.end());
    }
}

// The result may be scratch.op, so it stays valid only until the next call with the same scratch.
// For a gate wider than UNCOUNTED_GATE_QUBITS the matrix's 4^arity entries are counted in the
// ledger before the op is built; from 28 qubits on, half of UINT64_MAX is asked for instead.
const Op& op_at(const OpList& list, std::size_t i, MadeOp& scratch) {
    if (list.circuit == nullptr) return list.made[i];
    const Instruction::Gate* g = gate_at(list, i);
    if (g == nullptr) error::fail("entry " + std::to_string(i) + " of an op list is no gate");
    scratch.op = Op{};
    // The previous op's wide-matrix count is released first, so counts do not pile up across
    // calls.
    scratch.wide_matrix.shrink_to(0);
    const uint64_t arity = g->qubits.size();
    if (arity > UNCOUNTED_GATE_QUBITS) {
        // No circuit holds the matrix of a gate on 28 qubits; a count that large is refused.
        const uint64_t bytes = arity < 28 ? sizeof(matrix::Complex) << (2 * arity) : UINT64_MAX / 2;
        scratch.wide_matrix.grow_to(ledger::block_bytes(bytes));
    }
    scratch.op = gate_op(g->gate, g->qubits);
    return scratch.op;
}

// end[x] is one past the last position using qubit x, and empty_end is one past the last
// qubit-free op. latest_first orders the used qubits by descending end. Example: positions {0,1},
// {1}, {2} give end = {1, 2, 3} and latest_first = {2, 1, 0}. A qubit at or above qubit_limit
// drops the whole table, and then every scan runs to the end.
QubitReach qubit_reach(const OpList& list, std::optional<std::span<const std::size_t>> picks,
                       uint64_t qubit_limit) {
    const std::size_t count = picks ? picks->size() : list.entries;
    auto entry = [&](std::size_t k) { return picks ? (*picks)[k] : k; };
    QubitReach reach;
    reach.tabulated = true;
    std::vector<uint64_t> qubits;
    for (std::size_t k = 0; k < count && reach.tabulated; ++k) {
        read_qubits(list, entry(k), qubits);
        for (uint64_t x : qubits) {
            if (x >= qubit_limit) {
                reach.tabulated = false;
                break;
            }
            if (x >= reach.end.size()) reach.end.resize(x + 1, 0);
            reach.end[x] = k + 1;
        }
        if (qubits.empty() && is_op(list, entry(k))) reach.empty_end = k + 1;
    }
    if (!reach.tabulated) return QubitReach{};
    for (uint64_t x = 0; x < reach.end.size(); ++x)
        if (reach.end[x] > 0) reach.latest_first.push_back(x);
    std::sort(reach.latest_first.begin(), reach.latest_first.end(),
              [&](uint64_t a, uint64_t b) { return reach.end[a] > reach.end[b]; });
    reach.blocked_in.assign(reach.end.size(), 0);
    return reach;
}

// Bumping the scan number voids every earlier mark without clearing; only when the counter wraps
// to 0 is the array cleared.
void start_scan(QubitReach& reach) {
    if (!reach.tabulated) return;
    if (++reach.scan == 0) {  // the marks wrapped around: forget them
        std::fill(reach.blocked_in.begin(), reach.blocked_in.end(), 0);
        reach.scan = 1;
    }
    reach.next = 0;
}

void mark_blocked(QubitReach& reach, uint64_t qubit) {
    if (reach.tabulated) reach.blocked_in[qubit] = reach.scan;
}

// The cursor skips blocked qubits in latest_first; the first unblocked qubit has the largest end
// among the unblocked ones, so if its end is <= i no later position uses a free qubit. Marks are
// never removed within a scan, so the cursor only moves forward. With the table above, at i = 2
// with qubit 2 blocked, qubit 1 has end 2 <= 2, so the result is true.
bool all_blocked_from(QubitReach& reach, std::size_t i) {
    if (!reach.tabulated) return false;
    const std::vector<uint64_t>& order = reach.latest_first;
    while (reach.next < order.size() && reach.blocked_in[order[reach.next]] == reach.scan) ++reach.next;
    return reach.next == order.size() || reach.end[order[reach.next]] <= i;
}

void fuse_each(const OpList& list, uint64_t max_width, const Emit& emit) {
    QubitReach reach = qubit_reach(list, std::nullopt, TABULATED_QUBITS);
    fuse_positions(
        list, list.entries, [](std::size_t k) { return k; },
        [](std::size_t, std::size_t qubits) { return uint64_t{qubits}; }, reach, max_width, emit);
}

// Positions index `picks`, so taken and members hold positions, not entries. An op marked alone
// gets UNBOUNDED_WIDTH and is always emitted by itself.
void fuse_each(const OpList& list, std::span<const std::size_t> picks, const ledger::Vector<bool>& alone,
               uint64_t max_width, const Emit& emit) {
    if (alone.size() != picks.size())
        error::equality_failed(std::to_string(alone.size()), std::to_string(picks.size()));
    QubitReach reach = qubit_reach(list, picks, TABULATED_QUBITS);
    fuse_positions(
        list, picks.size(), [&](std::size_t k) { return picks[k]; },
        [&](std::size_t k, std::size_t qubits) { return alone[k] ? UNBOUNDED_WIDTH : uint64_t{qubits}; }, reach,
        max_width, emit);
}

// Collects every emitted op into a vector, in emission order.
std::vector<Op> fuse(const OpList& ops, uint64_t max_width) {
    std::vector<Op> result;
    fuse_each(ops, max_width, [&](const Op& op) { result.push_back(op); });
    return result;
}

}  // namespace fusion
