#include "thomas.hpp"

namespace movifront::solver {

namespace {

// A second right-hand side of the same matrix, solved in the same sweep
// (Two); its modified right-hand side is kept in its solution.
struct Second {
    CView1 sm;
    View1 x;
};

// The elimination and back substitution for n >= 2 rows.
//
// Each statement evaluates its right-hand side completely (reads, then the
// zero test of its divisor) before the element it writes is indexed; a
// division refuses an exact zero before anything of that statement is
// stored. cp[i-1] and dp[i-1] are carried in registers: they are the doubles
// just stored, so reading them back would give the same values. dp may be x
// itself: dp[i] is read back before x[i] is written, and dp[n-1] never is.
// Without Norm the sum of squares is left out and 0.0 returned. With Two the
// second right-hand side b.sm runs beside the first, each of its statements
// right after the first's, with the same pivots: b.x gets the doubles of its
// own solve, and the two chains of divisions overlap.
template <bool Checked, bool Norm, bool Two = false>
double eliminate(const CView1& lower, const CView1& diago, const CView1& upper, const CView1& sm,
                 const View1& cp, const View1& dp, const View1& x, std::int32_t n,
                 const Second* b = nullptr) {
    // First row.
    double cprev = fdiv(at<Checked>(upper, 0), at<Checked>(diago, 0));
    at<Checked>(cp, 0) = cprev;
    double dprev = fdiv(at<Checked>(sm, 0), at<Checked>(diago, 0));
    at<Checked>(dp, 0) = dprev;
    double bprev = 0.0;
    if constexpr (Two) {
        bprev = fdiv(at<Checked>(b->sm, 0), at<Checked>(diago, 0));
        at<Checked>(b->x, 0) = bprev;
    }

    // Forward elimination over the rows between the first and the last. The
    // pivot d is formed once per row and tested before each of its two
    // divisions; the two quotients stay true divisions so that cp and dp
    // carry correctly rounded values.
    for (std::int32_t i = 1; i + 1 < n; ++i) {
        const double l = at<Checked>(lower, i);
        const double d = at<Checked>(diago, i) - l * cprev;
        cprev = fdiv(at<Checked>(upper, i), d);
        at<Checked>(cp, i) = cprev;
        dprev = fdiv(at<Checked>(sm, i) - l * dprev, d);
        at<Checked>(dp, i) = dprev;
        if constexpr (Two) {
            bprev = fdiv(at<Checked>(b->sm, i) - l * bprev, d);
            at<Checked>(b->x, i) = bprev;
        }
    }

    // Last row.
    const std::int32_t last = n - 1;
    const double l = at<Checked>(lower, last);
    double xnext = fdiv(at<Checked>(sm, last) - l * dprev, at<Checked>(diago, last) - l * cprev);
    at<Checked>(x, last) = xnext;
    double bnext = 0.0;
    if constexpr (Two) {
        bnext = fdiv(at<Checked>(b->sm, last) - l * bprev, at<Checked>(diago, last) - l * cprev);
        at<Checked>(b->x, last) = bnext;
    }

    // Back substitution.
    for (std::int32_t i = n - 2; i >= 0; --i) {
        xnext = at<Checked>(dp, i) - at<Checked>(cp, i) * xnext;
        at<Checked>(x, i) = xnext;
        if constexpr (Two) {
            bnext = at<Checked>(b->x, i) - at<Checked>(cp, i) * bnext;
            at<Checked>(b->x, i) = bnext;
        }
    }

    if constexpr (!Norm) return 0.0;

    // The squared norm is summed in increasing index order, a pass of its
    // own: summing during the backward sweep would round differently.
    double nx2 = 0.0;
    for (std::int32_t i = 0; i < n; ++i) {
        const double xi = at<Checked>(x, i);
        nx2 = nx2 + xi * xi;
    }
    return nx2;
}

// The elimination and back substitution of K systems of n >= 2 rows, all
// in range, side by side: each statement of eliminate() for system 0, then
// the same statement for system 1, and so on, each system with its own
// carried cp[i-1] and dp[i-1] and its modified right-hand side kept in x.
template <int K>
void eliminate_side_by_side(const System* s, std::int32_t n) {
    double cprev[K], dprev[K];
    for (int j = 0; j < K; ++j) {
        cprev[j] = fdiv(s[j].upper.unchecked(0), s[j].diago.unchecked(0));
        s[j].cp.unchecked(0) = cprev[j];
        dprev[j] = fdiv(s[j].sm.unchecked(0), s[j].diago.unchecked(0));
        s[j].x.unchecked(0) = dprev[j];
    }
    for (std::int32_t i = 1; i + 1 < n; ++i) {
        for (int j = 0; j < K; ++j) {
            const double l = s[j].lower.unchecked(i);
            const double d = s[j].diago.unchecked(i) - l * cprev[j];
            cprev[j] = fdiv(s[j].upper.unchecked(i), d);
            s[j].cp.unchecked(i) = cprev[j];
            dprev[j] = fdiv(s[j].sm.unchecked(i) - l * dprev[j], d);
            s[j].x.unchecked(i) = dprev[j];
        }
    }
    const std::int32_t last = n - 1;
    double xnext[K];
    for (int j = 0; j < K; ++j) {
        const double l = s[j].lower.unchecked(last);
        xnext[j] = fdiv(s[j].sm.unchecked(last) - l * dprev[j],
                        s[j].diago.unchecked(last) - l * cprev[j]);
        s[j].x.unchecked(last) = xnext[j];
    }
    for (std::int32_t i = n - 2; i >= 0; --i) {
        for (int j = 0; j < K; ++j) {
            xnext[j] = s[j].x.unchecked(i) - s[j].cp.unchecked(i) * xnext[j];
            s[j].x.unchecked(i) = xnext[j];
        }
    }
}

template <bool Norm>
double run(const CView1& lower, const CView1& diago, const CView1& upper, const CView1& sm,
           const View1& cp, const View1& dp, const View1& x, std::int32_t n) {
    if (n <= 0) return 0.0;  // no rows: empty solution, zero norm

    if (n == 1) {
        // A single row is the equation diago[0]*x[0] = sm[0].
        const double x0 = fdiv(sm(0), diago(0));
        x(0) = x0;
        if constexpr (!Norm) return 0.0;
        return 0.0 + x0 * x0;
    }

    // lower[1..n-1], diago[0..n-1], upper[0..n-2], sm[0..n-1] are read; cp,
    // dp and x are written up to n-1, n-1 and n entries. When all of them are
    // long enough no access can fail and the tests are left out; otherwise
    // the checked loop runs, so a short input fails at the same access.
    const bool in_range = lower.covers(1, n) && diago.covers(0, n) && upper.covers(0, n - 1) &&
                          sm.covers(0, n) && cp.covers(0, n - 1) && dp.covers(0, n - 1) &&
                          x.covers(0, n);
    if (in_range) return eliminate<false, Norm>(lower, diago, upper, sm, cp, dp, x, n);
    return eliminate<true, Norm>(lower, diago, upper, sm, cp, dp, x, n);
}

}  // namespace

double thomas(const CView1& lower, const CView1& diago, const CView1& upper, const CView1& sm,
              const View1& cp, const View1& dp, const View1& x, std::int32_t n) {
    return run<true>(lower, diago, upper, sm, cp, dp, x, n);
}

void thomas_solution(const CView1& lower, const CView1& diago, const CView1& upper,
                     const CView1& sm, const View1& cp, const View1& dp, const View1& x,
                     std::int32_t n) {
    run<false>(lower, diago, upper, sm, cp, dp, x, n);
}

void thomas_solution_two(const CView1& lower, const CView1& diago, const CView1& upper,
                         const CView1& sm_a, const CView1& sm_b, const View1& cp, const View1& x_a,
                         const View1& x_b, std::int32_t n) {
    const bool in_range = n >= 2 && lower.covers(1, n) && diago.covers(0, n) && upper.covers(0, n - 1) &&
                          sm_a.covers(0, n) && sm_b.covers(0, n) && cp.covers(0, n - 1) &&
                          x_a.covers(0, n) && x_b.covers(0, n);
    if (!in_range) {
        // Short or tiny systems: one after the other.
        thomas_solution(lower, diago, upper, sm_a, cp, x_a, x_a, n);
        thomas_solution(lower, diago, upper, sm_b, cp, x_b, x_b, n);
        return;
    }
    const Second b{sm_b, x_b};
    eliminate<false, false, true>(lower, diago, upper, sm_a, cp, x_a, x_a, n, &b);
}

void thomas_solution_pair(const System& a, const System& b, std::int32_t n) {
    const auto fits = [n](const System& s) {
        return s.lower.covers(1, n) && s.diago.covers(0, n) && s.upper.covers(0, n - 1) &&
               s.sm.covers(0, n) && s.cp.covers(0, n - 1) && s.x.covers(0, n);
    };
    if (n < 2 || !fits(a) || !fits(b)) {
        // Short or tiny systems: one after the other.
        thomas_solution(a.lower, a.diago, a.upper, a.sm, a.cp, a.x, a.x, n);
        thomas_solution(b.lower, b.diago, b.upper, b.sm, b.cp, b.x, b.x, n);
        return;
    }
    const System both[2] = {a, b};
    eliminate_side_by_side<2>(both, n);
}

}  // namespace movifront::solver
