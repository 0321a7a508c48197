// The Python class Circuit. Every method that changes the record validates its step fully
// before appending it, so the record always satisfies what the backends rely on without
// checking again: qubits in range, no repeated qubit in a gate, gate arity respected, every
// measured classical bit below num_clbits. Every method counts the memory it is about to touch
// in the ledger first (memory.hpp): the record's growth, the lists it converts, the work of its
// checks and the objects it hands to Python.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <utility>

#include <unistd.h>

#include "classes.hpp"
#include "memory.hpp"
#include "qasm/writer.hpp"
#include "qasm_bridge.hpp"
#include "saturating.hpp"

namespace binding {
namespace {

using circuit::Gate;
using circuit::GateKind;
using circuit::Instruction;

PyCircuit* self_of(PyObject* self) { return reinterpret_cast<PyCircuit*>(self); }

// ---- The record's memory ----

constexpr uint64_t INSTRUCTION_BYTES = sizeof(Instruction);

// The blocks a gate on `qubits` qubits holds besides its place in the instruction array: a long
// qubit list and a unitary's entries.
uint64_t gate_blocks(const Gate& gate, std::size_t qubits) {
    return circuit::QubitList::block_bytes_for(qubits) +
           ledger::array_block_bytes(gate.unitary.entries.capacity(), sizeof(matrix::Complex));
}

// The record's bytes: its instruction array and each step's own blocks, by their capacity, or, for
// a copy of it, whose blocks have no room to spare, by their length.
uint64_t record_bytes(const circuit::Circuit& record, bool copy) {
    auto length = [copy](const auto& items) { return copy ? items.size() : items.capacity(); };
    uint64_t bytes = ledger::array_block_bytes(length(record.instructions), INSTRUCTION_BYTES);
    for (const Instruction& instruction : record.instructions) {
        if (const auto* g = std::get_if<Instruction::Gate>(&instruction.step)) {
            bytes += circuit::QubitList::block_bytes_for(length(g->qubits)) +
                     ledger::array_block_bytes(length(g->gate.unitary.entries), sizeof(matrix::Complex));
        } else if (const auto* b = std::get_if<Instruction::Barrier>(&instruction.step)) {
            bytes += circuit::QubitList::block_bytes_for(length(b->qubits));
        }
    }
    return bytes;
}

// The count a record settles at: its bytes and an eighth more, at least 4 KiB more. A circuit that
// grows step by step then counts once in a while, not at every step (a count costs a few atomic
// operations, a good part of a gate method's time), and a small one counts once; the eighth bounds
// how far the count of a large one runs ahead.
uint64_t settled_count(uint64_t bytes) { return bytes + std::max<uint64_t>(bytes / 8, 4096); }

// Gives back what the circuit's count holds beyond its settled count, whichever way the call ends.
struct Settle {
    PyCircuit& circuit;
    ~Settle() { Counting::shrink(circuit.counted, settled_count(circuit.bytes)); }
};

[[noreturn]] void instructions_do_not_fit(const circuit::Circuit& record, uint64_t steps) {
    does_not_fit("the circuit's " + std::to_string(saturating::add(record.instructions.size(), steps)) +
                 " instructions do not fit");
}

// The instruction array's growth for make_room: its larger block beside the old one while the
// steps move to it, then the larger one alone.
[[gnu::noinline]] void grow_array(PyCircuit& c, std::size_t steps, uint64_t blocks, Counting& counting) {
    auto& list = c.record.instructions;
    const std::size_t size = list.size(), old = list.capacity();
    if (steps > list.max_size() - size) throw std::bad_alloc();
    // The array doubles as the standard library's would, so a circuit grown step by step moves
    // its steps a few times in all.
    const std::size_t capacity = std::max(size + steps, std::min(2 * old, list.max_size()));
    const uint64_t old_block = ledger::array_block_bytes(old, INSTRUCTION_BYTES);
    const uint64_t new_block = ledger::array_block_bytes(capacity, INSTRUCTION_BYTES);
    const uint64_t after = c.bytes - old_block + new_block + blocks;
    const uint64_t peak = after + old_block;  // the old block until the steps have moved
    if (peak > c.counted.bytes()) counting.grow(c.counted, saturating::add(peak, settled_count(after) - after));
    try {
        list.reserve(capacity);
    } catch (const std::bad_alloc&) {  // the system refused what the ledger let through
        Counting::shrink(c.counted, settled_count(c.bytes));
        throw;
    }
    c.bytes += new_block - old_block;
    Counting::shrink(c.counted, settled_count(after));
}

// Room for `steps` more instructions whose own blocks take `blocks` bytes, counted before anything
// is touched; std::bad_alloc when refused. The caller appends the steps, which then cannot fail,
// and adds `blocks` to the circuit's bytes.
void make_room(PyCircuit& c, std::size_t steps, uint64_t blocks, Counting& counting) {
    const auto& list = c.record.instructions;
    if (steps > list.capacity() - list.size()) [[unlikely]] {
        grow_array(c, steps, blocks, counting);
        return;
    }
    const uint64_t after = c.bytes + blocks;
    if (after > c.counted.bytes()) [[unlikely]] counting.grow(c.counted, settled_count(after));
}

// make_room for steps whose only refusal is their number: RuntimeError "the circuit's N
// instructions do not fit ...".
void room_for_steps(PyCircuit& c, std::size_t steps, uint64_t blocks) {
    Counting counting;
    try {
        make_room(c, steps, blocks, counting);
    } catch (const std::bad_alloc&) {
        instructions_do_not_fit(c.record, steps);
    }
}

// ---- Validation and appending ----

void check_qubits(const circuit::Circuit& record, std::span<const uint64_t> qubits) {
    for (uint64_t q : qubits) {
        if (q >= record.num_qubits) {
            py::value_error("qubit " + std::to_string(q) + " is out of range for " +
                            std::to_string(record.num_qubits) + " qubits");
        }
    }
    // Short lists (every fixed gate) are compared pairwise, which finds the same repeats as
    // sorting a copy, without allocating one.
    if (qubits.size() <= 8) {
        for (std::size_t i = 0; i < qubits.size(); ++i) {
            for (std::size_t j = i + 1; j < qubits.size(); ++j) {
                if (qubits[i] == qubits[j]) py::value_error("a gate cannot act on the same qubit twice");
            }
        }
    } else {
        // A long list (a gate's arity can only refuse it afterwards) is sorted in a copy.
        Counting counting;
        CallMemory copy;
        std::vector<uint64_t> sorted;
        try {
            reserve_counted(sorted, qubits.size(), copy.count, counting);
        } catch (const std::bad_alloc&) {
            does_not_fit("a sorted copy of " + std::to_string(qubits.size()) + " qubits does not fit");
        }
        sorted.assign(qubits.begin(), qubits.end());
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
            py::value_error("a gate cannot act on the same qubit twice");
        }
    }
}

void push_gate(PyCircuit& c, Gate gate, std::span<const uint64_t> qubits) {
    check_qubits(c.record, qubits);
    unsigned arity = gate.arity();
    if (arity != qubits.size()) {
        py::value_error("the gate acts on " + std::to_string(arity) + " qubits, given " +
                        std::to_string(qubits.size()));
    }
    const uint64_t blocks = gate_blocks(gate, qubits.size());
    room_for_steps(c, 1, blocks);
    c.record.push(std::move(gate), circuit::QubitList(qubits));
    c.bytes += blocks;
}

// Refuses (MemoryError) an allocation of `count` elements of `size` bytes that could never be
// held: past the container's limit or larger than the machine's physical memory. Such a request
// is no question of the memory left at the moment, which the ledger answers after this.
void check_allocation(uint64_t count, std::size_t size, std::size_t limit) {
    bool never = count > limit;
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page_size > 0) {
        uint64_t physical = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
        never = never || count > physical / size;
    }
    if (never) {
        PyErr_NoMemory();
        throw py::Error{};
    }
}

