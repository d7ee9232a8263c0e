/*
 * Converts Python objects to views, integers and references for the kernels, throwing
 * PythonErrorSet on failure. to_view1 and to_view2 share one path: None gives an empty view,
 * array_memory tries to read a NumPy array's own fields, and what it declines goes through a
 * buffer export tested by check_doubles. The Buffer passed in must be kept as long as the view is
 * used, because the view is a bare pointer with extents and strides. array_memory and
 * lookup_global read the shared state object, so its ndarray_type and dict must be set before they
 * are called.
 */
#include "convert.hpp"

#include <climits>
#include <cstring>
#include <string>

#include "state.hpp"

// Must precede the NumPy header, which reads it. With this setting PyArrayObject hides its fields,
// hence the cast to PyArrayObject_fields in array_memory.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/ndarraytypes.h>

namespace movifront::py {

namespace {

// Without PyBUF_FORMAT an exporter leaves the format null, which check_doubles takes as unsigned
// bytes and refuses. PyBUF_INDIRECT is not requested, so an exporter that needs suboffsets has to
// fail the request.
constexpr int kWritableFlags = PyBUF_STRIDES | PyBUF_FORMAT | PyBUF_WRITABLE;
constexpr int kReadOnlyFlags = PyBUF_STRIDES | PyBUF_FORMAT;

#if PY_LITTLE_ENDIAN
constexpr bool kLittleEndian = true;
#else
constexpr bool kLittleEndian = false;
#endif

// Goes by size rather than format code, so 'l' and 'q' of 8 bytes both give 'long'. The empty
// string for another size makes element_name fall back to the raw format.
std::string sized_int_name(Py_ssize_t itemsize, bool is_signed) {
    const char* base = nullptr;
    switch (itemsize) {
        case 1: base = is_signed ? "signed char" : "unsigned char"; break;
        case 2: base = "short"; break;
        case 4: base = "int"; break;
        case 8: base = "long"; break;
        default: return std::string();
    }
    // The one-byte names already carry their sign; the wider unsigned ones get it here, so 2 bytes
    // unsigned gives 'unsigned short'.
    if (itemsize == 1 || is_signed) return std::string("'") + base + "'";
    return std::string("'unsigned ") + base + "'";
}

// The element type of a buffer as a C programmer would name it, for the
// dtype-mismatch message. `code` is the format after its byte-order prefix.
// Integers are named by their size, as the platform's C types of that size.
std::string element_name(const char* code, const char* whole, Py_ssize_t itemsize) {
    std::string name;
    // Takes single-letter codes only; a repeated or compound format such as "2d" ends at the
    // fallback below.
    if (code[0] != '\0' && code[1] == '\0') {
        switch (code[0]) {
            case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
                name = sized_int_name(itemsize, true);
                break;
            case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N':
                name = sized_int_name(itemsize, false);
                break;
            case '?': name = "'bool'"; break;
            case 'c': name = "'char'"; break;
            case 'e': name = "'half'"; break;
            case 'f': name = "'float'"; break;
            case 'd': name = "'double'"; break;
            case 'g': name = "'long double'"; break;
            case 'O': name = "'Python object'"; break;
            default: break;
        }
    } else if (code[0] == 'Z' && code[1] != '\0' && code[2] == '\0') {
        switch (code[1]) {
            case 'f': name = "'float complex'"; break;
            case 'd': name = "'double complex'"; break;
            case 'g': name = "'long double complex'"; break;
            default: break;
        }
    } else if (code[0] == 'T' && code[1] == '{') {
        name = "a struct";
    }
    // Quotes the format with its byte-order prefix, which code no longer has.
    if (name.empty()) name = std::string("'") + whole + "'";
    return name;
}

// Every message a refused buffer can get, in one place. Arguments name the
// element type they found as a C type; writes into a result view, which copy
// from any buffer, name its format string.
namespace message {
constexpr const char* kDimensions = "Buffer has wrong number of dimensions (expected %d, got %d)";
constexpr const char* kViewDimensions =
    "Buffer has wrong number of dimensions (expected 1 or 2, got %d)";
constexpr const char* kBigEndian = "Big-endian buffer not supported on little-endian compiler";
constexpr const char* kLittleEndian = "Little-endian buffer not supported on big-endian compiler";
constexpr const char* kTypeNamed = "Buffer dtype mismatch, expected %s%s%s but got %s";
constexpr const char* kTypeFormat = "Buffer dtype mismatch, expected 'double' but got format '%s'";
constexpr const char* kItemSize =
    "Buffer item size mismatch, expected %zd bytes per element but got %zd";
constexpr const char* kIndirect = "indirect buffers are not supported";
}  // namespace message

[[noreturn]] void refuse(const char* text) {
    PyErr_SetString(PyExc_ValueError, text);
    throw PythonErrorSet{};
}

}  // namespace

void check_doubles(const Py_buffer& b, int ndim, BufferUse use) {
    // Runs before the rest because the callers index shape and strides by axis once this function
    // has returned.
    if (ndim == 0 ? (b.ndim != 1 && b.ndim != 2) : b.ndim != ndim) {
        if (ndim == 0) {
            PyErr_Format(PyExc_ValueError, message::kViewDimensions, b.ndim);
        } else {
            PyErr_Format(PyExc_ValueError, message::kDimensions, ndim, b.ndim);
        }
        throw PythonErrorSet{};
    }
    // A format left out by the exporter means unsigned bytes.
    const char* whole = b.format != nullptr ? b.format : "B";
    // code moves past a byte-order prefix while whole keeps the full format for the messages.
    const char* code = whole;
    switch (*code) {
        case '>':
        case '!':
            if (kLittleEndian) refuse(message::kBigEndian);
            ++code;
            break;
        case '<':
            if (!kLittleEndian) refuse(message::kLittleEndian);
            ++code;
            break;
        // These prefixes all stand for native byte order, so there is nothing to refuse.
        case '@':
        case '=':
        case '^':
            ++code;
            break;
        default:
            break;
    }
    const bool is_double = code[0] == 'd' && code[1] == '\0';
    const bool is_eight = b.itemsize == static_cast<Py_ssize_t>(sizeof(double));
    // A copy reports a wrong type and a wrong item size with the same message, while an argument
    // gets a separate one for the size.
    if (use == BufferUse::Copy) {
        if (!is_double || !is_eight) {
            PyErr_Format(PyExc_ValueError, message::kTypeFormat, whole);
            throw PythonErrorSet{};
        }
        // With suboffsets the elements are reached through stored pointers, which a base pointer
        // and strides cannot describe.
        if (b.suboffsets != nullptr) refuse(message::kIndirect);
        return;
    }
    if (!is_double) {
        const std::string got = element_name(code, whole, b.itemsize);
        PyErr_Format(PyExc_ValueError, message::kTypeNamed, "'",
                     use == BufferUse::Write ? "double" : "const double", "'", got.c_str());
        throw PythonErrorSet{};
    }
    if (!is_eight) {
        PyErr_Format(PyExc_ValueError, message::kItemSize,
                     static_cast<Py_ssize_t>(sizeof(double)), b.itemsize);
        throw PythonErrorSet{};
    }
}

namespace {

// Stride of axis `axis`, computing C-contiguous strides for an exporter that
// gave none.
Py_ssize_t stride_of(const Py_buffer& b, int axis) {
    if (b.strides != nullptr) return b.strides[axis];
    Py_ssize_t s = b.itemsize;
    // Multiplies the extents of the axes inside this one: for doubles of shape (3, 4), axis 1
    // gives 8 and axis 0 gives 8 * 4 = 32.
    for (int k = b.ndim - 1; k > axis; --k) s *= b.shape[k];
    return s;
}

}  // namespace

bool array_memory(PyObject* obj, bool writable, ArrayMemory& out) {
    // A subclass is declined as well, since it may export its buffer in its own way.
    if (Py_TYPE(obj) != state.ndarray_type) return false;
    // The leading fields of an array and of its dtype are laid out alike in
    // NumPy 1.x and 2.x.
    const auto* a = reinterpret_cast<const PyArrayObject_fields*>(obj);
    // ArrayMemory has room for two axes. The returns further down can come after out is partly
    // filled, so callers must ignore it on false.
    if (a->nd != 1 && a->nd != 2) return false;
    const PyArray_Descr* d = a->descr;
    if (d->type_num != NPY_DOUBLE || d->byteorder == '>') return false;
    const unsigned flags = static_cast<unsigned>(a->flags);
    // Bit 31 marks an array that warns when written (a broadcast result).
    if (writable && (!(flags & NPY_ARRAY_WRITEABLE) || (flags & 0x80000000u))) return false;
    out.data = a->data;
    out.ndim = a->nd;
    for (int k = 0; k < a->nd; ++k) {
        out.shape[k] = a->dimensions[k];
        out.strides[k] = a->strides[k];
    }
    if (flags & NPY_ARRAY_C_CONTIGUOUS) {
        // The export gives a contiguous array the strides of its extents;
        // only when they are the array's own is nothing left to tell apart.
        Py_ssize_t s = static_cast<Py_ssize_t>(sizeof(double));
        // Walks from the last axis outwards. Shape (1, 4) with strides (64, 8) passes at axis 1,
        // then s is 8 * 4 = 32 and 64 differs, so the buffer protocol is used.
        for (int k = a->nd - 1; k >= 0; --k) {
            if (out.strides[k] != s) return false;
            s *= out.shape[k];
        }
    }
    return true;
}

void to_view1(PyObject* obj, bool writable, Buffer& buf, View1& out) {
    if (obj == Py_None) {
        out = View1{};
        return;
    }
    ArrayMemory m;
    // array_memory also accepts two dimensions; such an array goes on to the export, where
    // check_doubles raises the dimension error.
    if (array_memory(obj, writable, m) && m.ndim == 1) {
        buf.pin(obj);
        out = View1{m.data, m.shape[0], m.strides[0]};
        return;
    }
    buf.acquire(obj, writable ? kWritableFlags : kReadOnlyFlags);
    const Py_buffer& b = buf.view();
    // Has to pass before shape[0] is read, and the export stays in buf if it throws, to be
    // released by the owner of buf.
    check_doubles(b, 1, writable ? BufferUse::Write : BufferUse::Read);
    out = View1{static_cast<char*>(b.buf), b.shape[0], stride_of(b, 0)};
}

void to_view2(PyObject* obj, bool writable, Buffer& buf, View2& out) {
    if (obj == Py_None) {
        out = View2{};
        return;
    }
    ArrayMemory m;
    if (array_memory(obj, writable, m) && m.ndim == 2) {
        buf.pin(obj);
        out = View2{m.data, m.shape[0], m.shape[1], m.strides[0], m.strides[1]};
        return;
    }
    buf.acquire(obj, writable ? kWritableFlags : kReadOnlyFlags);
    const Py_buffer& b = buf.view();
    check_doubles(b, 2, writable ? BufferUse::Write : BufferUse::Read);
    // Reading the second extent and stride relies on check_doubles having found exactly two
    // dimensions.
    out = View2{static_cast<char*>(b.buf), b.shape[0], b.shape[1], stride_of(b, 0), stride_of(b, 1)};
}

std::int32_t to_int32(PyObject* obj) {
    // Owns the result of PyNumber_Index, to which obj is redirected, until the function returns.
    Ref index;
    // A bool passes as an int subclass, while a float has no index conversion and is refused.
    if (!PyLong_Check(obj)) {
        if (!PyIndex_Check(obj)) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            throw PythonErrorSet{};
        }
        index = Ref::checked(PyNumber_Index(obj));
        obj = index.get();
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    // -1 is also a valid value and the result on overflow, which sets no exception, so a pending
    // exception is what marks an error.
    if (v == -1 && PyErr_Occurred()) throw PythonErrorSet{};
    // Both tests are needed: 2147483648 fits a long long and fails the range test, while 2 to the
    // power 70 comes back as -1 and is caught by overflow alone.
    if (overflow != 0 || v > INT32_MAX || v < INT32_MIN) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        throw PythonErrorSet{};
    }
    return static_cast<std::int32_t>(v);
}

Ref lookup_global(PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(state.dict, name);
    if (v == nullptr) {
        // Null without an exception means the name is absent; an exception means the look-up
        // itself failed and must not be hidden by the builtins.
        if (PyErr_Occurred()) throw PythonErrorSet{};
        PyObject* builtins = PyEval_GetBuiltins();
        if (builtins != nullptr) {
            v = PyDict_GetItemWithError(builtins, name);
            if (v == nullptr && PyErr_Occurred()) throw PythonErrorSet{};
        }
        if (v == nullptr) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
            throw PythonErrorSet{};
        }
    }
    // A strong reference: a call made while it is in use may rebind the name.
    return Ref::borrow(v);
}

Ref mapping_item(PyObject* mapping, PyObject* key) {
    // A dict subclass may override item access or define __missing__, which a direct look-up would
    // bypass.
    if (PyDict_CheckExact(mapping)) {
        PyObject* v = PyDict_GetItemWithError(mapping, key);
        if (v == nullptr) {
            // An exception raised while hashing or comparing the key is kept; KeyError is for
            // plain absence.
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
            throw PythonErrorSet{};
        }
        return Ref::borrow(v);
    }
    return Ref::checked(PyObject_GetItem(mapping, key));
}

}  // namespace movifront::py
