// The module's own result view type: a writable 1-D or 2-D strided view of
// doubles over a NumPy float64 array made during a call.
#pragma once

#include <Python.h>

#include "../common/views.hpp"

namespace movifront::py {

// Makes the view type(s) ready; called once while the module executes.
// Returns 0, or -1 with a Python exception set.
int resultview_ready();

// A new reference to a result view over `array` (borrowed; a 1-D or 2-D
// buffer of native doubles, typically a fresh np.zeros result), which becomes
// the view's `base`. NULL with a Python exception set on failure.
PyObject* resultview_new(PyObject* array);

// True when `obj` is a result view (of either number of dimensions).
bool resultview_check(PyObject* obj);

// When `obj` is a 1-D result view, fills `out` with its memory and returns
// true; otherwise returns false and leaves `out` alone. The memory stays valid
// while the caller holds a reference to `obj`. Sets no Python exception.
bool resultview_view1(PyObject* obj, View1& out);

}  // namespace movifront::py
