// The five entry points: bind and convert the arguments, build the host,
// run the kernel, build the result.
#include "functions.hpp"

#include <algorithm>
#include <cstdint>

#include "../mainsystem/functionF.hpp"
#include "../solver/thomas.hpp"
#include "../trace/trace.hpp"
#include "binder.hpp"
#include "boundary.hpp"
#include "convert.hpp"
#include "pyhost.hpp"
#include "resultview.hpp"
#include "state.hpp"

namespace movifront::py {

namespace {

constexpr const char* kFile = "src/module/functions.cpp";

const Param thomas_params[] = {
    {"lower", Kind::View1}, {"diago", Kind::View1}, {"upper", Kind::View1}, {"sm", Kind::View1}};

const Param functionF_params[] = {
    {"gamma", Kind::Mapping}, {"ujm", Kind::View1}, {"u", Kind::View1},
    {"R0", Kind::Float},      {"Xs0", Kind::Float}, {"xi", Kind::View1},
    {"dt", Kind::Float},      {"constants", Kind::Mapping}};

const Param jacobianF_params[] = {
    {"gamma", Kind::Mapping}, {"ujm", Kind::View1}, {"V", Kind::Float},  {"W", Kind::Float},
    {"u", Kind::View1},       {"R0", Kind::Float},  {"Xs0", Kind::Float}, {"xi", Kind::View1},
    {"dt", Kind::Float},      {"constants", Kind::Mapping}};

const Param functionFTr_params[] = {
    {"xi", Kind::View1}, {"Vj", Kind::Float}, {"Wj", Kind::Float},
    {"ujm", Kind::View2}, {"Xs", Kind::Float}, {"R", Kind::Float},
    {"dts", Kind::Float}, {"Thj", Kind::Float}, {"constants", Kind::Mapping}};

const Param derivativeFTr_params[] = {
    {"xi", Kind::CView1}, {"Vj", Kind::Float},   {"Wj", Kind::Float},    {"DVj", Kind::Float},
    {"DWj", Kind::Float}, {"ujm", Kind::CView2}, {"vjm", Kind::CView2},  {"Xs", Kind::Float},
    {"DXs", Kind::Float}, {"R", Kind::Float},    {"DR", Kind::Float},    {"dts", Kind::Float},
    {"Thj", Kind::Float}, {"alphaj", Kind::Float}, {"constants", Kind::Mapping}};

template <std::size_t N>
constexpr int count_of(const Param (&)[N]) {
    return static_cast<int>(N);
}

Signature thomas_sig{"thomas_vecteurs", thomas_params, count_of(thomas_params), {}};
Signature functionF_sig{"functionF", functionF_params, count_of(functionF_params), {}};
Signature jacobianF_sig{"jacobianF", jacobianF_params, count_of(jacobianF_params), {}};
Signature functionFTr_sig{"functionFTr", functionFTr_params, count_of(functionFTr_params), {}};
Signature derivativeFTr_sig{"derivativeFTr", derivativeFTr_params, count_of(derivativeFTr_params),
                            {}};

// A result view over an array the host made during this call.
Ref view_of(void* handle) { return Ref::checked(resultview_new(static_cast<PyObject*>(handle))); }

// A new dict with the given keys, in this order, and values.
Ref dict_of(PyObject* const* keys, Ref* values, int n) {
    Ref d = Ref::checked(PyDict_New());
    for (int i = 0; i < n; ++i) {
        if (PyDict_SetItem(d.get(), keys[i], values[i].get()) != 0) throw PythonErrorSet{};
    }
    return d;
}

Ref dict_of_floats(PyObject* const* keys, const double* values, int n) {
    Ref items[7];
    for (int i = 0; i < n; ++i) items[i] = new_float(values[i]);
    return dict_of(keys, items, n);
}

Ref dict_of_arrays(PyObject* const* keys, const Array1* arrays, int n) {
    Ref items[7];
    for (int i = 0; i < n; ++i) items[i] = Ref::borrow(static_cast<PyObject*>(arrays[i].handle));
    return dict_of(keys, items, n);
}

}  // namespace

const TracebackEntry thomas_entry{"movifront.thomas_vecteurs", kFile, __LINE__};

namespace {

PyObject* thomas_vecteurs(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary(thomas_entry.name, thomas_entry.file, thomas_entry.line, [&]() -> PyObject* {
        const auto frame = Frame::make(thomas_sig, args, nargs, kwnames);
        const Frame& f = *frame;
        const CView1 lower = f[0].view1(), diago = f[1].view1(), upper = f[2].view1(),
                     sm = f[3].view1();
        if (sm.n > INT32_MAX) {
            PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
            throw PythonErrorSet{};
        }
        const auto n = static_cast<std::int32_t>(sm.n);
        PyHost host(f.objects());
        // cp and dp never leave the call; x is the result.
        const Array1 cp = host.scratch(std::max(n - 1, 0));
        const Array1 dp = host.scratch(n);
        bool x_unshared = false;
        const Array1 x = host.zeros(n, x_unshared);
        // When dp is the host's own memory nobody can see it, and when x is a
        // new array of NumPy's nobody sees it before it is returned (and a
        // failed call drops it): then x itself holds the modified right-hand
        // side, overwritten in place by the back substitution with the same
        // doubles, and dp stays untouched. Otherwise dp is an np.zeros array
        // someone may hold, and it is written as the elimination goes.
        const bool rhs_in_x = cp.handle == nullptr && dp.handle == nullptr && x_unshared;
        const double nx2 =
            solver::thomas(lower, diago, upper, sm, cp.v, rhs_in_x ? x.v : dp.v, x.v, n);
        Ref items[] = {view_of(x.handle), new_float(nx2)};
        return tuple_of(items, 2).release();
    });
}

PyObject* functionF(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary("movifront.functionF", kFile, __LINE__, [&]() -> PyObject* {
        const auto frame = Frame::make(functionF_sig, args, nargs, kwnames);
        const Frame& f = *frame;
        mainsystem::FunctionFArgs a{f[1].view1(), f[2].view1(), f[3].d, f[4].d,
                                    f[5].view1(), f[6].d};
        PyHost host(f.objects());
        const mainsystem::FunctionFResult r = mainsystem::functionF(host, a);
        Ref items[] = {new_float(r.Vk),         new_float(r.Wk),
                       view_of(r.upper.handle), view_of(r.lower.handle),
                       view_of(r.diagonal.handle), view_of(r.sm.handle)};
        return tuple_of(items, 6).release();
    });
}

PyObject* jacobianF(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary("movifront.jacobianF", kFile, __LINE__, [&]() -> PyObject* {
        const auto frame = Frame::make(jacobianF_sig, args, nargs, kwnames);
        const Frame& f = *frame;
        mainsystem::JacobianFArgs a{f[1].view1(), f[2].d, f[3].d, f[4].view1(),
                                    f[5].d,       f[6].d, f[7].view1(), f[8].d};
        PyHost host(f.objects());
        const mainsystem::JacobianFResult r = mainsystem::jacobianF(host, a);
        const Names& k = state.names;
        PyObject* const dfv_keys[] = {k.k1Cm, k.k1Dj, k.k5u, k.k6R, k.k6Xs};
        PyObject* const dfw_keys[] = {k.k1dX, k.k6R};
        PyObject* const matrix_keys[] = {k.k1Cm, k.k1Dj, k.k1dX, k.k5u, k.k6R, k.k6Xs};
        PyObject* const sm_keys[] = {k.k1Cm, k.k1Dj, k.k1dX, k.k2ujm, k.k5u, k.k6R, k.k6Xs};
        Ref items[] = {dict_of_floats(dfv_keys, r.DFV, 5),
                       dict_of_floats(dfw_keys, r.DFW, 2),
                       dict_of_arrays(matrix_keys, r.upper, 6),
                       dict_of_arrays(matrix_keys, r.lower, 6),
                       dict_of_arrays(matrix_keys, r.diago, 6),
                       dict_of_arrays(sm_keys, r.sm, 7)};
        return tuple_of(items, 6).release();
    });
}

PyObject* functionFTr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary("movifront.functionFTr", kFile, __LINE__, [&]() -> PyObject* {
        const auto frame = Frame::make(functionFTr_sig, args, nargs, kwnames);
        const Frame& f = *frame;
        trace::FunctionFTrArgs a{f[0].view1(), f[1].d, f[2].d, f[3].view2(),
                                 f[4].d,       f[5].d, f[6].d, f[7].d};
        PyTraceHost host(f.objects(), trace::FunctionFTrArgs::constants);
        const Array2 u = trace::functionFTr(host, a);
        return view_of(u.handle).release();
    });
}

PyObject* derivativeFTr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary("movifront.derivativeFTr", kFile, __LINE__, [&]() -> PyObject* {
        const auto frame = Frame::make(derivativeFTr_sig, args, nargs, kwnames);
        const Frame& f = *frame;
        trace::DerivativeFTrArgs a{f[0].view1(), f[1].d,  f[2].d,  f[3].d,  f[4].d,
                                   f[5].view2(), f[6].view2(), f[7].d, f[8].d, f[9].d,
                                   f[10].d,      f[11].d, f[12].d, f[13].d};
        PyTraceHost host(f.objects(), trace::DerivativeFTrArgs::constants);
        const std::pair<Array2, Array2> r = trace::derivativeFTr(host, a);
        Ref items[] = {view_of(r.first.handle), view_of(r.second.handle)};
        return tuple_of(items, 2).release();
    });
}

template <class Fn>
PyCFunction as_cfunction(Fn fn) {
    // The documented way to store a METH_FASTCALL function in a PyMethodDef.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn));
}

}  // namespace

PyMethodDef function_defs[kFunctionCount] = {
    {"thomas_vecteurs", as_cfunction(thomas_vecteurs), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"jacobianF", as_cfunction(jacobianF), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"functionF", as_cfunction(functionF), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"functionFTr", as_cfunction(functionFTr), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"derivativeFTr", as_cfunction(derivativeFTr), METH_FASTCALL | METH_KEYWORDS, nullptr},
};

int functions_ready() {
    Signature* const sigs[] = {&thomas_sig, &functionF_sig, &jacobianF_sig, &functionFTr_sig,
                               &derivativeFTr_sig};
    for (Signature* s : sigs) {
        if (intern_keywords(*s) != 0) return -1;
    }
    return 0;
}

}  // namespace movifront::py
