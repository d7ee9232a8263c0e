// Error values thrown by the kernels and by the glue.
//
// The kernels never see Python. They report the three failures every kernel
// shares by throwing small value types; the glue turns each into its Python
// exception once, at the boundary of the called function. A failure that
// already has a Python exception set (a call into NumPy, the property module
// or the solver went wrong) travels as PythonErrorSet, so RAII destructors run
// on the way out and nothing is released by hand.
#pragma once

#include <cstdint>

namespace movifront {

// A Python exception is already set; the boundary only has to return NULL.
struct PythonErrorSet {};

// IndexError "Out of bounds on buffer access (axis %d)".
struct IndexOutOfBounds {
    int axis;
};

// ZeroDivisionError "float division".
struct FloatDivisionByZero {};

// ZeroDivisionError "float division" raised by the module's own solver while
// a trace kernel ran it directly instead of calling thomas_vecteurs. The glue
// reports it as the call would have: the solver's traceback entry first, then
// the kernel's.
struct SolverDivisionByZero {};

// A double division with the shared zero-divisor rule: an exact zero of
// either sign refuses the division; NaN and infinities pass untested.
inline double fdiv(double num, double den) {
    if (den == 0.0) throw FloatDivisionByZero{};
    return num / den;
}

}  // namespace movifront
