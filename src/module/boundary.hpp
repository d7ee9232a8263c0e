// The one place where C++ errors become Python exceptions.
//
// Every entry point runs its body through `boundary`: the body throws on any
// failure (PythonErrorSet when the exception is already set, or one of the
// kernel error values), its RAII members release their references and
// buffers while the exception unwinds, and `boundary` sets the matching
// Python exception, adds a traceback entry named after the function and
// returns NULL.
#pragma once

#include <Python.h>

namespace movifront::py {

// A traceback entry the module adds: function name, file and line.
struct TracebackEntry {
    const char* name;
    const char* file;
    int line;
};

// The entry of thomas_vecteurs (functions.cpp). A trace kernel that ran the
// solver itself reports the solver's failure with it, as the call through
// Python would have.
extern const TracebackEntry thomas_entry;

// Sets the Python exception for the C++ exception being handled; call only
// from inside a catch block.
void set_python_error() noexcept;

// Adds the traceback entry `funcname` (file `filename`, line `line`) to the
// exception currently set.
void add_traceback(const char* funcname, const char* filename, int line) noexcept;

// Enters one level of kernel recursion, for a callback that calls a kernel
// again: true, or false with RecursionError "maximum recursion depth
// exceeded" when the interpreter's recursion limit is reached or when this
// thread's C stack is nearly used up. A true return is paired with
// Py_LeaveRecursiveCall.
bool enter_kernel() noexcept;

template <class Body>
PyObject* boundary(const char* qualname, const char* filename, int line, Body&& body) noexcept {
    if (enter_kernel()) {
        PyObject* result = nullptr;
        try {
            result = body();
            if (result == nullptr && !PyErr_Occurred()) {
                PyErr_SetString(PyExc_SystemError, "error return without exception set");
            }
        } catch (...) {
            set_python_error();
        }
        Py_LeaveRecursiveCall();
        if (result != nullptr) return result;
    }
    add_traceback(qualname, filename, line);
    return nullptr;
}

}  // namespace movifront::py
