// Conversions between Python objects and what the kernels take, and the
// look-ups the kernels make at call time (module globals, mapping items).
// Each function either succeeds or throws PythonErrorSet with the exception
// set.
#pragma once

#include <Python.h>

#include <cstdint>

#include "../common/views.hpp"
#include "pyref.hpp"

namespace movifront::py {

// A view parameter or a local array taken as a view of doubles. `None`
// gives an empty view and takes no buffer. Otherwise the buffer is requested
// with strides and format (and writability when `writable`), kept in `buf`,
// and tested in this order: number of dimensions, element type and byte
// order, item size. The view reads the exporter's memory with its strides.
// An exact NumPy array is read from its own fields (see array_memory) and
// pinned in `buf` instead, which keeps its memory from being resized or
// freed for as long as `buf` holds it, as an export would.
void to_view1(PyObject* obj, bool writable, Buffer& buf, View1& out);
void to_view2(PyObject* obj, bool writable, Buffer& buf, View2& out);

// What a buffer of doubles is taken for: an argument read in place (Write
// when the parameter asks for a writable buffer, Read otherwise), or the
// source of a copy into a result view.
enum class BufferUse { Write, Read, Copy };

// Tests an exported buffer against "native doubles in `ndim` dimensions"
// (ndim 0: one or two), in the order dimensions, byte order, element type,
// item size (and, for a copy, indirection); the first mismatch throws
// PythonErrorSet with its ValueError. An argument names the element type it
// found as a C type ("expected 'double' but got 'long'"), a copy names the
// format ("but got format 'l'").
void check_doubles(const Py_buffer& b, int ndim, BufferUse use);

// The memory of an exact NumPy float64 array of native byte order, read from
// the array's own fields: the pointer, extents and strides its buffer export
// would give, without making the export. False whenever the export could
// give anything else or fail (another type or dtype, a read-only array asked
// for writing, an array that warns on writing, a contiguous array whose
// strides the export would write out afresh); the caller then takes the
// buffer protocol, with its errors. Sets no exception.
struct ArrayMemory {
    char* data;
    int ndim;
    Py_ssize_t shape[2];
    Py_ssize_t strides[2];
};
bool array_memory(PyObject* obj, bool writable, ArrayMemory& out);

// float(obj): an exact float is read directly, anything else goes through
// the interpreter's float conversion.
inline double to_double(PyObject* obj) {
    if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
    const double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) throw PythonErrorSet{};
    return d;
}

// A new float object; PythonErrorSet when out of memory.
inline Ref new_float(double d) { return Ref::checked(PyFloat_FromDouble(d)); }

// A new tuple of the n items, which it takes over.
inline Ref tuple_of(Ref* items, Py_ssize_t n) {
    Ref t = Ref::checked(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t.get(), i, items[i].release());
    return t;
}

// A count as a 32-bit signed integer: OverflowError "value too large to
// convert to int" out of range, TypeError "an integer is required" for an
// object that is no integer.
std::int32_t to_int32(PyObject* obj);

// The module global `name` (an interned str), falling back to the builtins;
// NameError "name '%U' is not defined" when neither has it.
Ref lookup_global(PyObject* name);

// mapping[key] for a str key: a dict look-up for an exact dict (KeyError
// carrying the key when missing), the object's item access otherwise.
Ref mapping_item(PyObject* mapping, PyObject* key);
inline double mapping_double(PyObject* mapping, PyObject* key) {
    return to_double(mapping_item(mapping, key).get());
}

}  // namespace movifront::py
