// Interim stand-ins while the OpenQASM reader and the run driver are still being built;
// removed as soon as they land. They raise instead of pretending to work.
#include "functions.hpp"
#include "qasm_bridge.hpp"

namespace binding {
namespace {
PyObject* uses_avx2(PyObject*, PyObject*) { return Py_NewRef(Py_True); }
PyMethodDef FUNCTIONS[] = {
    {"uses_avx2", uses_avx2, METH_NOARGS,
     "uses_avx2()\n--\n\nWhether tml was compiled for AVX2 + FMA (x86-64-v3) kernels."},
    {nullptr, nullptr, 0, nullptr},
};
}  // namespace

#ifndef TML_HAVE_RUNS
PyMethodDef* module_functions() { return FUNCTIONS; }
#endif
#ifndef TML_HAVE_READER
circuit::Circuit read_qasm(const std::string&) {
    py::raise(PyExc_NotImplementedError, "the OpenQASM reader is not built yet");
}
#endif

}  // namespace binding
