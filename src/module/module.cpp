// Module creation and execution.
//
// PyInit_movifront only returns the definition; the interpreter then runs
// the creation slot (one module object per process, reused on re-import)
// and the execution slot (the load sequence below). The instance sizes the
// type checks compare against are those of the headers this file is built
// with; the build sets NPY_TARGET_VERSION to the oldest NumPy supported at
// run time, for which NumPy 2's headers size their structs, so one build
// loads under NumPy 1.x and 2.x alike.
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

// Headers of NumPy 1.x ignore the target and size the structs as in their own
// release, which is therefore the oldest NumPy such a build accepts.
#if NPY_API_VERSION < NPY_TARGET_VERSION
#error "NumPy headers older than the oldest NumPy supported at run time (NPY_TARGET_VERSION)"
#endif

#include <cstdio>

#include "boundary.hpp"
#include "functions.hpp"
#include "pyref.hpp"
#include "resultview.hpp"
#include "state.hpp"

namespace movifront::py {

namespace {

constexpr const char* kName = "movifront";
constexpr const char* kFile = "src/module/module.cpp";

// The module object whose execution has started, if any.
PyObject* executed_module = nullptr;

// The process-global state holds objects of one interpreter for the life of
// the process, so only the main interpreter, which lives as long as the
// process, may load the module; a subinterpreter, whether it comes before or
// after the main one, is refused and never takes the module from it.
bool in_main_interpreter() {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_Get() == PyInterpreterState_Main();
#else
    return _PyInterpreterState_Get() == PyInterpreterState_Main();
#endif
}

// Copies spec.<spec_attr> to module.<module_attr>; with `skip_none`, a None
// value is not copied.
int copy_spec_attr(PyObject* spec, PyObject* module, const char* spec_attr, const char* module_attr,
                   bool skip_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, spec_attr));
    if (!value) return -1;
    if (skip_none && value.get() == Py_None) return 0;
    return PyObject_SetAttrString(module, module_attr, value.get());
}

PyObject* create(PyObject* spec, PyModuleDef*) {
    if (!in_main_interpreter()) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (state.module != nullptr) return Ref::borrow(state.module).release();
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* m = module.get();
    if (copy_spec_attr(spec, m, "loader", "__loader__", false) < 0 ||
        copy_spec_attr(spec, m, "origin", "__file__", false) < 0 ||
        copy_spec_attr(spec, m, "parent", "__package__", false) < 0 ||
        copy_spec_attr(spec, m, "submodule_search_locations", "__path__", true) < 0) {
        return nullptr;
    }
    // The state's reference is kept for the life of the process.
    state.module = Ref::borrow(m).release();
    return module.release();
}

// The interpreter's major and minor version against the ones of the build,
// at the major digit and the first digit of the minor version.
int check_version() {
    char built[16];
    std::snprintf(built, sizeof built, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    const char* running = Py_GetVersion();
    char running3[4] = {0, 0, 0, 0};
    for (int i = 0; i < 3 && running[i] != '\0'; ++i) running3[i] = running[i];
    if (built[0] != running3[0] || built[2] != running3[2]) {
        return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                "compiletime version %s of module '%.100s' does not match "
                                "runtime version %s",
                                built, kName, running3);
    }
    return 0;
}

// The object `module_name.attr` must be a type whose instances are at least
// `size` bytes; with `warn_if_larger`, larger instances give a warning.
int check_type(const char* module_name, const char* attr, Py_ssize_t size, bool warn_if_larger) {
    Ref module = Ref::steal(PyImport_ImportModule(module_name));
    if (!module) return -1;
    Ref obj = Ref::steal(PyObject_GetAttrString(module.get(), attr));
    if (!obj) return -1;
    if (!PyType_Check(obj.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, attr);
        return -1;
    }
    const Py_ssize_t actual = reinterpret_cast<PyTypeObject*>(obj.get())->tp_basicsize;
    if (actual < size) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s has instances of %zd bytes, fewer than the %zd bytes of the "
                     "headers this module was built against",
                     module_name, attr, actual, size);
        return -1;
    }
    if (warn_if_larger && actual > size) {
        return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                "%.200s.%.200s has instances of %zd bytes, more than the %zd bytes "
                                "of the headers this module was built against",
                                module_name, attr, actual, size);
    }
    return 0;
}