// ---- Constructor, deallocation, special methods ----

constexpr const char* NEW_PARAMS[] = {"num_qubits", "num_clbits"};

PyObject* circuit_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* values[2];
        py::bind({"Circuit", NEW_PARAMS, 1}, args, kwargs, values);
        circuit::Circuit record;
        record.num_qubits = py::to_u64(values[0], "num_qubits");
        record.num_clbits = values[1] ? py::to_u64(values[1], "num_clbits") : 0;
        (void)type;
        return new_circuit(std::move(record));
    });
}

void circuit_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyCircuit* c = self_of(self);
    c->record.~Circuit();
    Counting::shrink(c->counted, 0);
    c->counted.~Reserved();
    c->borrow.~BorrowFlag();
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

Py_ssize_t circuit_len(PyObject* self) {
    return py::boundary<Py_ssize_t>(-1, [&] {
        py::SharedBorrow borrow(self_of(self)->borrow);
        return static_cast<Py_ssize_t>(self_of(self)->record.instructions.size());
    });
}

uint64_t count_gates(const circuit::Circuit& record) {
    uint64_t n = 0;
    for (const Instruction& instruction : record.instructions) {
        n += std::holds_alternative<Instruction::Gate>(instruction.step) ? 1 : 0;
    }
    return n;
}

