// The trace kernels' calls into the property module and into the solver.
#include "convert.hpp"
#include "pyhost.hpp"
#include "resultview.hpp"
#include "state.hpp"

namespace movifront::py {

namespace {

// The first item of what thomas_vecteurs returned, read item by item as
// Python would read uTrjkk[i]. A 1-D result view of this module (what the
// module's own solver returns) is also offered directly: its items are the
// doubles in its memory, and an index past its end fails the same range
// test, so reading the memory gives the same values and the same errors.
class PySolution final : public Solution {
public:
    explicit PySolution(Ref first) : first_(std::move(first)) {
        View1 v;
        if (resultview_check(first_.get()) && resultview_view1(first_.get(), v)) {
            direct_ = as_const(v);
            has_direct_ = true;
        }
    }

    double item(std::int32_t i) override { return to_double(get(i).get()); }

    double times(double coef, std::int32_t i) override {
        Ref c = new_float(coef);
        Ref it = get(i);
        Ref product = Ref::checked(PyNumber_Multiply(c.get(), it.get()));
        return to_double(product.get());
    }

private:
    Ref get(std::int32_t i) {
        Ref index = Ref::checked(PyLong_FromLong(i));
        return Ref::checked(PyObject_GetItem(first_.get(), index.get()));
    }

    Ref first_;
};

// (first, second) = result, with the interpreter's unpacking rules and the
// messages of this module; returns first.
Ref unpack_pair(PyObject* result) {
    if (PyTuple_CheckExact(result) || PyList_CheckExact(result)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(result);
        if (n == 2) return Ref::borrow(PySequence_Fast_GET_ITEM(result, 0));
        if (n > 2) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)",
                         static_cast<Py_ssize_t>(2));
        } else {
            PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", n,
                         n == 1 ? "" : "s");
        }
        throw PythonErrorSet{};
    }
    PyObject* it_raw = PyObject_GetIter(result);
    if (it_raw == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(result)->tp_iter == nullptr &&
            !PySequence_Check(result)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(result)->tp_name);
        }
        throw PythonErrorSet{};
    }
    Ref it = Ref::steal(it_raw);
    Ref items[2];
    for (Py_ssize_t k = 0; k < 2; ++k) {
        items[k] = Ref::steal(PyIter_Next(it.get()));
        if (!items[k]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", k,
                             k == 1 ? "" : "s");
            }
            throw PythonErrorSet{};
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)",
                     static_cast<Py_ssize_t>(2));
        throw PythonErrorSet{};
    }
    if (PyErr_Occurred()) throw PythonErrorSet{};
    return std::move(items[0]);
}

PyObject* handle_of(const Array1& a) {
    if (a.handle == nullptr) {
        PyErr_SetString(PyExc_SystemError, "solver argument is not an array of this call");
        throw PythonErrorSet{};
    }
    return static_cast<PyObject*>(a.handle);
}

}  // namespace

Array1 PyTraceHost::property(Property which, double Thj, double xh2o, double alphaj) {
    const Names& n = state.names;
    PyObject* attr = nullptr;
    switch (which) {
        case Property::TraceDiff: attr = n.TraceDiff; break;
        case Property::DTraceDiff: attr = n.DTraceDiff; break;
        case Property::Kdd: attr = n.Kdd; break;
        case Property::DKdd: attr = n.DKdd; break;
    }
    const bool diffusivity = which == Property::TraceDiff || which == Property::DTraceDiff;

    Ref mp = lookup_global(n.mp);
    Ref fn = Ref::checked(PyObject_GetAttr(mp.get(), attr));
    Ref th = new_float(Thj);
    Ref result;
    if (diffusivity) {
        Ref x = new_float(xh2o);
        PyObject* a[] = {th.get(), x.get()};
        result = call(fn.get(), a, 2);
        // The divisor is read only now that the call has returned, and stays
        // the object it is: the division is the objects' own.
        Ref dscale = mapping_item(core_->arg(constants_), n.keys[static_cast<int>(Key::Dscale)]);
        result = Ref::checked(PyNumber_TrueDivide(result.get(), dscale.get()));
        if (which == Property::DTraceDiff) {
            Ref alpha = new_float(alphaj);
            result = Ref::checked(PyNumber_Multiply(result.get(), alpha.get()));
        }
    } else {
        PyObject* a[] = {th.get()};
        result = call(fn.get(), a, 1);
    }
    return core_->keep1(std::move(result));
}

std::unique_ptr<Solution> PyTraceHost::solve(const Array1& lower, const Array1& diago,
                                             const Array1& upper, const Array1& sm) {
    Ref solver = lookup_global(state.names.thomas_vecteurs);
    PyObject* a[] = {handle_of(lower), handle_of(diago), handle_of(upper), handle_of(sm)};
    Ref result = call(solver.get(), a, 4);
    return std::make_unique<PySolution>(unpack_pair(result.get()));
}

bool PyTraceHost::own_solver() {
    // Plain dict reads of interned names, which run no Python code; a name
    // that is missing (so that a later use would raise NameError) answers no.
    // np must be an exact module for its dict entry to be what np.zeros reads.
    const Names& n = state.names;
    PyObject* np = PyDict_GetItemWithError(state.dict, n.np);
    if (np == nullptr || np != state.numpy_module || !PyModule_CheckExact(np)) {
        PyErr_Clear();
        return false;
    }
    PyObject* zeros = PyDict_GetItemWithError(PyModule_GetDict(np), n.zeros);
    PyObject* solver = PyDict_GetItemWithError(state.dict, n.thomas_vecteurs);
    PyErr_Clear();
    return zeros != nullptr && zeros == state.numpy_zeros && solver != nullptr &&
           solver == state.own_thomas;
}

}  // namespace movifront::py
