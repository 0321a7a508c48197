// The module functions run, statevector_bytes, choose_backend and uses_avx2.
#pragma once

#include "py.hpp"

namespace binding {

// The method table of the module functions, ended by a null entry.
PyMethodDef* module_functions();

}  // namespace binding