PyObject* circuit_repr(PyObject* self) {
    return py::boundary<PyObject*>(nullptr, [&] {
        py::SharedBorrow borrow(self_of(self)->borrow);
        const circuit::Circuit& record = self_of(self)->record;
        std::string text = "Circuit(" + std::to_string(record.num_qubits) + " qubits, " +
                           std::to_string(record.num_clbits) + " classical bits, " +
                           std::to_string(count_gates(record)) + " gates)";
        return py::new_str(text).release();
    });
}

// ---- Properties ----

template <class Read>
PyObject* read_property(PyObject* self, Read read) {
    return py::boundary<PyObject*>(nullptr, [&] {
        py::SharedBorrow borrow(self_of(self)->borrow);
        return py::new_u64(read(self_of(self)->record)).release();
    });
}

PyObject* get_num_qubits(PyObject* self, void*) {
    return read_property(self, [](const circuit::Circuit& r) { return r.num_qubits; });
}
PyObject* get_num_clbits(PyObject* self, void*) {
    return read_property(self, [](const circuit::Circuit& r) { return r.num_clbits; });
}
PyObject* get_gate_count(PyObject* self, void*) {
    return read_property(self, [](const circuit::Circuit& r) { return count_gates(r); });
}

PyGetSetDef CIRCUIT_PROPERTIES[] = {
    {"gate_count", get_gate_count, nullptr,
     "Number of gates (not counting measurements, resets and barriers).", nullptr},
    {"num_qubits", get_num_qubits, nullptr, nullptr, nullptr},
    {"num_clbits", get_num_clbits, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- The fixed gate methods ----

// One row per built-in gate kind except Unitary: the method name, the kind, and its parameters
// in call order (angles first, then qubits). The qubit list is the qubit parameters in order.
struct FixedGate {
    const char* name;
    GateKind kind;
    unsigned num_angles;
    unsigned num_qubits;
    std::array<const char*, 4> params;
};

constexpr FixedGate FIXED_GATES[] = {
    {"id", GateKind::I, 0, 1, {"q"}},
    {"h", GateKind::H, 0, 1, {"q"}},
    {"x", GateKind::X, 0, 1, {"q"}},
    {"y", GateKind::Y, 0, 1, {"q"}},
    {"z", GateKind::Z, 0, 1, {"q"}},
    {"s", GateKind::S, 0, 1, {"q"}},
    {"sdg", GateKind::Sdg, 0, 1, {"q"}},
    {"t", GateKind::T, 0, 1, {"q"}},
    {"tdg", GateKind::Tdg, 0, 1, {"q"}},
    {"sx", GateKind::SX, 0, 1, {"q"}},
    {"sxdg", GateKind::SXdg, 0, 1, {"q"}},
    {"rx", GateKind::RX, 1, 1, {"theta", "q"}},
    {"ry", GateKind::RY, 1, 1, {"theta", "q"}},
    {"rz", GateKind::RZ, 1, 1, {"theta", "q"}},
    {"p", GateKind::P, 1, 1, {"lam", "q"}},
    {"u", GateKind::U, 3, 1, {"theta", "phi", "lam", "q"}},
    {"cx", GateKind::CX, 0, 2, {"control", "target"}},
    {"cy", GateKind::CY, 0, 2, {"control", "target"}},
    {"cz", GateKind::CZ, 0, 2, {"a", "b"}},
    {"ch", GateKind::CH, 0, 2, {"control", "target"}},
    {"swap", GateKind::SWAP, 0, 2, {"a", "b"}},
    {"cp", GateKind::CP, 1, 2, {"lam", "control", "target"}},
    {"crx", GateKind::CRX, 1, 2, {"theta", "control", "target"}},
    {"cry", GateKind::CRY, 1, 2, {"theta", "control", "target"}},
    {"crz", GateKind::CRZ, 1, 2, {"theta", "control", "target"}},
    {"rzz", GateKind::RZZ, 1, 2, {"theta", "a", "b"}},
    {"rxx", GateKind::RXX, 1, 2, {"theta", "a", "b"}},
    {"ccx", GateKind::CCX, 0, 3, {"a", "b", "target"}},
    {"cswap", GateKind::CSWAP, 0, 3, {"control", "a", "b"}},
};
constexpr std::size_t NUM_FIXED_GATES = std::size(FIXED_GATES);

template <std::size_t I>
PyObject* fixed_gate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary<PyObject*>(nullptr, [&] {
        constexpr const FixedGate& g = FIXED_GATES[I];
        constexpr std::size_t count = g.num_angles + g.num_qubits;
        PyObject* values[count];
        py::bind({g.name, std::span<const char* const>(g.params.data(), count), count}, args, nargs,
                 kwnames, values);
        PyCircuit* c = self_of(self);
        py::ExclusiveBorrow borrow(c->borrow);
        std::array<double, 3> angles{};
        for (std::size_t i = 0; i < g.num_angles; ++i) angles[i] = py::to_f64(values[i], g.params[i]);
        std::array<uint64_t, g.num_qubits> qubits;
        for (std::size_t i = 0; i < g.num_qubits; ++i)
            qubits[i] = py::to_u64(values[g.num_angles + i], g.params[g.num_angles + i]);
        Gate gate = g.num_angles == 0   ? Gate::simple(g.kind)
                    : g.num_angles == 1 ? Gate::with_angle(g.kind, angles[0])
                                        : Gate::u(angles[0], angles[1], angles[2]);
        push_gate(*c, std::move(gate), qubits);
        return Py_NewRef(self);
    });
}

// ---- The other methods ----

constexpr const char* MEASURE_PARAMS[] = {"qubit", "clbit"};

PyObject* measure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary<PyObject*>(nullptr, [&] {
        PyObject* values[2];
        py::bind({"measure", MEASURE_PARAMS, 2}, args, nargs, kwnames, values);
        PyCircuit* c = self_of(self);
        py::ExclusiveBorrow borrow(c->borrow);
        uint64_t qubit = py::to_u64(values[0], "qubit");
        uint64_t clbit = py::to_u64(values[1], "clbit");
        check_qubits(c->record, std::span<const uint64_t>(&qubit, 1));
        // num_clbits must reach clbit + 1, which the largest 64-bit value cannot.
        if (clbit == std::numeric_limits<uint64_t>::max()) {
            py::value_error("classical bit " + std::to_string(clbit) +
                            " is out of range (the largest is 18446744073709551614)");
        }
        room_for_steps(*c, 1, 0);
        c->record.num_clbits = std::max(c->record.num_clbits, clbit + 1);
        c->record.measure(qubit, clbit);
        return Py_NewRef(self);
    });
}

