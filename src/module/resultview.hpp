// The module's own result view type: a writable 1-D or 2-D strided view of
// doubles over a NumPy float64 array made during a call.
#pragma once

#include <Python.h>

namespace movifront::py {

// Makes the view type(s) ready; called once while the module executes.
// Returns 0, or -1 with a Python exception set.
int resultview_ready();

// A new reference to a result view over `array` (borrowed; a 1-D or 2-D
// buffer of native doubles, typically a fresh np.zeros result), which becomes
// the view's `base`. NULL with a Python exception set on failure.
PyObject* resultview_new(PyObject* array);

}  // namespace movifront::py
