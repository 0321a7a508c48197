// Gate operations of the statevector method and their greedy fusion.
//
// An Op is a matrix on its target qubits plus control qubits with required values, so a
// controlled gate reaches the kernels as its base gate and its control conditions. Fusion
// merges runs of operations into operations of at most `max_width` qubits, so that several
// small gates cost one pass over the state. The drivers take their ops as an OpList, which may
// read them from a circuit's instructions as they are needed, and fusion hands its fused ops on
// one at a time: what they hold grows with the gates by a few bits each, not by an op each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "circuit.hpp"
#include "ledger.hpp"
#include "matrix.hpp"

namespace fusion {

// A control: the qubit and the value it must hold (true: |1>, false: |0>). The same type as
// kernels::Control, so op controls pass to the state and the plans as they are.
using Control = std::pair<uint64_t, bool>;

// Qubit indices are logical; the gate driver maps them to physical positions.
struct Op {
    std::vector<uint64_t> targets;  // targets[j] is bit j of a row or column index of `matrix`
    std::vector<Control> controls;
    matrix::Matrix matrix;          // side 2^targets.size(), on the targets only

    // Targets in order, then the control qubits in order.
    std::vector<uint64_t> qubits() const;
    uint64_t width() const { return targets.size() + controls.size(); }
    // The operation as one matrix: control qubits first (low bits), then the targets.
    std::pair<std::vector<uint64_t>, matrix::Matrix> full() const;
};

// The operation of one gate instruction. Controlled kinds split into their controls (each
// required to be |1>, listed first in `qubits`) and the base gate's matrix on the remaining
// qubits; every other kind puts all of `qubits` as targets under the gate's full matrix.
Op gate_op(const circuit::Gate& gate, std::span<const uint64_t> qubits);

// The ops a driver works through: ops made already, or the instructions [first, first + entries)
// of a circuit, each gate made into its op only when it is fused or applied. An op holds several
// times the memory of its instruction, so the ops of a long circuit are never all made at once.
// Entries that are not gates (barriers) are no ops: fusion and the drivers pass over them.
struct OpList {
    std::span<const Op> made;                   // the ops, when they are made already
    const circuit::Circuit* circuit = nullptr;  // else the circuit whose instructions are read
    std::size_t first = 0;                      // instruction of entry 0
    std::size_t entries = 0;
    std::size_t ops = 0;  // entries that are ops

    OpList() = default;
    OpList(std::span<const Op> list) : made(list), entries(list.size()), ops(list.size()) {}
    OpList(const std::vector<Op>& list) : OpList(std::span<const Op>(list)) {}
    // The instructions [begin, end) of `circuit`, which must outlive the list.
    static OpList instructions(const circuit::Circuit& circuit, std::size_t begin, std::size_t end);
};

// Whether entry i is an op.
bool is_op(const OpList& list, std::size_t i);
// Entry i's qubits, its targets and then its controls (as Op::qubits), into `out`; none when it
// is no op.
void read_qubits(const OpList& list, std::size_t i, std::vector<uint64_t>& out);
// Entry i's targets in order, into `out`.
void read_targets(const OpList& list, std::size_t i, std::vector<uint64_t>& out);

// An op made from an instruction, held until the next is made in its place. A gate on many
// qubits carries a matrix as large as its instruction's, counted in the ledger while it is held.
struct MadeOp {
    Op op;
    ledger::Reserved wide_matrix;
};

// Gates on more qubits than this have their made matrices counted (2^(2*6) entries: 64 KiB).
inline constexpr uint64_t UNCOUNTED_GATE_QUBITS = 6;

// Entry i as an op: the made op itself, or `scratch` made from its instruction. A refused count
// throws std::bad_alloc.
const Op& op_at(const OpList& list, std::size_t i, MadeOp& scratch);

// How far ahead a scan over a list can matter. Scans (fusion's, and the cache-blocked driver's)
// walk the ops after a point and block the qubits of each op that stays behind; once every qubit
// used at or after a position is blocked, no op from there on can join or pass anything, and the
// scan may stop, with exactly the result of a scan to the end. Ops on no qubits are never
// blocked, so scans that can take them in must also be past the last of them.
struct QubitReach {
    bool tabulated = false;              // false: a qubit at or past the limit; scans run to the end
    std::vector<std::size_t> end;        // by qubit: 1 + the last position using it, 0 if none
    std::vector<uint64_t> latest_first;  // the qubits used, latest last use first
    std::size_t empty_end = 0;           // 1 + the last position of an op on no qubits, 0 if none
    // The scan under way.
    std::vector<uint32_t> blocked_in;  // by qubit: the scan that blocked it
    uint32_t scan = 0;
    std::size_t next = 0;  // index into latest_first of the latest used qubit not blocked
};

// The reach of positions [0, count) of `list`, position k being entry picks[k] (or entry k when
// no picks are given), for qubits below `qubit_limit`.
QubitReach qubit_reach(const OpList& list, std::optional<std::span<const std::size_t>> picks,
                       uint64_t qubit_limit);
// Begins a scan: no qubit is blocked.
void start_scan(QubitReach& reach);
void mark_blocked(QubitReach& reach, uint64_t qubit);
// Whether every qubit used at or after position i is blocked in the scan under way.
bool all_blocked_from(QubitReach& reach, std::size_t i);

// A width that never fits a fusion group: such an op is passed through unchanged.
inline constexpr uint64_t UNBOUNDED_WIDTH = std::numeric_limits<uint64_t>::max();

// Receives the fused ops one at a time, in order; each is valid only during the call.
using Emit = std::function<void(const Op&)>;

// Greedy fusion of the list's ops: the emitted ops apply, in their order, the same
// transformation as the list. Besides the op being emitted it holds a bit per entry, the members
// of one group and a table by qubit; the bits and the members are counted in the ledger.
void fuse_each(const OpList& list, uint64_t max_width, const Emit& emit);

// The same fusion of the entries `picks` (ascending, each an op), where an op marked `alone`
// never joins a group nor takes others in, as one wider than `max_width` (the cache-blocked
// driver marks ops that reach outside a region so). alone.size() must equal picks.size().
void fuse_each(const OpList& list, std::span<const std::size_t> picks, const ledger::Vector<bool>& alone,
               uint64_t max_width, const Emit& emit);

// fuse_each collected into a list.
std::vector<Op> fuse(const OpList& ops, uint64_t max_width);

}  // namespace fusion