PyObject* measure_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary<PyObject*>(nullptr, [&] {
        py::bind({"measure_all", {}, 0}, args, nargs, kwnames, nullptr);
        PyCircuit* c = self_of(self);
        py::ExclusiveBorrow borrow(c->borrow);
        circuit::Circuit& record = c->record;
        const uint64_t n = record.num_qubits;
        check_allocation(n, INSTRUCTION_BYTES, record.instructions.max_size() - record.instructions.size());
        room_for_steps(*c, static_cast<std::size_t>(n), 0);
        for (uint64_t q = 0; q < n; ++q) {
            record.num_clbits = std::max(record.num_clbits, q + 1);
            record.measure(q, q);
        }
        return Py_NewRef(self);
    });
}

constexpr const char* RESET_PARAMS[] = {"qubit"};

PyObject* reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary<PyObject*>(nullptr, [&] {
        PyObject* values[1];
        py::bind({"reset", RESET_PARAMS, 1}, args, nargs, kwnames, values);
        PyCircuit* c = self_of(self);
        py::ExclusiveBorrow borrow(c->borrow);
        uint64_t qubit = py::to_u64(values[0], "qubit");
        check_qubits(c->record, std::span<const uint64_t>(&qubit, 1));
        room_for_steps(*c, 1, 0);
        c->record.reset(qubit);
        return Py_NewRef(self);
    });
}

PyObject* barrier(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary<PyObject*>(nullptr, [&] {
        py::bind({"barrier", {}, 0}, args, nargs, kwnames, nullptr);
        PyCircuit* c = self_of(self);
        py::ExclusiveBorrow borrow(c->borrow);
        circuit::Circuit& record = c->record;
        const uint64_t n = record.num_qubits;
        check_allocation(n, sizeof(uint64_t), std::vector<uint64_t>().max_size());
        const uint64_t blocks = circuit::QubitList::block_bytes_for(n);
        Counting counting;
        const Settle settle{*c};
        try {
            make_room(*c, 1, blocks, counting);
            circuit::QubitList all;
            all.reserve(static_cast<std::size_t>(n));
            for (uint64_t q = 0; q < n; ++q) all.push_back(q);
            record.instructions.push_back(Instruction{Instruction::Barrier{std::move(all)}});
        } catch (const std::bad_alloc&) {
            does_not_fit("a barrier on " + std::to_string(n) + " qubits does not fit");
        }
        c->bytes += blocks;
        return Py_NewRef(self);
    });
}

