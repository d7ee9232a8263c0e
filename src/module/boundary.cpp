#include "boundary.hpp"

#include <new>

#include "../common/errors.hpp"

#if PY_VERSION_HEX >= 0x030D0000
#include <frameobject.h>
#endif

namespace movifront::py {

void set_python_error() noexcept {
    try {
        throw;
    } catch (const PythonErrorSet&) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "error signalled without exception set");
        }
    } catch (const IndexOutOfBounds& e) {
        PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", e.axis);
    } catch (const FloatDivisionByZero&) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division");
    } catch (const SolverDivisionByZero&) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division");
        add_traceback(thomas_entry.name, thomas_entry.file, thomas_entry.line);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_SystemError, "unexpected C++ exception: %s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
}

void add_traceback(const char* funcname, const char* filename, int line) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    _PyTraceback_Add(funcname, filename, line);
#else
    // The same steps by the public interface: an empty code object named
    // after the function, a frame running it, and that frame added to the
    // traceback of the exception, which is held aside meanwhile.
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* globals = PyDict_New();
    PyCodeObject* code = PyCode_NewEmpty(filename, funcname, line);
    PyFrameObject* frame = nullptr;
    if (globals != nullptr && code != nullptr) {
        frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    }
    Py_XDECREF(code);
    Py_XDECREF(globals);
    if (frame == nullptr) {
        // Keep the original exception rather than the failure to decorate it.
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
        return;
    }
    PyErr_SetRaisedException(exc);
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
#endif
}

}  // namespace movifront::py
