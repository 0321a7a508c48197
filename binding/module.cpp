// The module `_native`: its definition, and the exec slot that registers the two classes, the
// four functions and the version, and makes the process-wide objects that keep fork and exit
// handlers and the constants made once for the process. Nothing else happens at import: no pool, processor query, generator or environment
// variable is touched.
#include "classes.hpp"
#include "functions.hpp"
#include "ledger.hpp"
#include "mps/linalg.hpp"
#include "mps/state.hpp"
#include "qasm/parser.hpp"
#include "system.hpp"
#include "threads.hpp"

namespace binding {
namespace {

// Adds `value` (a new reference, or null after a failure) to the module under `name`.
void add(PyObject* module, const char* name, PyObject* value) {
    py::Ref owned = py::Ref::steal(value);
    py::ensure(PyModule_AddObjectRef(module, name, owned.get()) == 0);
}

// A handler registered while another thread forks takes no part in that fork, so all of them
// are in place before the first run can start (see system_info::process_wide), and so is every
// static made on first use, whose guard a fork could copy half set. Handlers run before a fork
// in the reverse of this order: the pools' first, since the starts it waits for may take locks
// that the others hold through the fork.
void prepare_process() {
    system_info::prepare_for_forks();
    ledger::prepare_for_forks();
    qasm::make_constants();
    mps::state::make_constants();
    mps::linalg::prepare_for_forks();
    mps::linalg::prepare_for_exit();
    threads::prepare_for_forks();
    threads::prepare_for_exit();
}

int exec_module(PyObject* module) {
    return py::boundary<int>(-1, [&] {
        prepare_process();
        add(module, "Circuit", Py_XNewRef(reinterpret_cast<PyObject*>(circuit_type())));
        add(module, "RunResult", Py_XNewRef(reinterpret_cast<PyObject*>(run_result_type())));
        py::Ref module_name = py::Ref::steal(PyModule_GetNameObject(module));
        for (PyMethodDef* def = module_functions(); def->ml_name != nullptr; ++def) {
            add(module, def->ml_name, PyCFunction_NewEx(def, nullptr, module_name.get()));
        }
        add(module, "__version__", PyUnicode_FromString("0.1.0"));
        return 0;
    });
}

PyModuleDef_Slot MODULE_SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef MODULE = {
    PyModuleDef_HEAD_INIT,
    "_native",  // m_name
    "",         // m_doc
    0,          // m_size: no per-module state
    nullptr,    // m_methods: the exec slot adds the functions
    MODULE_SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace binding

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&binding::MODULE); }
