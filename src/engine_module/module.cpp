// movifront_model._native: the stepping engine of src/engine over arrays the
// caller made.
//
//   run(inputs, outputs, hook=None, checks=None, progress_every=None, step_checks=True)
//       -> None | (cause, step, t, Xs, R, last, where, verdict, updates, floor, test)
//
// (floor: None where the Newton iteration never reached its round-off floor)
//
// `inputs` and `outputs` are dicts of C-contiguous NumPy arrays (and, in
// inputs, Python numbers) under the names of Model and Records; every
// array's dtype and shape is checked against the run's counts before the
// first step. The records are written in place step by step, so after a stop
// they hold every step before it. A run that stops early returns the cause
// (a short name) with the step it stopped at (and, for a Newton step, its
// verdict, updates, round-off floor and test); one that ran to the end returns
// None.
//
// `hook(done, flags, views, Xs, R, V, W, due)` is called after a step when
// `due` has work for it: bit 1 the step's checks (after every step with
// step_checks, unless `checks` takes them), bit 2 progress (progress_every
// None: never; 0: every step; else at most once in that many seconds, and
// after the last step). flags: 1 the step was accepted on the round-off
// floor, 2 at stagnation; views: read-only memoryviews of u, du, trace,
// dtrace after the step and of the same before it, valid during the run
// only: two such tuples alternate; the step's end radii and boundary
// velocities.
//
// `checks`: a dict of the HealthPlan (src/engine/health.hpp) under its
// field names: the run's health checks take their cheap path here, and only
// the steps it hands on (its `handed` record, nonzero) reach the hook with
// bit 1. SIGINT is checked after every step and ends the run as the cause
// "interrupted". Any exception (from the hook, or a bad argument) propagates
// with the records as they are.
#include <Python.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <deque>
#include <optional>
#include <utility>
#include <vector>
#include <string>

#include "../engine/engine.hpp"
#include "../engine/health.hpp"
#include "../module/pyref.hpp"

namespace movifront::native {

using py::Buffer;
using py::Ref;

namespace {

// The arrays of one call, each held with its exported buffer until the call ends.
class Arrays {
public:
    explicit Arrays(PyObject* dict, const char* what) : dict_(dict), what_(what) {
        if (!PyDict_Check(dict)) fail("must be a dict");
    }

    // dict[key] as a C-contiguous array of `format` ('d' or 'q') with
    // exactly the given extents.
    template <class T>
    T* get(const char* key, char format, std::initializer_list<Py_ssize_t> shape, bool writable) {
        PyObject* obj = item(key);
        Buffer& buf = buffers_.emplace_back();
        buf.acquire(obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0));
        const Py_buffer& v = buf.view();
        const char* f = v.format;
        if (f[0] == '<' || f[0] == '=' || f[0] == '@') ++f;
        const bool right_format = (format == 'd') ? std::strcmp(f, "d") == 0
                                                  : (std::strcmp(f, "q") == 0 || std::strcmp(f, "l") == 0);
        if (!right_format || v.itemsize != 8) {
            fail(key, format == 'd' ? "must be an array of float64" : "must be an array of int64");
        }
        bool right_shape = v.ndim == static_cast<int>(shape.size());
        int d = 0;
        for (Py_ssize_t e : shape) {
            right_shape = right_shape && v.shape[d] == e;
            ++d;
        }
        if (!right_shape) {
            std::string want = "(";
            for (Py_ssize_t e : shape) want += std::to_string(e) + ",";
            want += ")";
            fail(key, ("must have the shape " + want).c_str());
        }
        return static_cast<T*>(v.buf);
    }
    const double* in(const char* key, std::initializer_list<Py_ssize_t> shape) {
        return get<double>(key, 'd', shape, false);
    }
    double* out(const char* key, std::initializer_list<Py_ssize_t> shape) {
        return get<double>(key, 'd', shape, true);
    }
    double number(const char* key) {
        const double x = PyFloat_AsDouble(item(key));
        if (x == -1.0 && PyErr_Occurred()) throw PythonErrorSet{};
        return x;
    }
    std::int32_t count(const char* key) {
        const long x = PyLong_AsLong(item(key));
        if (x == -1 && PyErr_Occurred()) throw PythonErrorSet{};
        if (x < 0 || x > INT32_MAX) fail(key, "must be a count that fits 32 bits");
        return static_cast<std::int32_t>(x);
    }

private:
    PyObject* item(const char* key) {
        PyObject* obj = PyDict_GetItemString(dict_, key);
        if (obj == nullptr) fail(key, "is missing");
        return obj;
    }
    [[noreturn]] void fail(const char* message) {
        PyErr_Format(PyExc_ValueError, "%s %s", what_, message);
        throw PythonErrorSet{};
    }
    [[noreturn]] void fail(const char* key, const char* message) {
        PyErr_Format(PyExc_ValueError, "%s['%s'] %s", what_, key, message);
        throw PythonErrorSet{};
    }