PyObject* copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary<PyObject*>(nullptr, [&] {
        py::bind({"copy", {}, 0}, args, nargs, kwnames, nullptr);
        py::Ref duplicate = py::Ref::steal(new_circuit(circuit::Circuit{}));
        PyCircuit* d = self_of(duplicate.get());
        py::SharedBorrow borrow(self_of(self)->borrow);
        const circuit::Circuit& record = self_of(self)->record;
        const uint64_t bytes = record_bytes(record, true);
        Counting counting;
        try {
            counting.grow(d->counted, bytes);
            d->record = record;
        } catch (const std::bad_alloc&) {
            does_not_fit("a copy of the circuit's " + std::to_string(record.instructions.size()) +
                         " instructions does not fit");
        }
        d->bytes = bytes;
        return duplicate.release();
    });
}

py::Ref qubit_list(std::span<const uint64_t> qubits) {
    py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(qubits.size())));
    for (std::size_t i = 0; i < qubits.size(); ++i) {
        py::ensure(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py::new_u64(qubits[i]).release()) == 0);
    }
    return list;
}

py::Ref float_list(const std::vector<double>& values) {
    py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
        py::ensure(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py::new_f64(values[i]).release()) == 0);
    }
    return list;
}

// The step names of one `instructions` call, made once each: a gate's by its kind, then
// "measure", "reset" and "barrier".
using StepNames = std::array<py::Ref, circuit::NUM_GATE_KINDS + 3>;

py::Ref instruction_tuple(const Instruction& instruction, StepNames& names) {
    struct Row {
        std::size_t name_index;
        std::string name;
        py::Ref qubits;
        py::Ref params;
    };
    constexpr std::size_t MEASURE = circuit::NUM_GATE_KINDS, RESET = MEASURE + 1, BARRIER = MEASURE + 2;
    Row row = std::visit(
        [](const auto& step) -> Row {
            using T = std::decay_t<decltype(step)>;
            if constexpr (std::is_same_v<T, Instruction::Gate>) {
                const auto kind = static_cast<std::size_t>(step.gate.kind);
                auto named = step.gate.qasm_name();
                if (!named) return {kind, "unitary", qubit_list(step.qubits), float_list({})};
                return {kind, named->first, qubit_list(step.qubits), float_list(named->second)};
            } else if constexpr (std::is_same_v<T, Instruction::Measure>) {
                return {MEASURE, "measure", qubit_list({&step.qubit, 1}), float_list({static_cast<double>(step.clbit)})};
            } else if constexpr (std::is_same_v<T, Instruction::Reset>) {
                return {RESET, "reset", qubit_list({&step.qubit, 1}), float_list({})};
            } else {
                return {BARRIER, "barrier", qubit_list(step.qubits), float_list({})};
            }
        },
        instruction.step);
    py::Ref& name = names[row.name_index];
    if (!name) name = py::new_str(row.name);
    return py::Ref::steal(PyTuple_Pack(3, name.get(), row.qubits.get(), row.params.get()));
}

// What CPython (3.11 on, 64-bit) takes for the objects `instructions` makes, as its object
// allocator holds them: 16-byte granules up to 512 bytes, the C library's blocks beyond. A tuple of
// three items and a list take 64 bytes each with the collector's header, a list's items a block of
// pointers, an int 32 bytes below 2^60 and 48 from there (those up to 256 are shared), a float 32.
uint64_t object_block(uint64_t bytes) { return bytes <= 512 ? (bytes + 15) / 16 * 16 : ledger::block_bytes(bytes); }
uint64_t list_bytes(uint64_t items) { return 64 + (items == 0 ? 0 : object_block(saturating::mul(items, 8))); }
uint64_t int_bytes(uint64_t value) { return value <= 256 ? 0 : value < (uint64_t{1} << 60) ? 32 : 48; }

uint64_t handed_bytes(const Instruction& instruction) {
    auto qubits_bytes = [](const circuit::QubitList& qubits) {
        uint64_t bytes = list_bytes(qubits.size());
        for (uint64_t q : qubits) bytes += int_bytes(q);
        return bytes;
    };
    uint64_t bytes = 64;  // the tuple
    if (const auto* g = std::get_if<Instruction::Gate>(&instruction.step)) {
        const unsigned params = circuit::num_angles(g->gate.kind);
        bytes += qubits_bytes(g->qubits) + list_bytes(params) + 32 * params;
    } else if (const auto* m = std::get_if<Instruction::Measure>(&instruction.step)) {
        bytes += list_bytes(1) + int_bytes(m->qubit) + list_bytes(1) + 32;
    } else if (const auto* r = std::get_if<Instruction::Reset>(&instruction.step)) {
        bytes += list_bytes(1) + int_bytes(r->qubit) + list_bytes(0);
    } else {
        bytes += qubits_bytes(std::get<Instruction::Barrier>(instruction.step).qubits) + list_bytes(0);
    }
    return bytes;
}

