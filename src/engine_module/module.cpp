// movifront_model._native: the stepping engine of src/engine over arrays the
// caller made.
//
//   run(inputs, outputs, hook=None, checks=None, progress_every=None, step_checks=True)
//       -> None | {cause, step, t, Xs, R, last, where, verdict, updates, floor, test}
//
// Every name that crosses here is in src/engine/seam.def, and the module
// exports its lists: MODEL_FIELDS, RECORD_FIELDS and PLAN_FIELDS, one
// (name, kind, extents, when) tuple per field of `inputs` (the built model,
// engine::Model), `outputs` (engine::Records) and `checks`
// (engine::HealthPlan); STATE_FIELDS and FIGURE_FIELDS, the names of the
// entries of the checks' `state` and of the columns of its `figures`;
// STOP_FIELDS, STOP_CAUSES and HANDED, the keys of a stop, its causes and
// the names of the `handed` codes (in code order); EXTENTS, the sizes of the
// fixed extents.
//
// `inputs` and `outputs` are dicts of C-contiguous NumPy arrays (and, in
// inputs, Python numbers) under those names; every array's dtype and shape
// is checked against the run's counts before the first step. The records
// are written in place step by step, so after a stop they hold every step
// before it. A run that stops early returns a dict of the stop (its cause,
// a short name, the step it stopped at and, for a Newton step, its verdict,
// updates, round-off floor (None where the iteration never reached it) and
// test); one that ran to the end returns None.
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
// `checks`: the health checks' plan: the run's checks take their cheap path
// here, and only the steps it hands on (its `handed` record, nonzero) reach
// the hook with bit 1. SIGINT is checked after every step and ends the run
// as the cause "interrupted". Any exception (from the hook, or a bad
// argument) propagates with the records as they are.
#include <Python.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <deque>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>
#include <string>

#include "../engine/engine.hpp"
#include "../engine/health.hpp"
#include "../module/pyref.hpp"

namespace movifront::native {

using engine::seam::Dim;
using engine::seam::When;
using py::Buffer;
using py::Ref;

namespace {

// An array's extents, as checked (seam.def's arrays have at most four).
struct Shape {
    static constexpr int kMaxRank = 4;
    Py_ssize_t extent[kMaxRank] = {};
    int rank = 0;
};

// The arrays of one call, each held with its exported buffer until the call ends.
class Arrays {
public:
    explicit Arrays(PyObject* dict, const char* what) : dict_(dict), what_(what) {
        if (!PyDict_Check(dict)) fail("must be a dict");
    }

