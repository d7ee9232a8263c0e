// What the module keeps for the life of the process: its own object and
// namespace, the strings it looks names up by, and NumPy's own functions.
//
// Everything here is filled once while the module executes and never changes
// afterwards; none of it is per-call state. The module globals themselves
// (np, mp, thomas_vecteurs) are always looked up in `dict` at their use, so
// rebinding them from Python takes effect at the next use.
#pragma once

#include <Python.h>

#include "../common/host.hpp"
#include "../mainsystem/functionF.hpp"

namespace movifront::py {

struct Names {
    // module globals used at call time
    PyObject *np, *mp, *thomas_vecteurs;
    // attributes
    PyObject *shape, *zeros, *TraceDiff, *DTraceDiff, *Kdd, *DKdd;
    // mapping keys the kernels read, indexed by Key
    PyObject* keys[kKeyCount];
    // derivative keys of jacobianF's dicts: by mainsystem::Input, and 2ujm
    PyObject* inputs[mainsystem::kInputs];
    PyObject* ujm_key;
};

struct State {
    PyObject* module = nullptr;  // strong; the module is never unloaded
    PyObject* dict = nullptr;    // borrowed from `module`
    Names names{};
    // NumPy's module and its own np.zeros / np.shape as found at load, to
    // recognise them later (strong references).
    PyObject* numpy_module = nullptr;
    PyTypeObject* ndarray_type = nullptr;
    PyObject* numpy_zeros = nullptr;
    PyObject* numpy_shape = nullptr;
    // The module's own thomas_vecteurs function object (strong).
    PyObject* own_thomas = nullptr;
};

extern State state;

// Interns every name of `Names`. 0, or -1 with an exception set.
int intern_names();

}  // namespace movifront::py