    PyObject* dict_;
    const char* what_;
    std::deque<Buffer> buffers_;  // a Buffer never moves once filled
};

const char* cause_name(engine::StopCause c) {
    switch (c) {
        case engine::StopCause::NoConvergence: return "no_convergence";
        case engine::StopCause::Diverged: return "diverged";
        case engine::StopCause::Singular: return "singular";
        case engine::StopCause::Division: return "division";
        case engine::StopCause::ShellClosed: return "shell_closed";
        case engine::StopCause::Interrupted: return "interrupted";
    }
    return "unknown";
}

// The health checks' plan from its dict (the fields of HealthPlan).
void read_plan(Arrays& a, const engine::Model& model, engine::HealthPlan& plan) {
    const Py_ssize_t S = model.steps, L = S + 1;
    plan.n = model.n;
    plan.steps = model.steps;
    plan.ntr = model.ntr;
    plan.has_trace = a.count("has_trace") != 0;
    plan.boundary_rows = a.count("boundary_rows") != 0;
    plan.peclet = a.count("peclet") != 0;
    plan.finite = a.count("finite") != 0;
    plan.negative = a.count("negative") != 0;
    plan.budget = a.count("budget") != 0;
    plan.implied = a.count("implied") != 0;
    plan.boundary_rows_max = a.number("boundary_rows_max");
    plan.peclet_max = a.number("peclet_max");
    plan.min_radius = a.number("min_radius");
    plan.kpl = a.number("kpl");
    plan.dxi_max = a.number("dxi_max");
    plan.dxi_front = a.number("dxi_front");
    plan.dxi_outer = a.number("dxi_outer");
    const double* front = a.in("front_row", {4});
    const double* outer = a.in("outer_row", {4});
    std::copy(front, front + 4, plan.front_row);
    std::copy(outer, outer + 4, plan.outer_row);
    plan.xi = a.in("xi", {model.n});
    plan.times = model.times;
    plan.D = a.in("D", {plan.has_trace ? S : 0, model.ntr});
    plan.K = a.in("K", {plan.has_trace ? S : 0, model.ntr});
    plan.bounds = a.in("bounds", {plan.has_trace ? S : 0, 6});
    plan.marked = a.get<std::int64_t>("marked", 'q', {L}, false);
    plan.state = a.out("state", {engine::kHealthStateSize});
    plan.swept = a.out("swept", {L});
    plan.handed = a.get<std::int64_t>("handed", 'q', {L}, true);
    plan.figures = a.out("figures", {L, 4});
}

PyObject* run_impl(PyObject* inputs, PyObject* outputs, PyObject* hook, PyObject* checks,
                   PyObject* progress_every, bool step_checks) {
    Arrays in(inputs, "inputs");
    Arrays out(outputs, "outputs");
    engine::Model model;
    model.n = in.count("n");
    model.steps = in.count("steps");
    model.ntr = in.count("ntr");
    model.P = in.count("P");
    model.saved = in.count("saved");
    const Py_ssize_t n = model.n, S = model.steps, L = S + 1, ntr = model.ntr, P = model.P, saved = model.saved;
    if (model.n < 3) {
        PyErr_SetString(PyExc_ValueError, "the grid needs at least 3 points");
        throw PythonErrorSet{};
    }
    model.xi = in.in("xi", {n});
    model.times = in.in("times", {L});
    model.T0 = in.number("T0");
    model.Cm = in.in("Cm", {S});
    model.Dj = in.in("Dj", {S});
    model.dXdt = in.in("dXdt", {S});
    model.Thj = in.in("Thj", {S});
    model.dCm = in.in("dCm", {P, S});
    model.dDj = in.in("dDj", {P, S});
    model.ddXdt = in.in("ddXdt", {P, S});
    model.alpha = in.in("alpha", {P, S});
    model.Czirc = in.number("Czirc");
    model.kpl = in.number("kpl");
    model.xh2o = in.number("xh2o");
    model.dscale = in.number("dscale");
    model.diff = in.in("diff", {S, ntr});
    model.kd = in.in("kd", {S, ntr});
    model.ddiff = in.in("ddiff", {P > 0 ? S : 0, ntr});
    model.dkd = in.in("dkd", {P > 0 ? S : 0, ntr});
    model.u0 = in.in("u0", {n});
    model.du0 = in.in("du0", {P, n});
    model.R0 = in.number("R0");
    model.Xs0 = in.number("Xs0");
    model.trace0 = in.in("trace0", {n, ntr});
    model.start = in.count("start");
    if (model.start > model.steps) {
        PyErr_SetString(PyExc_ValueError, "inputs['start'] is beyond the last step");
        throw PythonErrorSet{};
    }
    model.dR0 = in.in("dR0", {P});
    model.dXs0 = in.in("dXs0", {P});
    model.dtrace0 = in.in("dtrace0", {P, n, ntr});
    model.dV = in.in("dV", {P, S});
    model.dtime = in.in("dtime", {P, S});
    model.direct = in.get<std::int64_t>("direct", 'q', {P}, false);
    bool any_direct = false;
    for (Py_ssize_t p = 0; p < P; ++p) any_direct = any_direct || model.direct[p] != 0;
    // The direct derivatives of the trace laws: an empty table when no parameter has them.
    const Py_ssize_t D = any_direct ? P : 0;
    model.dtraceD = in.in("dtraceD", {D, S, ntr});
    model.dtraceK = in.in("dtraceK", {D, S, ntr});
    if (!any_direct) model.dtraceD = model.dtraceK = nullptr;
    model.tol = in.number("tol");
    model.maxiter = in.count("maxiter");
    model.slot = in.get<std::int64_t>("slot", 'q', {L}, false);
    for (Py_ssize_t j = 0; j < L; ++j) {
        if (model.slot[j] >= saved) {
            PyErr_SetString(PyExc_ValueError, "inputs['slot'] names a slot beyond the saved profiles");
            throw PythonErrorSet{};
        }
    }

    engine::Records rec;
    rec.T = out.out("T", {L});
    rec.Xs = out.out("Xs", {L});
    rec.R = out.out("R", {L});
    rec.V = out.out("V", {L});
    rec.W = out.out("W", {L});
    rec.iterations = out.get<std::int64_t>("iterations", 'q', {L}, true);
    rec.U = out.out("U", {saved, n});
    rec.TR = out.out("TR", {saved, n, ntr});
    rec.rim = out.out("rim", {L, ntr});
    rec.dXs = out.out("dXs", {P, L});
    rec.dR = out.out("dR", {P, L});
    rec.dV = out.out("dV", {P, L});
    rec.dW = out.out("dW", {P, L});
    rec.dU = out.out("dU", {P, saved, n});
    rec.dTR = out.out("dTR", {P, saved, n, ntr});
    rec.drim = out.out("drim", {P, L, ntr});
    rec.last_u = out.out("last_u", {n});
    rec.last_du = out.out("last_du", {P, n});
    rec.last_trace = out.out("last_trace", {n, ntr});
    rec.last_dtrace = out.out("last_dtrace", {P, n, ntr});

    bool hook_failed = false;
    bool interrupted = false;
    // Read-only views of the engine's state arrays, valid during the call only.
    static double empty = 0.0;
    auto memory = [](const std::vector<double>* v) {
        char* p = v->empty() ? reinterpret_cast<char*>(&empty)
                             : const_cast<char*>(reinterpret_cast<const char*>(v->data()));
        return PyMemoryView_FromMemory(p, static_cast<Py_ssize_t>(v->size() * sizeof(double)), PyBUF_READ);
    };
    std::vector<std::pair<const double*, Ref>> view_sets;
    // The Python hook for one step; false when it raised.
    auto call = [&](std::int32_t done, const engine::StepView& view, int due) {
        Ref count = Ref::steal(PyLong_FromLong(done));
        if (!count) {
            hook_failed = true;
            return false;
        }
        // The state arrays alternate between two sets of buffers (the
        // engine swaps them after each step): one tuple of views for each
        // set, made once, so the hook can keep what it makes of them.
        PyObject* views = nullptr;
        for (auto& c : view_sets) {
            if (c.first == view.u->data()) views = c.second.get();
        }
        if (views == nullptr) {
            Ref made = Ref::steal(PyTuple_New(8));
            if (!made) {
                hook_failed = true;
                return false;
            }
            const std::vector<double>* arrays[8] = {view.u,        view.du,        view.trace,
                                                    view.dtrace,   view.u_before,  view.du_before,
                                                    view.trace_before, view.dtrace_before};
            for (int i = 0; i < 8; ++i) {
                PyObject* m = memory(arrays[i]);
                if (m == nullptr) {
                    hook_failed = true;
                    return false;
                }
                PyTuple_SET_ITEM(made.get(), i, m);
            }
            views = made.get();
            view_sets.emplace_back(view.u->data(), std::move(made));
        }
        Ref flags = Ref::steal(PyLong_FromLong((view.floor_used ? 1 : 0) | (view.stagnated ? 2 : 0)));
        if (!flags) {
            hook_failed = true;
            return false;
        }
        Ref r = Ref::steal(PyObject_CallFunction(hook, "OOOddddi", count.get(), flags.get(), views, view.Xs,
                                                 view.R, view.V, view.W, due));
        if (!r) {
            hook_failed = true;
            return false;
        }
        return true;
    };

    if (hook == Py_None && (checks != Py_None || progress_every != Py_None)) {
        PyErr_SetString(PyExc_ValueError, "checks and progress_every need a hook to call");
        throw PythonErrorSet{};
    }
    if (hook == Py_None) step_checks = false;
    std::optional<Arrays> plan_arrays;
    std::optional<engine::HealthCheck> health;
    engine::HealthPlan plan;
    if (checks != Py_None) {
        read_plan(plan_arrays.emplace(checks, "checks"), model, plan);
        health.emplace(plan);
    }
    // Progress: never (negative), after every step (0), or at most once per
    // `every` seconds and after the last step.
    double every = -1.0;
    if (progress_every != Py_None) {
        every = PyFloat_AsDouble(progress_every);
        if (every == -1.0 && PyErr_Occurred()) throw PythonErrorSet{};
        if (!(every >= 0.0)) {
            PyErr_SetString(PyExc_ValueError, "progress_every must be None or a number >= 0");
            throw PythonErrorSet{};
        }
    }
    using Clock = std::chrono::steady_clock;
    auto last_progress = Clock::time_point::min();
    const engine::StepHook step_hook = [&](std::int32_t done, const engine::StepView& view) {
        int due = 0;
        if (step_checks && !(health && health->step(done, view))) due |= 1;
        if (every == 0.0 || done == model.steps) {
            due |= every >= 0.0 ? 2 : 0;
        } else if (every > 0.0) {
            const auto now = Clock::now();
            if (last_progress == Clock::time_point::min() ||
                std::chrono::duration<double>(now - last_progress).count() >= every) {
                due |= 2;
                last_progress = now;
            }
        }
        if (due != 0 && !call(done, view, due)) return false;
        if (PyErr_CheckSignals() != 0) {
            if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
                PyErr_Clear();
                interrupted = true;
            } else {
                hook_failed = true;
            }
            return false;
        }
        return true;
    };

