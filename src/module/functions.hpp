// The module's functions, as method definitions bound while the module
// executes.
#pragma once

#include <Python.h>

namespace movifront::py {

// The method definitions in binding order, thomas_vecteurs first.
struct FunctionTable {
    PyMethodDef* defs;
    int count;
};
FunctionTable function_table();

// Interns the parameter names of every signature. 0, or -1 with an
// exception set.
int functions_ready();

}  // namespace movifront::py
