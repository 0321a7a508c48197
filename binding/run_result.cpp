// The Python class RunResult: the counts and statistics of one run. Immutable once made, so
// its properties need no borrow; each read builds fresh Python objects.
#include <new>

#include "classes.hpp"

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

PyObject* get_counts(PyObject* self, void*) {
    return read(self, [](const PyRunResult& r) {
        const simulator::Counts& counts = r.counts;
        py::Ref dict = py::Ref::steal(PyDict_New());
        std::string text(counts.num_clbits, '0');
        for (std::size_t i = 0; i < counts.size(); ++i) {
            simulator::write_key_text(counts.key(i), counts.num_clbits, text.data());
            py::Ref key = py::new_str(text);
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