PyObject* instructions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary<PyObject*>(nullptr, [&] {
        py::bind({"instructions", {}, 0}, args, nargs, kwnames, nullptr);
        py::SharedBorrow borrow(self_of(self)->borrow);
        const auto& list = self_of(self)->record.instructions;
        // The objects are counted while they are made; once handed over they are Python's.
        uint64_t objects = 0;
        for (const Instruction& instruction : list) objects = saturating::add(objects, handed_bytes(instruction));
        // A sixteenth more for the object allocator's pools and arenas, which hold partly used pages.
        const uint64_t bytes = saturating::add(list_bytes(list.size()), saturating::add(objects, objects / 16));
        Counting counting;
        CallMemory handed;
        try {
            counting.grow(handed.count, bytes);
        } catch (const std::bad_alloc&) {
            does_not_fit("the list of the circuit's " + std::to_string(list.size()) + " instructions does not fit");
        }
        StepNames names;
        py::Ref result = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(list.size())));
        for (std::size_t i = 0; i < list.size(); ++i) {
            py::ensure(PyList_SetItem(result.get(), static_cast<Py_ssize_t>(i),
                                      instruction_tuple(list[i], names).release()) == 0);
        }
        return result.release();
    });
}

constexpr const char* GATE_PARAMS[] = {"name", "qubits", "params"};

PyObject* gate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary<PyObject*>(nullptr, [&] {
        PyObject* values[3];
        py::bind({"gate", GATE_PARAMS, 2}, args, nargs, kwnames, values);
        PyCircuit* c = self_of(self);
        py::ExclusiveBorrow borrow(c->borrow);
        std::string name = py::to_text(values[0], "name");
        // The lists may be as long as the caller likes: their items are counted as they come.
        Counting counting;
        CallMemory lists;
        std::vector<uint64_t> qubits;
        py::for_argument("qubits", [&] { append_items(values[1], qubits, lists.count, counting, "qubits", py::u64_of); });
        std::vector<double> params;
        if (values[2] != nullptr)
            py::for_argument("params", [&] { append_items(values[2], params, lists.count, counting, "params", py::f64_of); });
        push_gate(*c, lookup_gate(name, params), qubits);
        return Py_NewRef(self);
    });
}

// 2^k as decimal text, for any k (the matrix side of a gate on k qubits).
std::string power_of_two_text(std::size_t k) {
    if (k < 64) return std::to_string(uint64_t{1} << k);
    py::Ref one = py::Ref::steal(PyLong_FromLong(1));
    py::Ref shift = py::Ref::steal(PyLong_FromSize_t(k));
    py::Ref value = py::Ref::steal(PyNumber_Lshift(one.get(), shift.get()));
    py::Ref text = py::Ref::steal(PyObject_Str(value.get()));
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    py::ensure(data != nullptr);
    return std::string(data, static_cast<std::size_t>(size));
}

constexpr const char* UNITARY_PARAMS[] = {"matrix", "qubits"};

PyObject* unitary(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary<PyObject*>(nullptr, [&] {
        PyObject* values[2];
        py::bind({"unitary", UNITARY_PARAMS, 2}, args, nargs, kwnames, values);
        PyCircuit* c = self_of(self);
        py::ExclusiveBorrow borrow(c->borrow);
        // The rows go one after another straight into the block the gate keeps, counted with the
        // record; what the call does not keep is given back as it ends.
        const Settle settle{*c};
        Counting counting;
        std::vector<matrix::Complex> entries;
        uint64_t rows = 0, first_length = 0;
        bool same_lengths = true;
        py::for_argument("matrix", [&] {
            PyObject* value = values[0];
            if (PyUnicode_Check(value)) py::raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
            if (!PySequence_Check(value)) py::not_an_instance(value, "Sequence");
            Py_ssize_t declared = PySequence_Size(value);
            if (declared < 0) {
                PyErr_Clear();  // the length only sizes the block
                declared = 0;
            }
            py::Ref iterator = py::Ref::steal(PyObject_GetIter(value));
            while (py::Ref row = py::Ref::steal_or_null(PyIter_Next(iterator.get()))) {
                const std::size_t start = entries.size();
                append_items(row.get(), entries, c->counted, counting, "matrix", py::to_complex);
                const uint64_t length = entries.size() - start;
                if (rows == 0) {
                    // The other rows as long as the first: the whole matrix in one block.
                    first_length = length;
                    const uint64_t expected = saturating::mul(std::max<uint64_t>(declared, 1), length);
                    try {
                        reserve_counted(entries, expected > entries.max_size() ? SIZE_MAX : expected, c->counted,
                                        counting);
                    } catch (const std::bad_alloc&) {
                        does_not_fit("a " + std::to_string(declared) + "x" + std::to_string(length) +
                                     " matrix does not fit");
                    }
                }
                same_lengths = same_lengths && length == first_length;
                ++rows;
            }
            py::ensure(!PyErr_Occurred());
        });
        CallMemory lists;
        std::vector<uint64_t> qubits;
        py::for_argument("qubits", [&] { append_items(values[1], qubits, lists.count, counting, "qubits", py::u64_of); });
        std::size_t k = qubits.size();
        // A side of 2^64 or more cannot be held by any matrix the caller could pass; the
        // shape check refuses it without ever forming 2^k in 64 bits.
        bool shape_ok = k < 64 && rows == (uint64_t{1} << k) && same_lengths && first_length == rows;
        if (!shape_ok) {
            std::string side = power_of_two_text(k);
            py::value_error("a gate on " + std::to_string(k) + " qubits needs a " + side + "x" + side + " matrix");
        }
        matrix::Matrix m = matrix::Matrix::from_entries(std::move(entries));
        bool unitary = false;
        {
            CallMemory work;  // rows of the product and of the adjoint
            try {
                counting.grow(work.count, counted_block(matrix::Matrix::unitary_check_bytes(m.dim)));
                // A NaN difference counts as too far, so a matrix with NaN is refused.
                unitary = m.is_unitary(1e-8);
            } catch (const std::bad_alloc&) {
                does_not_fit("the unitarity check of a " + std::to_string(m.dim) + "x" + std::to_string(m.dim) +
                             " matrix does not fit");
            }
        }
        if (!unitary) py::value_error("the matrix is not unitary");
        push_gate(*c, Gate::from_matrix(std::move(m)), qubits);
        return Py_NewRef(self);
    });
}

