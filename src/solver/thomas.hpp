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
//
// dp may be the view x itself: the forward pass then leaves the modified
// right-hand side in x and the back substitution overwrites it in place
// (dp[i] is read before x[i] is written), so x ends with the same doubles
// and one array fewer is touched. Only for an x that nobody else can see
// while the solve runs or after it fails, and whose memory is shared with
// no input and no other element of x: x holds dp values until the
// substitution is done, and for good if a pivot is zero.
double thomas(const CView1& lower, const CView1& diago, const CView1& upper, const CView1& sm,
              const View1& cp, const View1& dp, const View1& x, std::int32_t n);

// thomas() for a caller that ignores the squared norm: the same x and the
// same errors at the same points, without the summation pass.
void thomas_solution(const CView1& lower, const CView1& diago, const CView1& upper,
                     const CView1& sm, const View1& cp, const View1& dp, const View1& x,
                     std::int32_t n);

// Two right-hand sides of one matrix in one sweep: x_a and x_b get the
// doubles of thomas_solution(lower, diago, upper, sm_a, cp, x_a, x_a, n) and
// of the same for sm_b, each x holding its modified right-hand side until
// the substitution overwrites it. The two chains of divisions overlap, so
// the pair costs about one solve. For the engine's own arrays: a zero pivot
// throws FloatDivisionByZero with both solutions unspecified.
void thomas_solution_two(const CView1& lower, const CView1& diago, const CView1& upper,
                         const CView1& sm_a, const CView1& sm_b, const View1& cp, const View1& x_a,
                         const View1& x_b, std::int32_t n);

// One tridiagonal system for thomas_solution_pair: row i reads
// lower[i]*x[i-1] + diago[i]*x[i] + upper[i]*x[i+1] = sm[i]; cp holds n-1
// entries, x n, and x holds the modified right-hand side until the
// substitution overwrites it.
struct System {
    CView1 lower, diago, upper, sm;
    View1 cp, x;
};

// Two systems with matrices of their own, n rows each, in one sweep: each x
// gets the doubles of thomas_solution(lower, diago, upper, sm, cp, x, x, n)
// of its system. The statements of the second system follow those of the
// first row by row, so the two independent chains of divisions overlap and
// the pair costs little more than one solve. For kernel storage that nobody
// else sees: a zero pivot in either system throws FloatDivisionByZero with
// both solutions unspecified.
void thomas_solution_pair(const System& a, const System& b, std::int32_t n);

}  // namespace movifront::solver
