/*
 * Fills a Frame from vectorcall arguments, as a Signature table directs. intern_keywords has to
 * succeed on a table before a Frame takes keyword arguments for it, since find_keyword compares
 * against the names it stored. The constructor then runs bind, which places borrowed objects by
 * parameter position, and convert, which reads them into values_ while buffers_ holds the memory
 * behind the views.
 */
#include "binder.hpp"

#include "convert.hpp"

namespace movifront::py {

namespace {

[[noreturn]] void count_error(const Signature& sig, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 sig.name, "exactly", static_cast<Py_ssize_t>(sig.count), sig.count == 1 ? "" : "s",
                 given);
    throw PythonErrorSet{};
}

// Position of the parameter named `key`, or -1. Names passed as literals in
// a call are interned, so the identity test usually decides.
int find_keyword(const Signature& sig, PyObject* key) {
    for (int i = 0; i < sig.count; ++i) {
        if (sig.keywords[i] == key) return i;
    }
    // Comes after the identity pass, which works for an object of whatever type; PyUnicode_Compare
    // below needs a str.
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
        throw PythonErrorSet{};
    }
    for (int i = 0; i < sig.count; ++i) {
        const int c = PyUnicode_Compare(sig.keywords[i], key);
        if (c == 0) return i;
        // -1 means both "sorts before" and "failed", so the pending exception decides.
        if (c == -1 && PyErr_Occurred()) throw PythonErrorSet{};
    }
    return -1;
}

}  // namespace

int intern_keywords(Signature& sig) {
    int views = 0;
    for (int i = 0; i < sig.count; ++i) views += sig.params[i].kind != Kind::Float && sig.params[i].kind != Kind::Mapping;
    // The limits are the sizes of the arrays in Signature and Frame, which are later indexed
    // without a test; this one has to come before the loop below writes to keywords.
    if (sig.count > kMaxParams || views > kMaxViews) {
        PyErr_Format(PyExc_SystemError, "%s(): signature table too large", sig.name);
        return -1;
    }
    for (int i = 0; i < sig.count; ++i) {
        if (sig.keywords[i] != nullptr) continue;
        sig.keywords[i] = PyUnicode_InternFromString(sig.params[i].name);
        if (sig.keywords[i] == nullptr) return -1;
    }
    return 0;
}

Frame::Frame(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    bind(sig, args, nargs, kwnames);
    convert(sig);
}

// Keyword values follow the positional ones in args, in the order of kwnames. With parameters (a,
// b, c) and the call f(1, c=3, b=2), args holds 1, 3, 2 and nargs is 1, so c takes args[1 + 0] and
// b takes args[1 + 1].
void Frame::bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (nargs != sig.count) count_error(sig, nargs);
        for (int i = 0; i < sig.count; ++i) bound_[i] = args[i];
        return;
    }
    if (nargs > sig.count) count_error(sig, nargs);
    // Null marks a parameter still without a value; the duplicate test and the final search for
    // gaps both rely on it.
    for (int i = 0; i < sig.count; ++i) bound_[i] = i < nargs ? args[i] : nullptr;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        const int i = find_keyword(sig, key);
        if (i < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
            throw PythonErrorSet{};
        }
        if (bound_[i] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         sig.name, key);
            throw PythonErrorSet{};
        }
        bound_[i] = args[nargs + j];
    }
    for (int i = 0; i < sig.count; ++i) {
        // The number reported is the position of the first gap: f(1, c=3) on parameters (a, b, c)
        // says 1 given.
        if (bound_[i] == nullptr) count_error(sig, i);
    }
}

void Frame::convert(const Signature& sig) {
    int next_buffer = 0;
    for (int i = 0; i < sig.count; ++i) {
        PyObject* obj = bound_[i];
        Value& v = values_[i];
        switch (sig.params[i].kind) {
            case Kind::Float:
                v.d = to_double(obj);
                break;
            case Kind::Mapping:
                // values_[i] stays unset here; Args::get returns the object from bound_ instead.
                break;
            case Kind::View1:
            case Kind::CView1: {
                View1 w;
                // A None argument uses up a slot too, so the index depends on the table alone and
                // stays within the count that intern_keywords tested.
                to_view1(obj, sig.params[i].kind == Kind::View1, buffers_[next_buffer++], w);
                v.data = w.data;
                v.n0 = w.n;
                v.s0 = w.stride;
                break;
            }
            case Kind::View2:
            case Kind::CView2: {
                View2 w;
                to_view2(obj, sig.params[i].kind == Kind::View2, buffers_[next_buffer++], w);
                v.data = w.data;
                v.n0 = w.n0;
                v.n1 = w.n1;
                v.s0 = w.s0;
                v.s1 = w.s1;
                break;
            }
        }
    }
}

}  // namespace movifront::py
