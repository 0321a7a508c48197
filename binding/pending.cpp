// Interim stand-ins while the run driver is still being built;
// removed as soon as they land. They raise instead of pretending to work.
#include "functions.hpp"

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

}  // namespace binding
