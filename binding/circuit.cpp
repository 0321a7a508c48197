// The Python class Circuit. Every method that changes the record validates its step fully
// before appending it, so the record always satisfies what the backends rely on without
// checking again: qubits in range, no repeated qubit in a gate, gate arity respected, every
// measured classical bit below num_clbits.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include <unistd.h>

#include "classes.hpp"
#include "qasm_bridge.hpp"

namespace binding {
namespace {

using circuit::Gate;
using circuit::GateKind;
using circuit::Instruction;

PyCircuit* self_of(PyObject* self) { return reinterpret_cast<PyCircuit*>(self); }

// ---- Validation and appending ----

void check_qubits(const circuit::Circuit& record, const std::vector<uint64_t>& qubits) {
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
        std::vector<uint64_t> sorted = qubits;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
            py::value_error("a gate cannot act on the same qubit twice");
        }
    }
}

void push_gate(circuit::Circuit& record, Gate gate, std::vector<uint64_t> qubits) {
    check_qubits(record, qubits);
    unsigned arity = gate.arity();
    if (arity != qubits.size()) {
        py::value_error("the gate acts on " + std::to_string(arity) + " qubits, given " +
                        std::to_string(qubits.size()));
    }
    record.push(std::move(gate), std::move(qubits));
}

// Refuses (MemoryError) an allocation of `count` elements of `size` bytes that could never be
// held: past the container's limit or larger than the machine's physical memory. A request
// for terabytes is refused up front instead of being handed to an operating system that may
// overcommit it and end the process when the pages are touched.
void check_allocation(uint64_t count, std::size_t size, std::size_t limit) {
    if (count > limit) throw std::bad_alloc();
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page_size > 0) {
        uint64_t physical = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
        if (count > physical / size) throw std::bad_alloc();
    }
}

// Room for `more` further instructions, refused up front rather than grown into step by
// step, so a huge request cannot exhaust memory one append at a time.
void reserve_more(circuit::Circuit& record, uint64_t more) {
    std::size_t size = record.instructions.size();
    check_allocation(more, sizeof(Instruction), record.instructions.max_size() - size);
    record.instructions.reserve(size + static_cast<std::size_t>(more));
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
        std::vector<uint64_t> qubits;
        qubits.reserve(g.num_qubits);
        for (std::size_t i = g.num_angles; i < count; ++i) qubits.push_back(py::to_u64(values[i], g.params[i]));
        Gate gate = g.num_angles == 0   ? Gate::simple(g.kind)
                    : g.num_angles == 1 ? Gate::with_angle(g.kind, angles[0])
                                        : Gate::u(angles[0], angles[1], angles[2]);
        push_gate(c->record, std::move(gate), std::move(qubits));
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
        check_qubits(c->record, {qubit});
        // num_clbits must reach clbit + 1, which the largest 64-bit value cannot.
        if (clbit == std::numeric_limits<uint64_t>::max()) {
            py::value_error("classical bit " + std::to_string(clbit) +
                            " is out of range (the largest is 18446744073709551614)");
        }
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
        reserve_more(record, record.num_qubits);
        for (uint64_t q = 0; q < record.num_qubits; ++q) {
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
        check_qubits(c->record, {qubit});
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
        std::vector<uint64_t> all;
        check_allocation(record.num_qubits, sizeof(uint64_t), all.max_size());
        all.resize(static_cast<std::size_t>(record.num_qubits));
        for (std::size_t q = 0; q < all.size(); ++q) all[q] = q;
        record.instructions.push_back(Instruction{Instruction::Barrier{std::move(all)}});
        return Py_NewRef(self);
    });
}

PyObject* copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary<PyObject*>(nullptr, [&] {
        py::bind({"copy", {}, 0}, args, nargs, kwnames, nullptr);
        circuit::Circuit duplicate;
        {
            py::SharedBorrow borrow(self_of(self)->borrow);
            duplicate = self_of(self)->record;
        }
        return new_circuit(std::move(duplicate));
    });
}

