// The calls a kernel must make into the outside world, in a fixed order.
//
// A kernel is a plain function that runs its algorithm step by step; where a
// step is a call the caller can observe (np.shape, np.zeros, a mapping read,
// the property module, the solver), the kernel asks its Host. The glue in
// src/module implements the Host over Python; the kernels stay free of it and
// the order of the calls stays visible in the kernel's own code.
//
// Every Host method either returns normally or throws (PythonErrorSet after
// setting a Python exception, or one of the kernel error values of
// errors.hpp). Arrays a Host hands out stay valid until the kernel returns.
#pragma once

#include <cstdint>
#include <memory>

#include "views.hpp"

namespace movifront {

// A zero-filled array the Host allocated for this call. `handle` identifies
// it to the glue (for example to wrap it as a result view); kernels only
// pass it back.
struct Array1 {
    View1 v;
    void* handle = nullptr;
};
struct Array2 {
    View2 v;
    void* handle = nullptr;
};

// Which of the kernel's parameters a Host call refers to: the position of the
// parameter in the Python signature (0-based).
using ArgIndex = int;

// The mapping keys a kernel reads, and the text of each.
enum class Key : unsigned char { Cm, Dj, dXdt, Czirc, kpl, XH2O, Dscale };
constexpr int kKeyCount = 7;
constexpr const char* kKeyNames[kKeyCount] = {"Cm", "Dj", "dXdt", "Czirc", "kpl", "XH2O", "Dscale"};
constexpr const char* key_name(Key k) { return kKeyNames[static_cast<int>(k)]; }

class Host {
public:
    virtual ~Host() = default;
    // np.shape(args[arg])[axis], as a 32-bit signed count.
    virtual std::int32_t shape(ArgIndex arg, int axis) = 0;
    // mapping args[arg][key], converted to double. The kernels name the key
    // by the enum; a host that keeps its values by text need only implement
    // the text form, which the enum form calls with key_name(key).
    virtual double read(ArgIndex arg, Key key) { return read(arg, key_name(key)); }
    virtual double read(ArgIndex arg, const char* key) = 0;
    // np.zeros(n) and np.zeros((n, m)), taken as writable views.
    virtual Array1 zeros(std::int32_t n) = 0;
    virtual Array2 zeros2(std::int32_t n, std::int32_t m) = 0;
    // A zero-filled local array of n doubles that no caller ever sees (it is
    // neither returned nor handed to a Python callable). np and np.zeros are
    // looked up as for zeros(n), at this use; when they are NumPy's own the
    // array may be the host's storage instead of a call of np.zeros, which
    // nothing can tell apart. Otherwise it is np.zeros(n).
    virtual Array1 scratch(std::int32_t n) = 0;
    // The kernel is done with `a` (from zeros or scratch): the host may let
    // it go now rather than at the end of the call. An empty Array1 is a no-op.
    virtual void drop(const Array1& a) = 0;
};

// The first item of what the solver returned, for the duration of its use.
class Solution {
public:
    virtual ~Solution() = default;
    // float(item i).
    virtual double item(std::int32_t i) = 0;
    // float(coef * item i), the multiplication done as the item's own
    // (for a float item: the plain double product coef * item).
    virtual double times(double coef, std::int32_t i) = 0;
    // When the items are plain doubles in memory the Host may offer them
    // directly; kernels then read `direct` instead of calling item/times.
    // Reading it with its own range check (direct.n) gives the same results
    // and errors.
    const CView1* direct() const { return has_direct_ ? &direct_ : nullptr; }

protected:
    CView1 direct_{};
    bool has_direct_ = false;
};

// The property functions a trace kernel can ask for.
enum class Property { TraceDiff, DTraceDiff, Kdd, DKdd };

class TraceHost : public Host {
public:
    // mp.TraceDiff(Thj, xh2o) / constants["Dscale"]
    // mp.DTraceDiff(Thj, xh2o) / constants["Dscale"] * alphaj
    // mp.Kdd(Thj), mp.DKdd(Thj)
    // Each result taken as a writable 1-D view. For DKdd the view is of the
    // array the property module returned; the kernel must not write into it.
    virtual Array1 property(Property which, double Thj, double xh2o, double alphaj) = 0;
    // (first, second) = thomas_vecteurs(lower, diago, upper, sm), looked up
    // through the module global at this call; the result must unpack into
    // exactly two items. Returns the first.
    virtual std::unique_ptr<Solution> solve(const Array1& lower, const Array1& diago,
                                            const Array1& upper, const Array1& sm) = 0;
    // True when np is NumPy itself, np.zeros NumPy's own function and
    // thomas_vecteurs this module's own, found without running any Python
    // code. Asked after the last property-module call: from there on a
    // trace kernel makes no call that could run Python code, so when this is
    // true every later np.zeros and thomas_vecteurs would be these very
    // functions, and the kernel may keep its systems in its own storage and
    // run solver::thomas itself (a failure there is SolverDivisionByZero).
    virtual bool own_solver() = 0;
};

}  // namespace movifront
