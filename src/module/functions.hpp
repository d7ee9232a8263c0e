// The five functions of the module, as method definitions bound while the
// module executes.
#pragma once

#include <Python.h>

namespace movifront::py {

constexpr int kFunctionCount = 5;

// In binding order: thomas_vecteurs, jacobianF, functionF, functionFTr,
// derivativeFTr.
extern PyMethodDef function_defs[kFunctionCount];

// Interns the parameter names of every signature. 0, or -1 with an
// exception set.
int functions_ready();

}  // namespace movifront::py