// The text goes to Python in pieces of about a mebibyte, joined into one str at the end, so that
// what is held beside the text is one piece and, while they are joined, the pieces.
constexpr std::size_t QASM_PIECE_BYTES = std::size_t{1} << 20;

PyObject* to_qasm(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary<PyObject*>(nullptr, [&] {
        py::bind({"to_qasm", {}, 0}, args, nargs, kwnames, nullptr);
        py::SharedBorrow borrow(self_of(self)->borrow);
        const circuit::Circuit& record = self_of(self)->record;
        if (std::optional<qasm::WriteError> failure = qasm::write_error(record)) py::value_error(failure->message);
        Counting counting;
        CallMemory handed;  // the pieces and the text, until the text is Python's
        std::string piece;
        py::Ref pieces;
        uint64_t length = 0;
        auto hand_on = [&] {
            counting.grow(handed.count, handed.count.bytes() + str_bytes(piece.size()) + sizeof(PyObject*));
            py::Ref text = py::new_str(piece);
            if (!pieces) pieces = py::Ref::steal(PyList_New(0));
            py::ensure(PyList_Append(pieces.get(), text.get()) == 0);
            length += piece.size();
            piece.clear();
        };
        try {
            qasm::append_header(piece, record);
            for (const Instruction& instruction : record.instructions) {
                qasm::append_instruction(piece, instruction);
                if (piece.size() >= QASM_PIECE_BYTES) hand_on();
            }
            if (!pieces) {
                counting.grow(handed.count, str_bytes(piece.size()));
                return py::new_str(piece).release();
            }
            if (!piece.empty()) hand_on();
            counting.grow(handed.count, handed.count.bytes() + str_bytes(length));
        } catch (const std::bad_alloc&) {
            does_not_fit("the OpenQASM text of the circuit's " + std::to_string(record.instructions.size()) +
                         " instructions does not fit");
        }
        py::Ref nothing = py::new_str("");
        return py::Ref::steal(PyUnicode_Join(nothing.get(), pieces.get())).release();
    });
}

constexpr const char* FROM_QASM_PARAMS[] = {"source"};

PyObject* from_qasm(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary<PyObject*>(nullptr, [&] {
        PyObject* values[1];
        py::bind({"from_qasm", FROM_QASM_PARAMS, 1}, args, nargs, kwnames, values);
        return new_circuit(read_qasm(values[0]));
    });
}

// ---- The type ----

constexpr int FAST = METH_FASTCALL | METH_KEYWORDS;

