// The Python class RunResult: the counts and statistics of one run. Immutable once made, so
// its properties need no borrow; each read builds fresh Python objects.
#include <algorithm>
#include <new>

#include "classes.hpp"
#include "ledger.hpp"
#include "saturating.hpp"

namespace binding {
namespace {

PyRunResult* self_of(PyObject* self) { return reinterpret_cast<PyRunResult*>(self); }

void run_result_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyRunResult* r = self_of(self);
    r->counts.~Counts();
    r->backend.~basic_string();
    r->fidelity.~optional();
    r->max_bond_dimension.~optional();
    r->peak_active_qubits.~optional();
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

template <class Read>
PyObject* read(PyObject* self, Read body) {
    return py::boundary<PyObject*>(nullptr, [&] { return body(*self_of(self)).release(); });
}

template <class T, class Make>
py::Ref optional_value(const std::optional<T>& value, Make make) {
    return value ? make(*value) : py::Ref::borrow(Py_None);
}

// The bytes an object of `size` bytes (its __sizeof__) takes from the interpreter's allocator:
// small objects come in 16-byte steps from pools that leave up to a 64th of each unused, larger
// ones from the C library with its 8-byte header.
uint64_t allocated_bytes(uint64_t size) {
    if (size > 512) return std::max<uint64_t>(32, (size + 8 + 15) / 16 * 16);
    const uint64_t step = (size + 15) / 16 * 16;
    return step + (step + 63) / 64;
}

uint64_t size_of(PyObject* object) {
    py::Ref size = py::Ref::steal(PyObject_CallMethod(object, "__sizeof__", nullptr));
    return py::u64_of(size.get());
}

// The most a dict of `entries` str keys holds at once while it is filled, beside `per_entry`
// bytes of objects for each entry: its table grows as CPython grows one (from 8 slots, to the
// power of two of at least three times the entries whenever two thirds of the slots are used),
// and for a moment the old table and the new one are both alive. A table is written in full when
// it is made: its index (1, 2, 4 or 8 bytes a slot) and 16 bytes for each of its usable entries.
uint64_t dict_peak_bytes(uint64_t entries, uint64_t per_entry) {
    auto table = [](uint64_t log2_slots) {
        const uint64_t index_bytes = log2_slots < 8 ? 1 : log2_slots < 16 ? 2 : log2_slots < 32 ? 4 : 8;
        return 64 + (uint64_t{1} << log2_slots) * index_bytes + 16 * ((uint64_t{2} << log2_slots) / 3);
    };
    uint64_t log2_slots = 3, peak = 0;
    for (;;) {
        const uint64_t usable = (uint64_t{2} << log2_slots) / 3;
        if (entries <= usable) return std::max(peak, entries * per_entry + table(log2_slots));
        uint64_t next = 3;
        while ((uint64_t{1} << next) < 3 * usable) ++next;
        peak = std::max(peak, usable * per_entry + table(log2_slots) + table(next));
        log2_slots = next;
    }
}

}  // namespace

uint64_t counts_dict_bound(const circuit::Circuit& circuit, uint64_t shots) {
    // Each measurement writes one classical bit at most, so the outcomes are no more than the
    // shots and the values of the bits measured.
    uint64_t measured = 0;
    for (const circuit::Instruction& inst : circuit.instructions)
        measured += std::holds_alternative<circuit::Instruction::Measure>(inst.step);
    measured = std::min(measured, circuit.num_clbits);
    // Beyond 2^40 entries no dict fits any memory, and the table's sizes stay within 64 bits.
    const uint64_t outcomes = std::min({shots == 0 ? 1 : shots, uint64_t{1} << std::min<uint64_t>(measured, 40)});
    // A key is a compact ASCII str: a header of at most 48 bytes (CPython 3.11), its characters
    // and a terminator; a value may be an int object of its own, 32 bytes.
    const uint64_t key = allocated_bytes(saturating::add(circuit.num_clbits, 49));
    return dict_peak_bytes(outcomes, saturating::add(key, allocated_bytes(32)));
}

namespace {

PyObject* get_counts(PyObject* self, void*) {
    return read(self, [](const PyRunResult& r) {
        const simulator::Counts& counts = r.counts;
        py::Ref dict = py::Ref::steal(PyDict_New());
        if (counts.empty()) return dict;
        // The dict's objects are counted before they are made, at what this interpreter makes
        // them: every key has the same length, and counts past 256 are objects of their own.
        const ledger::Scope counted;
        std::string text(counts.num_clbits, '0');
        simulator::write_key_text(counts.key(0), counts.num_clbits, text.data());
        py::Ref first_key = py::new_str(text);
        const uint64_t largest = *std::max_element(counts.shots.begin(), counts.shots.end());
        const uint64_t large_values = static_cast<uint64_t>(
            std::count_if(counts.shots.begin(), counts.shots.end(), [](uint64_t shots) { return shots > 256; }));
        const uint64_t values = large_values == 0 ? 0 : large_values * allocated_bytes(size_of(py::new_u64(largest).get()));
        const uint64_t bytes = dict_peak_bytes(counts.size(), allocated_bytes(size_of(first_key.get()))) + values;
        ledger::Reserved objects;
        if (!objects.try_grow_to(bytes))
            py::raise(PyExc_RuntimeError,
                      "the `" + r.backend + "` method's counts of " + std::to_string(counts.size()) +
                          " outcomes do not fit in the " + std::to_string(static_cast<uint64_t>(ledger::budget_left())) +
                          " bytes of memory available");
        for (std::size_t i = 0; i < counts.size(); ++i) {
            simulator::write_key_text(counts.key(i), counts.num_clbits, text.data());
            py::Ref key = i == 0 ? std::move(first_key) : py::new_str(text);
            py::Ref value = py::new_u64(counts.shots[i]);
            py::ensure(PyDict_SetItem(dict.get(), key.get(), value.get()) == 0);
        }
        return dict;
    });
}
PyObject* get_backend(PyObject* self, void*) {
    return read(self, [](const PyRunResult& r) { return py::new_str(r.backend); });
}
PyObject* get_gates(PyObject* self, void*) {
    return read(self, [](const PyRunResult& r) { return py::new_u64(r.gates); });
}
PyObject* get_gate_seconds(PyObject* self, void*) {
    return read(self, [](const PyRunResult& r) { return py::new_f64(r.gate_seconds); });
}
PyObject* get_measure_seconds(PyObject* self, void*) {
    return read(self, [](const PyRunResult& r) { return py::new_f64(r.measure_seconds); });
}
PyObject* get_fidelity(PyObject* self, void*) {
    return read(self, [](const PyRunResult& r) { return optional_value(r.fidelity, py::new_f64); });
}
PyObject* get_max_bond_dimension(PyObject* self, void*) {
    return read(self, [](const PyRunResult& r) { return optional_value(r.max_bond_dimension, py::new_u64); });
}
PyObject* get_peak_active_qubits(PyObject* self, void*) {
    return read(self, [](const PyRunResult& r) { return optional_value(r.peak_active_qubits, py::new_u64); });
}

PyGetSetDef RUN_RESULT_PROPERTIES[] = {
    {"counts", get_counts, nullptr, "Counts per outcome bitstring (classical bit 0 on the right).", nullptr},
    {"backend", get_backend, nullptr,
     "The method that ran: \"statevector\", \"stabilizer\", \"mps\" or\n\"near_clifford\".", nullptr},
    {"gates", get_gates, nullptr, nullptr, nullptr},
    {"gate_seconds", get_gate_seconds, nullptr, nullptr, nullptr},
    {"measure_seconds", get_measure_seconds, nullptr, nullptr, nullptr},
    {"fidelity", get_fidelity, nullptr,
     "MPS: the estimated fidelity with the exact state (product of the\n"
     "weights kept at each truncation); `None` for exact methods.",
     nullptr},
    {"max_bond_dimension", get_max_bond_dimension, nullptr, "MPS: the largest bond dimension reached.", nullptr},
    {"peak_active_qubits", get_peak_active_qubits, nullptr, "Near-Clifford: the largest number of active qubits.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* run_result_repr(PyObject* self) {
    return read(self, [](const PyRunResult& r) {
        return py::new_str("RunResult(backend=\"" + r.backend + "\", " + std::to_string(r.counts.size()) +
                           " outcomes)");
    });
}

}  // namespace

PyTypeObject* run_result_type() {
    static PyTypeObject* type = nullptr;  // touched only with the interpreter lock held
    if (type != nullptr) return type;
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("The outcome counts and statistics of a run.")},
        {Py_tp_dealloc, reinterpret_cast<void*>(&run_result_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(&run_result_repr)},
        {Py_tp_getset, RUN_RESULT_PROPERTIES},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "tarmil.simulator.RunResult",
        static_cast<int>(sizeof(PyRunResult)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    return type;
}

PyObject* new_run_result(simulator::RunResult result) {
    PyObject* object = py::allocate(run_result_type());
    PyRunResult* r = self_of(object);
    const simulator::Stats& stats = result.stats;
    new (&r->counts) simulator::Counts(std::move(result.counts));
    new (&r->backend) std::string(simulator::backend_name(stats.backend));
    new (&r->fidelity) std::optional<double>(stats.fidelity);
    new (&r->max_bond_dimension) std::optional<uint64_t>(stats.max_bond_dimension);
    new (&r->peak_active_qubits) std::optional<uint64_t>(stats.peak_active_qubits);
    r->gates = stats.gates;
    r->gate_seconds = stats.gate_seconds;
    r->measure_seconds = stats.measure_seconds;
    return object;
}

}  // namespace binding