int check_types() {
    struct Expected {
        const char* module;
        const char* attr;
        Py_ssize_t size;
        bool warn_if_larger;
    };
    const Py_ssize_t scalar = sizeof(PyObject);
    const Expected expected[] = {
        {"builtins", "type", sizeof(PyHeapTypeObject), true},
        {"numpy", "dtype", sizeof(PyArray_Descr), false},
        {"numpy", "flatiter", sizeof(PyArrayIterObject), false},
        {"numpy", "broadcast", sizeof(PyArrayMultiIterObject), false},
        {"numpy", "ndarray", sizeof(PyArrayObject_fields), false},
        {"numpy", "generic", scalar, true},
        {"numpy", "number", scalar, true},
        {"numpy", "integer", scalar, true},
        {"numpy", "signedinteger", scalar, true},
        {"numpy", "unsignedinteger", scalar, true},
        {"numpy", "inexact", scalar, true},
        {"numpy", "floating", scalar, true},
        {"numpy", "complexfloating", scalar, true},
        {"numpy", "flexible", scalar, true},
        {"numpy", "character", scalar, true},
        {"numpy", "ufunc", sizeof(PyUFuncObject), false},
    };
    for (const Expected& e : expected) {
        if (check_type(e.module, e.attr, e.size, e.warn_if_larger) < 0) return -1;
    }
    return 0;
}

// Imports `module_name` and binds it as `global`.
int bind_import(PyObject* module, const char* module_name, const char* global, Ref* keep) {
    Ref imported = Ref::steal(PyImport_ImportModule(module_name));
    if (!imported) return -1;
    if (PyObject_SetAttrString(module, global, imported.get()) < 0) return -1;
    if (keep != nullptr) *keep = std::move(imported);
    return 0;
}

int exec_steps(PyObject* module) {
    // 2. version check
    if (check_version() < 0) return -1;

    // 3. the sys.modules entry
    PyObject* modules = PyImport_GetModuleDict();
    const int present = PyMapping_HasKeyString(modules, kName);
    if (!present && PyDict_SetItemString(modules, kName, module) < 0) return -1;

    // 4. the result view type
    if (resultview_ready() < 0) return -1;

    // 5. the interpreter's and NumPy's types
    if (check_types() < 0) return -1;

    // 6. np, with NumPy's own zeros and shape kept to recognise them later
    Ref numpy;
    if (bind_import(module, "numpy", "np", &numpy) < 0) return -1;
    Py_XSETREF(state.numpy_module, Ref::borrow(numpy.get()).release());
    Ref ndarray = Ref::steal(PyObject_GetAttrString(numpy.get(), "ndarray"));
    if (!ndarray) return -1;
    Py_XSETREF(state.ndarray_type, reinterpret_cast<PyTypeObject*>(ndarray.release()));
    Py_XSETREF(state.numpy_zeros, PyObject_GetAttrString(numpy.get(), "zeros"));
    if (state.numpy_zeros == nullptr) return -1;
    Py_XSETREF(state.numpy_shape, PyObject_GetAttrString(numpy.get(), "shape"));
    if (state.numpy_shape == nullptr) return -1;

    // 7. mp
    if (bind_import(module, "matprops", "mp", nullptr) < 0) return -1;

    // 8. the functions
    if (intern_names() < 0 || functions_ready() < 0) return -1;
    Ref module_name = Ref::steal(PyUnicode_FromString(kName));
    if (!module_name) return -1;
    const FunctionTable table = function_table();
    for (int i = 0; i < table.count; ++i) {
        PyMethodDef& def = table.defs[i];
        Ref fn = Ref::steal(PyCFunction_NewEx(&def, module, module_name.get()));
        if (!fn) return -1;
        if (PyObject_SetAttrString(module, def.ml_name, fn.get()) < 0) return -1;
        if (i == 0) Py_XSETREF(state.own_thomas, fn.release());
    }

    // 9. __test__
    Ref test = Ref::steal(PyDict_New());
    if (!test || PyObject_SetAttrString(module, "__test__", test.get()) < 0) return -1;
    return 0;
}

int exec(PyObject* module) {
    // 1. a second execution
    if (executed_module != nullptr) {
        if (executed_module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'movifront' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    executed_module = module;
    state.dict = PyModule_GetDict(module);
    if (exec_steps(module) == 0) return 0;

    // Drop the half-built module: the next import starts from scratch.
    executed_module = nullptr;
    state.dict = nullptr;
    if (state.module == module) Py_CLEAR(state.module);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init movifront");
    add_traceback("init movifront", kFile, __LINE__);
    return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // Isolated subinterpreters then refuse the module before creating it.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    kName,
    "Numerical kernels of a spherically symmetric moving-boundary diffusion model, "
    "built as a C++ extension module.",
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace movifront::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_movifront() {
    return PyModuleDef_Init(&movifront::py::definition);
}