    engine::Engine eng(model, rec);
    engine::Stop stop{};
    const bool complete = eng.run(stop, step_hook);
    if (hook_failed) throw PythonErrorSet{};
    if (complete && !interrupted) Py_RETURN_NONE;
    Ref updates = Ref::steal(PyList_New(static_cast<Py_ssize_t>(stop.updates.size())));
    if (!updates) throw PythonErrorSet{};
    for (std::size_t i = 0; i < stop.updates.size(); ++i) {
        PyObject* x = PyFloat_FromDouble(stop.updates[i]);
        if (x == nullptr) throw PythonErrorSet{};
        PyList_SET_ITEM(updates.get(), static_cast<Py_ssize_t>(i), x);
    }
    // The floor is None where the iteration never reached it.
    Ref floor = stop.floor_known ? Ref::steal(PyFloat_FromDouble(stop.floor)) : Ref::borrow(Py_None);
    if (!floor) throw PythonErrorSet{};
    return Py_BuildValue("(siddddssOOd)", cause_name(stop.cause), static_cast<int>(stop.step), stop.t,
                         stop.Xs, stop.R, stop.last, stop.where ? stop.where : "",
                         stop.verdict ? stop.verdict : "", updates.get(), floor.get(), stop.test);
}

PyObject* run(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"inputs",         "outputs",     "hook", "checks",
                                  "progress_every", "step_checks", nullptr};
    PyObject *inputs = nullptr, *outputs = nullptr, *hook = Py_None, *checks = Py_None;
    PyObject* progress_every = Py_None;
    int step_checks = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOOp:run", const_cast<char**>(names), &inputs, &outputs,
                                     &hook, &checks, &progress_every, &step_checks)) {
        return nullptr;
    }
    try {
        return run_impl(inputs, outputs, hook, checks, progress_every, step_checks != 0);
    } catch (const PythonErrorSet&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
        return nullptr;
    }
}

PyMethodDef methods[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run)), METH_VARARGS | METH_KEYWORDS,
     "run(inputs, outputs, hook=None, checks=None, progress_every=None, step_checks=True): the whole run "
     "in C++ over the kernels; None when every step ran, else (cause, step, t, Xs, R, last, where, verdict, "
     "updates, floor, test)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_native", "The model's time stepping in C++ over movifront's kernels.", 0,
    methods,               nullptr,   nullptr,                                                   nullptr,
    nullptr,
};

}  // namespace

}  // namespace movifront::native

// Exported by hand: on Python 3.8 PyMODINIT_FUNC does not give the symbol
// default visibility, and the build hides everything else.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native() {
    return PyModule_Create(&movifront::native::definition);
}
