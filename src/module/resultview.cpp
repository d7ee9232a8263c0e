// The result view type.
//
// A result view is a strided window of doubles over a NumPy float64 array.
// For an exact NumPy array (what the module's calls make) the view reads the
// array's own fields and keeps a second reference to it, which NumPy's resize
// check counts as it would count an export's, so the memory can be neither
// freed nor resized while the view lives; any other array is held through a
// buffer export. Views derived from it by slicing, partial indexing or
// transposing keep a reference to the first view instead of asking the array
// again. Element access only needs the pointer, the extents and the byte
// strides stored inline in the object.
//
// The type's slots are the boundary between Python and this file: the
// helpers below throw PythonErrorSet, and `guarded` turns that into the
// slot's error return.

#include "resultview.hpp"

#include "convert.hpp"

#include <cstring>
#include <new>
#include <vector>

namespace movifront::py {
namespace {

// A view may sit on a buffer whose doubles start at any byte: elements are
// read and written by copying their eight bytes, which for an aligned
// element is the same single load or store.
inline double load(const char* p) {
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store(char* p, double v) { std::memcpy(p, &v, sizeof v); }

constexpr Py_ssize_t kItem = static_cast<Py_ssize_t>(sizeof(double));

struct ResultView {
    PyObject_HEAD
    char* data;               // first element (strides may be negative)
    Py_ssize_t shape[2];      // extents; entries past ndim are 1
    Py_ssize_t strides[2];    // byte strides; entries past ndim are kItem
    int ndim;                 // 1 or 2
    PyObject* base;           // the NumPy array viewed (strong)
    PyObject* pin;            // a second reference to base instead of `buf`, or NULL
    PyObject* holder;         // view holding `buf`; NULL when this one does
    Py_buffer buf;            // valid only when holder == NULL and held
    bool held;
};

extern PyTypeObject ResultViewType;

inline ResultView* as_view(PyObject* o) { return reinterpret_cast<ResultView*>(o); }

// Runs a slot's body: its value, or `failed` with the exception set when it
// threw.
template <class R, class Body>
R guarded(R failed, Body&& body) noexcept {
    try {
        return body();
    } catch (const PythonErrorSet&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return failed;
}

Py_ssize_t view_size(const ResultView* v) {
    Py_ssize_t s = v->shape[0];
    if (v->ndim == 2) s *= v->shape[1];
    return s;
}

// A blank view object, not yet tracked by the collector; every field is
// safe for dealloc.
Ref alloc_view() {
    ResultView* v = PyObject_GC_New(ResultView, &ResultViewType);
    Ref self = Ref::checked(reinterpret_cast<PyObject*>(v));
    v->data = nullptr;
    v->shape[0] = v->shape[1] = 1;
    v->strides[0] = v->strides[1] = kItem;
    v->ndim = 1;
    v->base = nullptr;
    v->pin = nullptr;
    v->holder = nullptr;
    std::memset(&v->buf, 0, sizeof v->buf);
    v->held = false;
    return self;
}

// A new view over the same memory as `parent` (data and geometry set by the
// caller). It shares the parent's base and keeps the buffer holder alive.
Ref derive_view(ResultView* parent) {
    Ref self = alloc_view();
    ResultView* v = as_view(self.get());
    PyObject* holder = parent->holder != nullptr ? parent->holder : reinterpret_cast<PyObject*>(parent);
    v->holder = Ref::borrow(holder).release();
    v->base = Ref::borrow(parent->base).release();
    v->data = parent->data;
    PyObject_GC_Track(self.get());
    return self;
}

// A view may be the base of the next one (an np.zeros that hands out an
// earlier result), so freeing one can free a chain of any length: the
// interpreter's trashcan defers the deeper levels and frees them one after
// the other instead of recursing on the C stack.
void view_dealloc(PyObject* self) {
    ResultView* v = as_view(self);
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, view_dealloc)
    if (v->held) {
        v->held = false;
        PyBuffer_Release(&v->buf);
    }
    Py_CLEAR(v->pin);
    Py_CLEAR(v->holder);
    Py_CLEAR(v->base);
    PyObject_GC_Del(self);
    Py_TRASHCAN_END
}

// No tp_clear: the held buffer has to stay valid for as long as the object
// can still be reached, so the references are only dropped in dealloc.
int view_traverse(PyObject* self, visitproc visit, void* arg) {
    ResultView* v = as_view(self);
    Py_VISIT(v->holder);
    Py_VISIT(v->base);
    Py_VISIT(v->pin);
    return 0;
}

// ---------------------------------------------------------------- indexing

PyObject* raise_full_index(int axis) {
    PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", axis);
    return nullptr;
}

PyObject* raise_partial_index(int axis) {
    PyErr_Format(PyExc_IndexError, "Index out of bounds (axis %d)", axis);
    return nullptr;
}

// An integer index object as Py_ssize_t. Values beyond the range of
// Py_ssize_t are clamped, so they fail the bounds test like any other index
// out of range. False with an exception set on a failing __index__.
bool to_index(PyObject* obj, Py_ssize_t& out) {
    Py_ssize_t i = PyNumber_AsSsize_t(obj, nullptr);
    if (i == -1 && PyErr_Occurred()) return false;
    out = i;
    return true;
}

// Applies the negative-index rule; false when still out of range.
inline bool normalise(Py_ssize_t& i, Py_ssize_t n) {
    if (i < 0) i += n;
    return i >= 0 && i < n;
}

// When `key` is a full index (exactly ndim integers, no slice or ellipsis),
// stores the element address in `*addr` and returns 1; returns 0 for any
// other key and -1 with an exception set on an error.
int full_index(ResultView* v, PyObject* key, char** addr) {
    if (v->ndim == 1) {
        PyObject* k = key;
        if (PyTuple_Check(key)) {
            if (PyTuple_GET_SIZE(key) != 1) return 0;
            k = PyTuple_GET_ITEM(key, 0);
        }
        if (!PyIndex_Check(k)) return 0;
        Py_ssize_t i;
        if (!to_index(k, i)) return -1;
        if (!normalise(i, v->shape[0])) {
            raise_full_index(0);
            return -1;
        }
        *addr = v->data + i * v->strides[0];
        return 1;
    }
    if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) return 0;
    PyObject* k0 = PyTuple_GET_ITEM(key, 0);
    PyObject* k1 = PyTuple_GET_ITEM(key, 1);
    if (!PyIndex_Check(k0) || !PyIndex_Check(k1)) return 0;
    Py_ssize_t i, j;
    if (!to_index(k0, i) || !to_index(k1, j)) return -1;
    if (!normalise(i, v->shape[0])) {
        raise_full_index(0);
        return -1;
    }
    if (!normalise(j, v->shape[1])) {
        raise_full_index(1);
        return -1;
    }
    *addr = v->data + i * v->strides[0] + j * v->strides[1];
    return 1;
}

// The geometry selected by a slicing or partial-indexing key.
struct Selection {
    char* data;
    Py_ssize_t shape[2];
    Py_ssize_t strides[2];
    int ndim;  // 0 when every axis was taken by an integer
};

// Resolves a key made of integers, slices and at most one ellipsis; missing
// trailing axes are taken whole. Returns false with an exception set.
bool select(ResultView* v, PyObject* key, Selection& out) {
    PyObject* single[1] = {key};
    PyObject* const* items = single;
    Py_ssize_t count = 1;
    if (PyTuple_Check(key)) {
        items = PySequence_Fast_ITEMS(key);
        count = PyTuple_GET_SIZE(key);
    }
    Py_ssize_t ellipsis = -1;
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject* it = items[k];
        if (it == Py_Ellipsis) {
            if (ellipsis >= 0) {
                PyErr_SetString(PyExc_IndexError, "an index can only have a single ellipsis ('...')");
                return false;
            }
            ellipsis = k;
        } else if (!PySlice_Check(it) && !PyIndex_Check(it)) {
            PyErr_Format(PyExc_TypeError, "Cannot index with type '%.200s'", Py_TYPE(it)->tp_name);
            return false;
        }
    }
    Py_ssize_t used = count - (ellipsis >= 0 ? 1 : 0);
    if (used > v->ndim) {
        PyErr_Format(PyExc_IndexError, "too many indices for a %d-dimensional view (%zd given)", v->ndim, used);
        return false;
    }
    out.data = v->data;
    out.ndim = 0;
    int axis = 0;
    auto take = [&](PyObject* it) -> bool {
        const Py_ssize_t n = v->shape[axis];
        const Py_ssize_t s = v->strides[axis];
        if (it == nullptr) {  // the whole axis
            out.shape[out.ndim] = n;
            out.strides[out.ndim] = s;
            ++out.ndim;
        } else if (PySlice_Check(it)) {
            Py_ssize_t start, stop, step;
            if (PySlice_Unpack(it, &start, &stop, &step) < 0) return false;
            Py_ssize_t len = PySlice_AdjustIndices(n, &start, &stop, step);
            // An empty selection keeps the pointer where it is, so it never
            // points outside the array, and the axis's own stride.
            out.shape[out.ndim] = len;
            if (len > 0) {
                out.data += start * s;
                // With two or more elements |step| < n, so s * step stays
                // within the axis's span; a single element may come with any
                // step, whose product can overflow. Taken modulo 2^64 it is
                // the stride NumPy reports for that slice, and no access
                // ever steps by it.
                out.strides[out.ndim] = static_cast<Py_ssize_t>(static_cast<std::size_t>(s) *
                                                                static_cast<std::size_t>(step));
            } else {
                out.strides[out.ndim] = s;
            }
            ++out.ndim;
        } else {
            Py_ssize_t i;
            if (!to_index(it, i)) return false;
            if (!normalise(i, n)) {
                raise_partial_index(axis);
                return false;
            }
            out.data += i * s;
        }
        ++axis;
        return true;
    };
    for (Py_ssize_t k = 0; k < count; ++k) {
        if (k == ellipsis) {
            for (Py_ssize_t e = 0; e < v->ndim - used; ++e)
                if (!take(nullptr)) return false;
        } else if (!take(items[k])) {
            return false;
        }
    }
    while (axis < v->ndim)
        if (!take(nullptr)) return false;
    for (int d = out.ndim; d < 2; ++d) {
        out.shape[d] = 1;
        out.strides[d] = kItem;
    }
    return true;
}

PyObject* view_from_selection(ResultView* v, const Selection& sel) {
    return guarded<PyObject*>(nullptr, [&] {
        Ref self = derive_view(v);
        ResultView* r = as_view(self.get());
        r->data = sel.data;
        r->ndim = sel.ndim;
        for (int d = 0; d < 2; ++d) {
            r->shape[d] = sel.shape[d];
            r->strides[d] = sel.strides[d];
        }
        return self.release();
    });
}

Py_ssize_t view_length(PyObject* self) { return as_view(self)->shape[0]; }

PyObject* view_subscript(PyObject* self, PyObject* key) {
    ResultView* v = as_view(self);
    // The common case first: v[i] on a 1-D view with a plain int.
    if (v->ndim == 1 && PyLong_CheckExact(key)) {
        Py_ssize_t i = PyLong_AsSsize_t(key);
        if (i == -1 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
            PyErr_Clear();
            return raise_full_index(0);
        }
        if (!normalise(i, v->shape[0])) return raise_full_index(0);
        return PyFloat_FromDouble(load(v->data + i * v->strides[0]));
    }
    char* addr = nullptr;
    int full = full_index(v, key, &addr);
    if (full < 0) return nullptr;
    if (full) return PyFloat_FromDouble(load(addr));
    Selection sel;
    if (!select(v, key, sel)) return nullptr;
    if (sel.ndim == 0) return PyFloat_FromDouble(load(sel.data));
    return view_from_selection(v, sel);
}

// Sequence access, used by iteration: items of a 1-D view are floats, those
// of a 2-D view its rows. Running off the end raises IndexError, which ends
// the iteration.
PyObject* view_item(PyObject* self, Py_ssize_t i) {
    ResultView* v = as_view(self);
    // PySequence_GetItem has already counted a negative index from the end;
    // one that is still negative is out of range.
    if (v->ndim == 1) {
        if (i < 0 || i >= v->shape[0]) return raise_full_index(0);
        return PyFloat_FromDouble(load(v->data + i * v->strides[0]));
    }
    if (i < 0 || i >= v->shape[0]) return raise_partial_index(0);
    Selection sel;
    sel.data = v->data + i * v->strides[0];
    sel.ndim = 1;
    sel.shape[0] = v->shape[1];
    sel.strides[0] = v->strides[1];
    sel.shape[1] = 1;
    sel.strides[1] = kItem;
    return view_from_selection(v, sel);
}

// Copies `src` (any buffer of native doubles with the selection's shape)
// into the selection. The source is read completely before anything is
// written, so overlapping memory (v[::-1] = v) gives the expected result.
bool assign_buffer(const Selection& sel, PyObject* value) {
    return guarded(false, [&] {
        Buffer buf;
        buf.acquire(value, PyBUF_RECORDS_RO);
        const Py_buffer& src = buf.view();
        check_doubles(src, sel.ndim, BufferUse::Copy);
        const Py_ssize_t n0 = sel.shape[0], n1 = sel.ndim == 2 ? sel.shape[1] : 1;
        if (src.shape[0] != n0 || (sel.ndim == 2 && src.shape[1] != n1)) {
            PyErr_SetString(PyExc_ValueError, "shape mismatch in assignment to a view");
            throw PythonErrorSet{};
        }
        std::vector<double> tmp(static_cast<size_t>(n0 * n1));
        const Py_ssize_t t0 = src.strides[0], t1 = sel.ndim == 2 ? src.strides[1] : 0;
        for (Py_ssize_t i = 0; i < n0; ++i)
            for (Py_ssize_t j = 0; j < n1; ++j)
                tmp[static_cast<size_t>(i * n1 + j)] = load(static_cast<const char*>(src.buf) + i * t0 + j * t1);
        for (Py_ssize_t i = 0; i < n0; ++i)
            for (Py_ssize_t j = 0; j < n1; ++j)
                store(sel.data + i * sel.strides[0] + j * sel.strides[1], tmp[static_cast<size_t>(i * n1 + j)]);
        return true;
    });
}

int view_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    ResultView* v = as_view(self);
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "Cannot delete view elements");
        return -1;
    }
    char* addr = nullptr;
    int full = full_index(v, key, &addr);
    if (full < 0) return -1;
    if (full) {
        double d = PyFloat_AsDouble(value);
        if (d == -1.0 && PyErr_Occurred()) return -1;
        store(addr, d);
        return 0;
    }
    Selection sel;
    if (!select(v, key, sel)) return -1;
    if (sel.ndim > 0 && PyObject_CheckBuffer(value)) return assign_buffer(sel, value) ? 0 : -1;
    double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) return -1;
    if (sel.ndim == 0) {
        store(sel.data, d);
        return 0;
    }
    const Py_ssize_t n1 = sel.ndim == 2 ? sel.shape[1] : 1;
    for (Py_ssize_t i = 0; i < sel.shape[0]; ++i)
        for (Py_ssize_t j = 0; j < n1; ++j)
            store(sel.data + i * sel.strides[0] + j * sel.strides[1], d);
    return 0;
}