template <class Function>
PyCFunction as_cfunction(Function* f) {
    // The interpreter calls through the flags' signature; the table stores a generic pointer.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Each fixed gate's docstring is its text signature alone, built from its parameter names.
const std::array<std::string, NUM_FIXED_GATES>& fixed_gate_docs() {
    static const auto docs = [] {
        std::array<std::string, NUM_FIXED_GATES> out;
        for (std::size_t i = 0; i < NUM_FIXED_GATES; ++i) {
            const FixedGate& g = FIXED_GATES[i];
            std::string doc = std::string(g.name) + "($self";
            for (std::size_t p = 0; p < g.num_angles + g.num_qubits; ++p) doc += std::string(", ") + g.params[p];
            out[i] = doc + ")\n--\n\n";
        }
        return out;
    }();
    return docs;
}

template <std::size_t... I>
void add_fixed_gates(std::vector<PyMethodDef>& table, std::index_sequence<I...>) {
    const auto& docs = fixed_gate_docs();
    (table.push_back({FIXED_GATES[I].name, as_cfunction(&fixed_gate<I>), FAST, docs[I].c_str()}), ...);
}

PyMethodDef* circuit_methods() {
    static std::vector<PyMethodDef> table = [] {
        std::vector<PyMethodDef> t = {
            {"gate", as_cfunction(&gate), FAST,
             "gate($self, name, qubits, params=...)\n--\n\n"
             "Apply a gate by its OpenQASM name (`qelib1.inc` or `stdgates.inc`),\n"
             "e.g. `circuit.gate(\"cu3\", [0, 1], [0.1, 0.2, 0.3])`."},
            {"unitary", as_cfunction(&unitary), FAST,
             "unitary($self, matrix, qubits)\n--\n\n"
             "Apply a unitary matrix (a `2^k x 2^k` nested list or array) to `k`\n"
             "qubits; bit `j` of the matrix index is `qubits[j]`."},
            {"measure", as_cfunction(&measure), FAST,
             "measure($self, qubit, clbit)\n--\n\n"
             "Measure `qubit` into classical bit `clbit` (the circuit grows its\n"
             "classical bits as needed)."},
            {"measure_all", as_cfunction(&measure_all), FAST,
             "measure_all($self)\n--\n\nMeasure every qubit `q` into classical bit `q`."},
            {"reset", as_cfunction(&reset), FAST, "reset($self, qubit)\n--\n\n"},
            {"barrier", as_cfunction(&barrier), FAST, "barrier($self)\n--\n\n"},
            {"copy", as_cfunction(&copy), FAST, "copy($self)\n--\n\n"},
            {"instructions", as_cfunction(&instructions), FAST,
             "instructions($self)\n--\n\n"
             "The instructions as `(name, qubits, params)` tuples; `params` holds\n"
             "the classical bit for measurements and is empty for unitaries."},
            {"to_qasm", as_cfunction(&to_qasm), FAST,
             "to_qasm($self)\n--\n\nThe circuit as OpenQASM 2 (`qelib1.inc` gate names)."},
            {"from_qasm", as_cfunction(&from_qasm), FAST | METH_STATIC,
             "from_qasm(source)\n--\n\nParse an OpenQASM 2 or 3 program."},
        };
        add_fixed_gates(t, std::make_index_sequence<NUM_FIXED_GATES>{});
        t.push_back({nullptr, nullptr, 0, nullptr});
        return t;
    }();
    return table.data();
}

}  // namespace

PyTypeObject* circuit_type() {
    static PyTypeObject* type = nullptr;  // touched only with the interpreter lock held
    if (type != nullptr) return type;
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(
                        "Circuit(num_qubits, num_clbits=0)\n--\n\n"
                        "A quantum circuit: gates, measurements, resets and barriers on numbered\n"
                        "qubits and classical bits (qubit 0 is the least significant bit).")},
        {Py_tp_new, reinterpret_cast<void*>(&circuit_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&circuit_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(&circuit_repr)},
        {Py_mp_length, reinterpret_cast<void*>(&circuit_len)},
        {Py_tp_methods, circuit_methods()},
        {Py_tp_getset, CIRCUIT_PROPERTIES},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "tarmil.simulator.Circuit",
        static_cast<int>(sizeof(PyCircuit)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
        slots,
    };
    type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    return type;
}

PyObject* new_circuit(circuit::Circuit record) {
    py::Ref object = py::Ref::steal(py::allocate(circuit_type()));
    PyCircuit* c = self_of(object.get());
    new (&c->borrow) py::BorrowFlag();
    new (&c->record) circuit::Circuit(std::move(record));
    new (&c->counted) ledger::Reserved();
    c->bytes = record_bytes(c->record, false);
    // Made already, so outside a scope this is counted whatever it is.
    try {
        c->counted.grow_to(c->bytes);
    } catch (const std::bad_alloc&) {
        instructions_do_not_fit(c->record, 0);
    }
    return object.release();
}

PyCircuit* as_circuit(PyObject* value, const char* name) {
    PyTypeObject* type = circuit_type();
    py::ensure(type != nullptr);
    if (!PyObject_TypeCheck(value, type)) {
        py::for_argument(name, [&] { py::not_an_instance(value, "Circuit"); });
    }
    return self_of(value);
}

}  // namespace binding