py::Ref qubit_list(const std::vector<uint64_t>& qubits) {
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

py::Ref instruction_tuple(const Instruction& instruction) {
    struct Row {
        std::string name;
        py::Ref qubits;
        py::Ref params;
    };
    Row row = std::visit(
        [](const auto& step) -> Row {
            using T = std::decay_t<decltype(step)>;
            if constexpr (std::is_same_v<T, Instruction::Gate>) {
                auto named = step.gate.qasm_name();
                if (!named) return {"unitary", qubit_list(step.qubits), float_list({})};
                return {named->first, qubit_list(step.qubits), float_list(named->second)};
            } else if constexpr (std::is_same_v<T, Instruction::Measure>) {
                return {"measure", qubit_list({step.qubit}), float_list({static_cast<double>(step.clbit)})};
            } else if constexpr (std::is_same_v<T, Instruction::Reset>) {
                return {"reset", qubit_list({step.qubit}), float_list({})};
            } else {
                return {"barrier", qubit_list(step.qubits), float_list({})};
            }
        },
        instruction.step);
    py::Ref name = py::new_str(row.name);
    return py::Ref::steal(PyTuple_Pack(3, name.get(), row.qubits.get(), row.params.get()));
}

PyObject* instructions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary<PyObject*>(nullptr, [&] {
        py::bind({"instructions", {}, 0}, args, nargs, kwnames, nullptr);
        py::SharedBorrow borrow(self_of(self)->borrow);
        const auto& list = self_of(self)->record.instructions;
        py::Ref result = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(list.size())));
        for (std::size_t i = 0; i < list.size(); ++i) {
            py::ensure(PyList_SetItem(result.get(), static_cast<Py_ssize_t>(i),
                                      instruction_tuple(list[i]).release()) == 0);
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
        auto qubits = py::to_vector<uint64_t>(values[1], "qubits", py::u64_of);
        std::vector<double> params;
        if (values[2] != nullptr) params = py::to_vector<double>(values[2], "params", py::f64_of);
        push_gate(c->record, lookup_gate(name, params), std::move(qubits));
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
        auto rows = py::to_vector<std::vector<matrix::Complex>>(values[0], "matrix", [](PyObject* row) {
            return py::sequence_items<matrix::Complex>(row, py::to_complex);
        });
        auto qubits = py::to_vector<uint64_t>(values[1], "qubits", py::u64_of);
        std::size_t k = qubits.size();
        // A side of 2^64 or more cannot be held by any matrix the caller could pass; the
        // shape check refuses it without ever forming 2^k in 64 bits.
        bool shape_ok = k < 64 && rows.size() == (uint64_t{1} << k);
        for (std::size_t r = 0; shape_ok && r < rows.size(); ++r) shape_ok = rows[r].size() == rows.size();
        if (!shape_ok) {
            std::string side = power_of_two_text(k);
            py::value_error("a gate on " + std::to_string(k) + " qubits needs a " + side + "x" + side + " matrix");
        }
        std::vector<matrix::Complex> entries;
        entries.reserve(rows.size() * rows.size());
        for (const auto& row : rows) entries.insert(entries.end(), row.begin(), row.end());
        matrix::Matrix m = matrix::Matrix::from_entries(std::move(entries));
        // all_close counts a NaN difference as too far, so a matrix with NaN is refused.
        matrix::Matrix product = m.mul(m.adjoint());
        if (!product.all_close(matrix::Matrix::identity(static_cast<unsigned>(k)), 1e-8)) {
            py::value_error("the matrix is not unitary");
        }
        push_gate(c->record, Gate::from_matrix(std::move(m)), std::move(qubits));
        return Py_NewRef(self);
    });
}

PyObject* to_qasm(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary<PyObject*>(nullptr, [&] {
        py::bind({"to_qasm", {}, 0}, args, nargs, kwnames, nullptr);
        py::SharedBorrow borrow(self_of(self)->borrow);
        return py::new_str(write_qasm(self_of(self)->record)).release();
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
    PyObject* object = py::allocate(circuit_type());
    PyCircuit* c = self_of(object);
    new (&c->borrow) py::BorrowFlag();
    new (&c->record) circuit::Circuit(std::move(record));
    return object;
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