// ---------------------------------------------------------------- contiguity

// Contiguity in the buffer protocol's sense: strides of axes of extent 1 do
// not matter, and an empty view is contiguous either way.
bool is_contig(const ResultView* v, bool fortran) {
    if (view_size(v) == 0) return true;
    Py_ssize_t expect = kItem;
    for (int k = 0; k < v->ndim; ++k) {
        int d = fortran ? k : v->ndim - 1 - k;
        if (v->shape[d] > 1 && v->strides[d] != expect) return false;
        expect *= v->shape[d];
    }
    return true;
}

// ---------------------------------------------------------------- buffer export

int view_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    ResultView* v = as_view(self);
    // Without strides the consumer assumes C order.
    bool need_c = (flags & PyBUF_STRIDES) != PyBUF_STRIDES || (flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS;
    bool need_f = (flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS;
    bool need_any = (flags & PyBUF_ANY_CONTIGUOUS) == PyBUF_ANY_CONTIGUOUS;
    if (need_c && !is_contig(v, false)) {
        PyErr_SetString(PyExc_BufferError, "view is not C-contiguous");
        view->obj = nullptr;
        return -1;
    }
    if (need_f && !is_contig(v, true)) {
        PyErr_SetString(PyExc_BufferError, "view is not Fortran contiguous");
        view->obj = nullptr;
        return -1;
    }
    if (need_any && !is_contig(v, false) && !is_contig(v, true)) {
        PyErr_SetString(PyExc_BufferError, "view is not contiguous");
        view->obj = nullptr;
        return -1;
    }
    view->buf = v->data;
    view->len = view_size(v) * kItem;
    view->readonly = 0;
    view->itemsize = kItem;
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>("d") : nullptr;
    view->ndim = v->ndim;
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? v->shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? v->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    view->obj = Ref::borrow(self).release();
    return 0;
}

// ---------------------------------------------------------------- attributes

PyObject* ints_of(const Py_ssize_t* vals, int n) {
    return guarded<PyObject*>(nullptr, [&] {
        Ref items[2];
        for (int k = 0; k < n; ++k) items[k] = Ref::checked(PyLong_FromSsize_t(vals[k]));
        return tuple_of(items, n).release();
    });
}

PyObject* get_base(PyObject* self, void*) { return Ref::borrow(as_view(self)->base).release(); }
PyObject* get_shape(PyObject* self, void*) { return ints_of(as_view(self)->shape, as_view(self)->ndim); }
PyObject* get_strides(PyObject* self, void*) { return ints_of(as_view(self)->strides, as_view(self)->ndim); }
PyObject* get_ndim(PyObject* self, void*) { return PyLong_FromLong(as_view(self)->ndim); }
PyObject* get_size(PyObject* self, void*) { return PyLong_FromSsize_t(view_size(as_view(self))); }
PyObject* get_itemsize(PyObject*, void*) { return PyLong_FromSsize_t(kItem); }
PyObject* get_nbytes(PyObject* self, void*) { return PyLong_FromSsize_t(view_size(as_view(self)) * kItem); }

PyObject* get_T(PyObject* self, void*) {
    return guarded<PyObject*>(nullptr, [&] {
        ResultView* v = as_view(self);
        Ref t = derive_view(v);
        ResultView* r = as_view(t.get());
        r->ndim = v->ndim;
        for (int d = 0; d < v->ndim; ++d) {
            r->shape[d] = v->shape[v->ndim - 1 - d];
            r->strides[d] = v->strides[v->ndim - 1 - d];
        }
        return t.release();
    });
}

PyGetSetDef view_getset[] = {
    {"base", get_base, nullptr, nullptr, nullptr},
    {"shape", get_shape, nullptr, nullptr, nullptr},
    {"strides", get_strides, nullptr, nullptr, nullptr},
    {"ndim", get_ndim, nullptr, nullptr, nullptr},
    {"size", get_size, nullptr, nullptr, nullptr},
    {"itemsize", get_itemsize, nullptr, nullptr, nullptr},
    {"nbytes", get_nbytes, nullptr, nullptr, nullptr},
    {"T", get_T, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------- methods

// A copy in C or Fortran order: a new NumPy array, wrapped as a new view.
PyObject* copy_in_order(PyObject* self, const char* order) {
    return guarded<PyObject*>(nullptr, [&] {
        ResultView* v = as_view(self);
        Ref numpy = Ref::checked(PyImport_ImportModule("numpy"));
        Ref shape = Ref::checked(get_shape(self, nullptr));
        Ref arr = Ref::checked(PyObject_CallMethod(numpy.get(), "empty", "Oss", shape.get(), "d", order));
        Ref res = Ref::checked(resultview_new(arr.get()));
        ResultView* r = as_view(res.get());
        if (r->ndim != v->ndim || r->shape[0] != v->shape[0] || r->shape[1] != v->shape[1]) {
            PyErr_SetString(PyExc_RuntimeError, "numpy.empty returned an array of the wrong shape");
            throw PythonErrorSet{};
        }
        const Py_ssize_t n1 = v->ndim == 2 ? v->shape[1] : 1;
        for (Py_ssize_t i = 0; i < v->shape[0]; ++i)
            for (Py_ssize_t j = 0; j < n1; ++j)
                store(r->data + i * r->strides[0] + j * r->strides[1],
                      load(v->data + i * v->strides[0] + j * v->strides[1]));
        return res.release();
    });
}

PyObject* m_copy(PyObject* self, PyObject*) { return copy_in_order(self, "C"); }
PyObject* m_copy_fortran(PyObject* self, PyObject*) { return copy_in_order(self, "F"); }
PyObject* m_is_c_contig(PyObject* self, PyObject*) { return PyBool_FromLong(is_contig(as_view(self), false)); }
PyObject* m_is_f_contig(PyObject* self, PyObject*) { return PyBool_FromLong(is_contig(as_view(self), true)); }

// A view lends memory it does not own: pickling it (or copying it through
// the pickle protocol) is refused rather than silently copying the data.
PyObject* m_reduce(PyObject* self, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self)->tp_name);
    return nullptr;
}

PyMethodDef view_methods[] = {
    {"copy", m_copy, METH_NOARGS, nullptr},
    {"copy_fortran", m_copy_fortran, METH_NOARGS, nullptr},
    {"is_c_contig", m_is_c_contig, METH_NOARGS, nullptr},
    {"is_f_contig", m_is_f_contig, METH_NOARGS, nullptr},
    {"__reduce__", m_reduce, METH_NOARGS, nullptr},
    {"__reduce_ex__", m_reduce, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* view_repr(PyObject* self) {
    ResultView* v = as_view(self);
    if (v->ndim == 1) return PyUnicode_FromFormat("<movifront.ResultView shape=(%zd,)>", v->shape[0]);
    return PyUnicode_FromFormat("<movifront.ResultView shape=(%zd, %zd)>", v->shape[0], v->shape[1]);
}

PySequenceMethods view_as_sequence = {
    view_length,  // sq_length
    nullptr,      // sq_concat
    nullptr,      // sq_repeat
    view_item,    // sq_item
    nullptr,      // was_sq_slice
    nullptr,      // sq_ass_item
    nullptr,      // was_sq_ass_slice
    nullptr,      // sq_contains
    nullptr,      // sq_inplace_concat
    nullptr,      // sq_inplace_repeat
};

PyMappingMethods view_as_mapping = {
    view_length,          // mp_length
    view_subscript,       // mp_subscript
    view_ass_subscript,   // mp_ass_subscript
};

// Nothing to do on release: the export's reference to the view keeps the
// memory alive, and the view never moves it.
PyBufferProcs view_as_buffer = {
    view_getbuffer,
    nullptr,
};

// Filled in by resultview_ready; zero until then.
PyTypeObject ResultViewType{};

}  // namespace

int resultview_ready() {
    PyTypeObject& t = ResultViewType;
    if (t.tp_flags & Py_TPFLAGS_READY) return 0;
    // A static type lives for the whole process: one reference that is never
    // given back.
#if PY_VERSION_HEX >= 0x030900A4
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
#else
    Py_REFCNT(&t) = 1;
#endif
    t.tp_name = "movifront.ResultView";
    t.tp_basicsize = sizeof(ResultView);
    t.tp_itemsize = 0;
    t.tp_dealloc = view_dealloc;
    t.tp_repr = view_repr;
    t.tp_as_sequence = &view_as_sequence;
    t.tp_as_mapping = &view_as_mapping;
    t.tp_as_buffer = &view_as_buffer;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = view_traverse;
    t.tp_methods = view_methods;
    t.tp_getset = view_getset;
    // tp_new stays NULL: views are only made by the module.
    return PyType_Ready(&t);
}

bool resultview_check(PyObject* obj) { return Py_TYPE(obj) == &ResultViewType; }

bool resultview_view1(PyObject* obj, View1& out) {
    if (!resultview_check(obj)) return false;
    ResultView* v = as_view(obj);
    if (v->ndim != 1) return false;
    out.data = v->data;
    out.n = v->shape[0];
    out.stride = v->strides[0];
    return true;
}

PyObject* resultview_new(PyObject* array) {
    if (!(ResultViewType.tp_flags & Py_TPFLAGS_READY) && resultview_ready() < 0) return nullptr;
    return guarded<PyObject*>(nullptr, [&] {
        Ref self = alloc_view();
        ResultView* v = as_view(self.get());
        PyObject_GC_Track(self.get());
        v->base = Ref::borrow(array).release();
        // A NumPy array's export would only repeat what its fields say, so the
        // view reads the fields; what the export would add to keep the memory
        // in place is its reference, which `pin` holds (`base` alone would
        // leave NumPy's resize check one reference short).
        ArrayMemory m;
        if (array_memory(array, true, m)) {
            v->pin = Ref::borrow(array).release();
            v->ndim = m.ndim;
            v->data = m.data;
            for (int d = 0; d < m.ndim; ++d) {
                v->shape[d] = m.shape[d];
                v->strides[d] = m.strides[d];
            }
            return self.release();
        }
        if (PyObject_GetBuffer(array, &v->buf, PyBUF_RECORDS) < 0) throw PythonErrorSet{};
        v->held = true;
        const Py_buffer& b = v->buf;
        check_doubles(b, 0, BufferUse::Copy);
        v->ndim = b.ndim;
        v->data = static_cast<char*>(b.buf);
        for (int d = 0; d < b.ndim; ++d) {
            v->shape[d] = b.shape[d];
            v->strides[d] = b.strides[d];  // given: PyBUF_RECORDS asks for strides
        }
        return self.release();
    });
}

}  // namespace movifront::py