    // dict[key] as a C-contiguous array of `format` ('d' or 'q') with
    // exactly the given extents.
    template <class T>
    T* get(const char* key, char format, const Shape& shape, bool writable) {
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
        bool right_shape = v.ndim == shape.rank;
        for (int d = 0; d < shape.rank && right_shape; ++d) right_shape = v.shape[d] == shape.extent[d];
        if (!right_shape) {
            std::string want = "(";
            for (int d = 0; d < shape.rank; ++d) want += std::to_string(shape.extent[d]) + ",";
            want += ")";
            fail(key, ("must have the shape " + want).c_str());
        }
        return static_cast<T*>(v.buf);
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

    // One field of the table into its slot: counts and numbers as they are,
    // arrays of the slot's type checked against their shape.
    void read(const char* key, std::int32_t& slot, const Shape&) { slot = count(key); }
    void read(const char* key, bool& slot, const Shape&) { slot = count(key) != 0; }
    void read(const char* key, double& slot, const Shape&) { slot = number(key); }
    void read(const char* key, const double*& slot, const Shape& s) {
        slot = get<double>(key, 'd', s, false);
    }
    void read(const char* key, double*& slot, const Shape& s) { slot = get<double>(key, 'd', s, true); }
    void read(const char* key, const std::int64_t*& slot, const Shape& s) {
        slot = get<std::int64_t>(key, 'q', s, false);
    }
    void read(const char* key, std::int64_t*& slot, const Shape& s) {
        slot = get<std::int64_t>(key, 'q', s, true);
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

[[noreturn]] void value_error(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    throw PythonErrorSet{};
}

// The sizes of the extents and the conditions of the arrays, for one run:
// the model's counts as read so far (and the plan's, for its fields).
class Extents {
public:
    explicit Extents(const engine::Model& model, const engine::HealthPlan* plan = nullptr)
        : model_(model), plan_(plan) {}

    Py_ssize_t size(Dim d) const {
        switch (d) {
            case Dim::n: return model_.n;
            case Dim::steps: return model_.steps;
            case Dim::L: return static_cast<Py_ssize_t>(model_.steps) + 1;
            case Dim::ntr: return model_.ntr;
            case Dim::P: return model_.P;
            case Dim::saved: return model_.saved;
            default: return fixed_size(d);
        }
    }
    // The fixed extents' sizes.
    static Py_ssize_t fixed_size(Dim d) {
        switch (d) {
            case Dim::row: return engine::seam::kRow;
            case Dim::bounds: return engine::seam::kBounds;
            case Dim::state: return engine::kHealthStateSize;
            case Dim::figures: return engine::kHealthFigures;
            default: return 0;
        }
    }
    bool holds(When w) const {
        switch (w) {
            case When::always: return true;
            case When::parameters: return model_.P > 0;
            case When::direct: {
                for (std::int32_t p = 0; p < model_.P && model_.direct != nullptr; ++p) {
                    if (model_.direct[p] != 0) return true;
                }
                return false;
            }
            case When::trace: return plan_ != nullptr && plan_->has_trace;
        }
        return false;
    }
    // Without its condition an array is an empty table: first extent 0.
    Shape shape(std::initializer_list<Dim> dims, When w) const {
        if (dims.size() > Shape::kMaxRank) throw std::length_error("a seam.def field has too many extents");
        Shape s;
        for (Dim d : dims) s.extent[s.rank++] = size(d);
        if (s.rank > 0 && !holds(w)) s.extent[0] = 0;
        return s;
    }

private:
    const engine::Model& model_;
    const engine::HealthPlan* plan_;
};

// A field's slot, nullptr for an array without its condition.
template <class T>
void absent(T&) {}
template <class T>
void absent(T*& slot) {
    slot = nullptr;
}

// A shape's extents, a parenthesised list in seam.def, as a list of Dim
// (with the names of namespace dims in scope).
#define SEAM_LIST(...) __VA_ARGS__

namespace dims {
#define SEAM_EXTENT(name) constexpr Dim name = Dim::name;
#include "../engine/seam.def"
#undef SEAM_EXTENT
}  // namespace dims

// The fields of `inputs`, for the checks that follow a field.
enum class ModelField {
#define SEAM_MODEL(name, kind, extents, when) name,
#include "../engine/seam.def"
#undef SEAM_MODEL
};

// What a field's value must also meet, beyond its shape.
void check(const engine::Model& m, ModelField field) {
    if (field == ModelField::start && m.start > m.steps) {
        value_error("inputs['start'] is beyond the last step");
    }
    if (field == ModelField::slot) {
        for (std::int32_t j = 0; j <= m.steps; ++j) {
            if (m.slot[j] >= m.saved) value_error("inputs['slot'] names a slot beyond the saved profiles");
        }
    }
}

// The model from `inputs`: its extents first, then every other field in
// the table's order.
void read_model(Arrays& a, engine::Model& m) {
    using namespace dims;
    const Extents e(m);
#define SEAM_MODEL(name, kind, extents, when) \
    if (engine::seam::Kind::kind == engine::seam::Kind::extent) a.read(#name, m.name, Shape{});
#include "../engine/seam.def"
#undef SEAM_MODEL
    if (m.n < 3) value_error("the grid needs at least 3 points");
#define SEAM_MODEL(name, kind, extents, when)                                 \
    if (engine::seam::Kind::kind != engine::seam::Kind::extent) {             \
        a.read(#name, m.name, e.shape({SEAM_LIST extents}, When::when));      \
        if (!e.holds(When::when)) absent(m.name);                             \
        check(m, ModelField::name);                                           \
    }
#include "../engine/seam.def"
#undef SEAM_MODEL
}

void read_records(Arrays& a, const engine::Model& m, engine::Records& rec) {
    using namespace dims;
    const Extents e(m);
#define SEAM_RECORD(name, kind, extents, when) \
    a.read(#name, rec.name, e.shape({SEAM_LIST extents}, When::when));
#include "../engine/seam.def"
#undef SEAM_RECORD
}

// The health checks' plan from `checks`, over the model's extents and times.
void read_plan(Arrays& a, const engine::Model& m, engine::HealthPlan& plan) {
    plan.n = m.n;
    plan.steps = m.steps;
    plan.ntr = m.ntr;
    plan.times = m.times;
    using namespace dims;
    const Extents e(m, &plan);
#define SEAM_PLAN(name, kind, extents, when)                                   \
    a.read(#name, plan.name, e.shape({SEAM_LIST extents}, When::when));        \
    if (!e.holds(When::when)) absent(plan.name);
#include "../engine/seam.def"
#undef SEAM_PLAN
}

// A stop's fields as Python values.
constexpr const char* kCauses[] = {
#define SEAM_CAUSE(Name, name) #name,
#include "../engine/seam.def"
#undef SEAM_CAUSE
};

Ref value(engine::StopCause c) { return Ref::checked(PyUnicode_FromString(kCauses[static_cast<int>(c)])); }
Ref value(std::int32_t x) { return Ref::checked(PyLong_FromLong(x)); }
Ref value(double x) { return Ref::checked(PyFloat_FromDouble(x)); }
Ref value(const char* text) { return Ref::checked(PyUnicode_FromString(text != nullptr ? text : "")); }
Ref value(const std::optional<double>& x) { return x ? value(*x) : Ref::borrow(Py_None); }
Ref value(const std::vector<double>& xs) {
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(xs.size())));
    for (std::size_t i = 0; i < xs.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value(xs[i]).release());
    }
    return list;
}

Ref stop_dict(const engine::Stop& stop) {
    Ref d = Ref::checked(PyDict_New());
#define SEAM_STOP(name, type) \
    if (PyDict_SetItemString(d.get(), #name, value(stop.name).get()) < 0) throw PythonErrorSet{};
#include "../engine/seam.def"
#undef SEAM_STOP
    return d;
}

PyObject* run_impl(PyObject* inputs, PyObject* outputs, PyObject* hook, PyObject* checks,
                   PyObject* progress_every, bool step_checks) {
    Arrays in(inputs, "inputs");
    Arrays out(outputs, "outputs");
    engine::Model model;
    read_model(in, model);
    engine::Records rec;
    read_records(out, model, rec);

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
    return stop_dict(stop).release();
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
     "in C++ over the kernels; None when every step ran, else a dict of the stop (STOP_FIELDS)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_native", "The model's time stepping in C++ over movifront's kernels.", 0,
    methods,               nullptr,   nullptr,                                                   nullptr,
    nullptr,
};

// The table's lists as Python objects (the module's constants).
constexpr const char* kDims[] = {
#define SEAM_EXTENT(name) #name,
#include "../engine/seam.def"
#undef SEAM_EXTENT
};

// (name, kind, extents, when) of one field; when None for "always".
void add_field(PyObject* list, const char* name, const char* kind, std::initializer_list<Dim> dims,
               const char* when) {
    Ref extents = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(dims.size())));
    Py_ssize_t i = 0;
    for (Dim d : dims) PyTuple_SET_ITEM(extents.get(), i++, value(kDims[static_cast<int>(d)]).release());
    Ref condition = std::strcmp(when, "always") == 0 ? Ref::borrow(Py_None) : value(when);
    Ref entry =
        Ref::checked(PyTuple_Pack(4, value(name).get(), value(kind).get(), extents.get(), condition.get()));
    if (PyList_Append(list, entry.get()) < 0) throw PythonErrorSet{};
}

void add_name(PyObject* list, const char* name) {
    if (PyList_Append(list, value(name).get()) < 0) throw PythonErrorSet{};
}

Ref tuple(const Ref& list) { return Ref::checked(PyList_AsTuple(list.get())); }

void add(PyObject* module, const char* name, Ref object) {
    if (PyModule_AddObject(module, name, object.get()) < 0) throw PythonErrorSet{};
    object.release();  // the module holds it now
}

void add_tables(PyObject* module) {
    using namespace dims;
    // (The lists' names keep clear of the extents' names, in scope here.)
    Ref model_fields = Ref::checked(PyList_New(0)), record_fields = Ref::checked(PyList_New(0)),
        plan_fields = Ref::checked(PyList_New(0)), state_fields = Ref::checked(PyList_New(0)),
        figure_fields = Ref::checked(PyList_New(0)), stop_fields = Ref::checked(PyList_New(0)),
        causes = Ref::checked(PyList_New(0)), handed = Ref::checked(PyList_New(0));
#define SEAM_MODEL(name, kind, extents, when) \
    add_field(model_fields.get(), #name, #kind, {SEAM_LIST extents}, #when);
#define SEAM_RECORD(name, kind, extents, when) \
    add_field(record_fields.get(), #name, #kind, {SEAM_LIST extents}, #when);
#define SEAM_PLAN(name, kind, extents, when) \
    add_field(plan_fields.get(), #name, #kind, {SEAM_LIST extents}, #when);
#define SEAM_STATE(Name, name) add_name(state_fields.get(), #name);
#define SEAM_FIGURE(Name, name) add_name(figure_fields.get(), #name);
#define SEAM_STOP(name, type) add_name(stop_fields.get(), #name);
#define SEAM_CAUSE(Name, name) add_name(causes.get(), #name);
#define SEAM_HANDED(Name, name) add_name(handed.get(), #name);
#include "../engine/seam.def"
#undef SEAM_MODEL
#undef SEAM_RECORD
#undef SEAM_PLAN
#undef SEAM_STATE
#undef SEAM_FIGURE
#undef SEAM_STOP
#undef SEAM_CAUSE
#undef SEAM_HANDED
    add(module, "MODEL_FIELDS", tuple(model_fields));
    add(module, "RECORD_FIELDS", tuple(record_fields));
    add(module, "PLAN_FIELDS", tuple(plan_fields));
    add(module, "STATE_FIELDS", tuple(state_fields));
    add(module, "FIGURE_FIELDS", tuple(figure_fields));
    add(module, "STOP_FIELDS", tuple(stop_fields));
    add(module, "STOP_CAUSES", tuple(causes));
    add(module, "HANDED", tuple(handed));
    // The fixed extents' sizes; the others are the run's counts.
    Ref extents = Ref::checked(PyDict_New());
    for (Dim d : {row, bounds, state, figures}) {
        Ref size = Ref::checked(PyLong_FromSsize_t(Extents::fixed_size(d)));
        if (PyDict_SetItemString(extents.get(), kDims[static_cast<int>(d)], size.get()) < 0) {
            throw PythonErrorSet{};
        }
    }
    add(module, "EXTENTS", std::move(extents));
}

}  // namespace

}  // namespace movifront::native

// Exported by hand: on Python 3.8 PyMODINIT_FUNC does not give the symbol
// default visibility, and the build hides everything else.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native() {
    using movifront::py::Ref;
    Ref module = Ref::steal(PyModule_Create(&movifront::native::definition));
    if (!module) return nullptr;
    try {
        movifront::native::add_tables(module.get());
    } catch (const movifront::PythonErrorSet&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return module.release();
}
