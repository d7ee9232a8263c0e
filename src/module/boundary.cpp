#include "boundary.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>

#include "../common/errors.hpp"
#include "pyref.hpp"

#if PY_VERSION_HEX >= 0x030D0000
#include <frameobject.h>
#endif

namespace movifront::py {

namespace {

// What a kernel entry leaves for itself and for the Python code it calls
// before the next entry looks again: far more than the deepest kernel frame
// with its calls into NumPy and the interpreter, and a small share of any
// stack a thread is likely to have.
constexpr std::size_t kStackReserve = 256 * 1024;

// The lowest frame address at which this thread may still enter a kernel:
// the low end of its stack plus the reserve (a quarter of a stack smaller
// than four reserves). Looked up once per thread; 1 when the stack cannot be
// found, so that nothing is refused for it. Stacks grow downwards on every
// platform the module is built for.
std::uintptr_t stack_floor() noexcept {
    static thread_local std::uintptr_t floor = 0;
    if (floor == 0) {
        floor = 1;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* low = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr) {
                floor = reinterpret_cast<std::uintptr_t>(low) + std::min(kStackReserve, size / 4);
            }
            pthread_attr_destroy(&attr);
        }
    }
    return floor;
}

}  // namespace

bool enter_kernel() noexcept {
    // The frame address, not a local's: under AddressSanitizer locals may
    // live on a heap-allocated stack of their own.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (here < stack_floor()) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        return false;
    }
    return Py_EnterRecursiveCall("") == 0;
}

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
    Ref frame;
    {
        Ref globals = Ref::steal(PyDict_New());
        Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, funcname, line)));
        if (globals && code) {
            frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
                PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals.get(), nullptr)));
        }
    }
    if (!frame) {
        // Keep the original exception rather than the failure to decorate it.
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
        return;
    }
    PyErr_SetRaisedException(exc);
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
#endif
}

}  // namespace movifront::py
