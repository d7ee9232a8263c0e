// The entry points: bind and convert the arguments, build the host, run
// the kernel, build the result.
#include "functions.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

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

// ------------------------------------------------------------ entry points
//
// Each entry point is one struct: its Python name, its parameters (name and
// kind, in signature order) and `run`, which takes the bound arguments
// through typed accessors (the kernel's argument struct in one piece),
// calls the kernel and builds the result. The
// binder's signature, the method definition and the load-time interning all
// follow from the struct (see Entry and the list at the end of the file).

struct ThomasVecteurs {
    static constexpr const char* name = "thomas_vecteurs";
    static constexpr Param params[] = {
        {"lower", Kind::View1}, {"diago", Kind::View1}, {"upper", Kind::View1}, {"sm", Kind::View1}};
    static constexpr int line = __LINE__;

    static PyObject* run(const Args<ThomasVecteurs>& f) {
        const CView1 lower = f.get<0>(), diago = f.get<1>(), upper = f.get<2>(), sm = f.get<3>();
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
    }
};

struct FunctionF {
    static constexpr const char* name = "functionF";
    static constexpr Param params[] = {
        {"gamma", Kind::Mapping}, {"ujm", Kind::View1}, {"u", Kind::View1},
        {"R0", Kind::Float},      {"Xs0", Kind::Float}, {"xi", Kind::View1},
        {"dt", Kind::Float},      {"constants", Kind::Mapping}};
    static constexpr int line = __LINE__;
    using K = mainsystem::FunctionFArgs;
    static_assert(position(params, "gamma") == K::gamma && position(params, "xi") == K::xi_arg &&
                  position(params, "constants") == K::constants);

    static PyObject* run(const Args<FunctionF>& f) {
        const K a = f.unpack<K>();
        PyHost host(f.objects());
        const mainsystem::FunctionFResult r = mainsystem::functionF(host, a);
        Ref items[] = {new_float(r.Vk),         new_float(r.Wk),
                       view_of(r.upper.handle), view_of(r.lower.handle),
                       view_of(r.diagonal.handle), view_of(r.sm.handle)};
        return tuple_of(items, 6).release();
    }
};

struct JacobianF {
    static constexpr const char* name = "jacobianF";
    static constexpr Param params[] = {
        {"gamma", Kind::Mapping}, {"ujm", Kind::View1}, {"V", Kind::Float},  {"W", Kind::Float},
        {"u", Kind::View1},       {"R0", Kind::Float},  {"Xs0", Kind::Float}, {"xi", Kind::View1},
        {"dt", Kind::Float},      {"constants", Kind::Mapping}};
    static constexpr int line = __LINE__;
    using K = mainsystem::JacobianFArgs;
    static_assert(position(params, "gamma") == K::gamma && position(params, "xi") == K::xi_arg &&
                  position(params, "constants") == K::constants);

    static PyObject* run(const Args<JacobianF>& f) {
        const K a = f.unpack<K>();
        PyHost host(f.objects());
        const mainsystem::JacobianFResult r = mainsystem::jacobianF(host, a);
        using namespace mainsystem;
        PyObject* const* matrix_keys = state.names.inputs;
        PyObject* dfv_keys[5];
        PyObject* dfw_keys[2];
        PyObject* sm_keys[kInputs + 1];
        for (int j = 0; j < 5; ++j) dfv_keys[j] = matrix_keys[kDFVInputs[j]];
        for (int j = 0; j < 2; ++j) dfw_keys[j] = matrix_keys[kDFWInputs[j]];
        for (int j = 0; j < kInputs; ++j) sm_keys[sm_family(j)] = matrix_keys[j];
        sm_keys[kSmUjm] = state.names.ujm_key;
        Ref items[] = {dict_of_floats(dfv_keys, r.DFV, 5),
                       dict_of_floats(dfw_keys, r.DFW, 2),
                       dict_of_arrays(matrix_keys, r.upper, kInputs),
                       dict_of_arrays(matrix_keys, r.lower, kInputs),
                       dict_of_arrays(matrix_keys, r.diago, kInputs),
                       dict_of_arrays(sm_keys, r.sm, kInputs + 1)};
        return tuple_of(items, 6).release();
    }
};

