// Thomas algorithm for one tridiagonal system, without pivoting.
#pragma once

#include <cstdint>

#include "../common/views.hpp"

namespace movifront::solver {

// Row i: lower[i]*x[i-1] + diago[i]*x[i] + upper[i]*x[i+1] = sm[i], n rows.
//   cp: n-1 (modified super-diagonal), dp: n (modified right-hand side),
//   x: n (the solution); all three zero-filled by the caller.
// Returns sum of x[i]^2. Throws IndexOutOfBounds / FloatDivisionByZero at the
// first failing access or pivot, in the order of the algorithm.
double thomas(const CView1& lower, const CView1& diago, const CView1& upper, const CView1& sm,
              const View1& cp, const View1& dp, const View1& x, std::int32_t n);

}  // namespace movifront::solver