struct FunctionFTr {
    static constexpr const char* name = "functionFTr";
    static constexpr Param params[] = {
        {"xi", Kind::View1}, {"Vj", Kind::Float}, {"Wj", Kind::Float},
        {"ujm", Kind::View2}, {"Xs", Kind::Float}, {"R", Kind::Float},
        {"dts", Kind::Float}, {"Thj", Kind::Float}, {"constants", Kind::Mapping}};
    static constexpr int line = __LINE__;
    using K = trace::FunctionFTrArgs;
    static_assert(position(params, "xi") == K::xi_arg && position(params, "ujm") == K::ujm_arg &&
                  position(params, "constants") == K::constants);

    static PyObject* run(const Args<FunctionFTr>& f) {
        const K a = f.unpack<K>();
        PyTraceHost host(f.objects(), K::constants);
        const Array2 u = trace::functionFTr(host, a);
        return view_of(u.handle).release();
    }
};

struct DerivativeFTr {
    static constexpr const char* name = "derivativeFTr";
    static constexpr Param params[] = {
        {"xi", Kind::CView1}, {"Vj", Kind::Float},   {"Wj", Kind::Float},    {"DVj", Kind::Float},
        {"DWj", Kind::Float}, {"ujm", Kind::CView2}, {"vjm", Kind::CView2},  {"Xs", Kind::Float},
        {"DXs", Kind::Float}, {"R", Kind::Float},    {"DR", Kind::Float},    {"dts", Kind::Float},
        {"Thj", Kind::Float}, {"alphaj", Kind::Float}, {"constants", Kind::Mapping}};
    static constexpr int line = __LINE__;
    using K = trace::DerivativeFTrArgs;
    static_assert(position(params, "xi") == K::xi_arg && position(params, "ujm") == K::ujm_arg &&
                  position(params, "constants") == K::constants);

    static PyObject* run(const Args<DerivativeFTr>& f) {
        const K a = f.unpack<K>();
        PyTraceHost host(f.objects(), K::constants);
        const std::pair<Array2, Array2> r = trace::derivativeFTr(host, a);
        Ref items[] = {view_of(r.first.handle), view_of(r.second.handle)};
        return tuple_of(items, 2).release();
    }
};

// What follows from an entry point's struct: the binder's signature (its
// keywords interned at load), the traceback entry and the vectorcall
// function.
template <class E>
struct Entry {
    static inline Signature sig{E::name, E::params, count_of(E::params), {}};
    static PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return boundary(qualname(), kFile, E::line, [&]() -> PyObject* {
            const auto frame = Frame::make(sig, args, nargs, kwnames);
            return E::run(Args<E>(*frame));
        });
    }
    static constexpr PyMethodDef def() {
        // The documented way to store a METH_FASTCALL function in a PyMethodDef.
        return {E::name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(call)),
                METH_FASTCALL | METH_KEYWORDS, nullptr};
    }
    static const char* qualname() {
        static const std::string text = std::string("movifront.") + E::name;
        return text.c_str();
    }
};

// The module's entry points, in binding order (thomas_vecteurs first: its
// function object is the one the trace kernels recognise).
template <class... E>
struct EntryList {
    static constexpr int count = sizeof...(E);
    static PyMethodDef defs[count];
    static int ready() {
        for (Signature* s : {&Entry<E>::sig...}) {
            if (intern_keywords(*s) != 0) return -1;
        }
        return 0;
    }
};
template <class... E>
PyMethodDef EntryList<E...>::defs[] = {Entry<E>::def()...};

using Entries = EntryList<ThomasVecteurs, JacobianF, FunctionF, FunctionFTr, DerivativeFTr>;

}  // namespace

const TracebackEntry thomas_entry{"movifront.thomas_vecteurs", kFile, ThomasVecteurs::line};

FunctionTable function_table() { return FunctionTable{Entries::defs, Entries::count}; }

int functions_ready() { return Entries::ready(); }

}  // namespace movifront::py
