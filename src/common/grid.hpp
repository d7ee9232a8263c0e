// Grid quantities shared by the main-species and the trace-species kernels.
//
// The point of grid coordinate f lies at radius Xs + f*h, h = R - Xs, and moves
// with velocity V + f*(W - V). Every kernel that needs a face, a radius, the
// bracket of a face or the cell term takes it from here, so the doubles agree
// between kernels wherever their formulas agree. The groupings below are the
// order of evaluation; -ffp-contract=off keeps them from being fused.
#pragma once

#include <cstdint>

#include "../common/views.hpp"

namespace movifront::grid {

// Cell faces: xiplus[i] = 0.5*xi[i] + 0.5*xi[i+1] (0 <= i <= n-2) and
// ximoins[i] = 0.5*xi[i] + 0.5*xi[i-1] (1 <= i <= n-1), each formed as the
// node's own half first and the neighbour's half added second. The other two
// entries keep 0.5*xi[i]. Reads xi[0 .. n-1] with the range check.
//
// When xi and both face arrays hold n entries nothing can fail, and one pass
// forms each face from the same two halves; otherwise the two checked passes
// run (halves first, neighbours second) so a short xi fails where it would.
inline void fill_faces(const CView1& xi, const View1& xiplus, const View1& ximoins, std::int32_t n) {
    if (n > 0 && xi.covers(0, n) && xiplus.covers(0, n) && ximoins.covers(0, n)) {
        double half = 0.5 * xi.unchecked(0);
        ximoins.unchecked(0) = half;
        for (std::int32_t i = 0; i + 1 < n; ++i) {
            const double next = 0.5 * xi.unchecked(i + 1);
            xiplus.unchecked(i) = half + next;
            ximoins.unchecked(i + 1) = next + half;
            half = next;
        }
        xiplus.unchecked(n - 1) = half;
        return;
    }
    for (std::int32_t i = 0; i < n; ++i) {
        const double half = 0.5 * xi(i);
        xiplus(i) = half;
        ximoins(i) = half;
    }
    for (std::int32_t i = 0; i + 1 < n; ++i) {
        xiplus(i) = xiplus(i) + 0.5 * xi(i + 1);
        ximoins(i + 1) = ximoins(i + 1) + 0.5 * xi(i);
    }
}

// The trace kernels also give the two outer faces a value: the last right
// face half a spacing beyond the last node, the first left face -0.5*xi[1].
// With fewer than two nodes this is where the range check fails.
// The last index is formed in the width of the views, so that the most
// negative count is refused by the range check like every other.
inline void extrapolate_end_faces(const CView1& xi, const View1& xiplus, const View1& ximoins,
                                  std::int32_t n) {
    const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(n) - 1;
    xiplus(last) = xi(last) + 0.5 * (xi(last) - xi(last - 1));
    ximoins(0) = -0.5 * xi(1);
}

// ((V + V) - W)*Xs - V*R, for which f*t10 + f*f*h*(V - W) - V*Xs = -r(f)*w(f).
inline double t10(double V, double W, double Xs, double R) {
    return ((V + V) - W) * Xs - V * R;
}

// The part of a face's bracket that does not depend on D:
// f*t10 + ((f*f)*h)*(V - W).
inline double face_term(double f, double t10v, double h, double V, double W) {
    return f * t10v + ((f * f) * h) * (V - W);
}

// The bracket from that part, D and V*Xs: (term - D) - VXs. D may also be
// a vector of several species' values, each lane computed as a double.
template <class T>
inline T bracket_of(double term, T D, double VXs) {
    return (term - D) - VXs;
}

// The bracket of a face f: ((f*t10 + ((f*f)*h)*(V - W)) - D) - V*Xs,
// which is -w(f)*r(f) - D: bracket_of(face_term(f, ...), D, V*Xs), the same
// operations in the same order. It is spelled out here so that the kernels
// that use it in one piece compile as they did: a NaN result's sign
// follows the operand order the compiler happens to pick.
inline double bracket(double f, double t10v, double h, double V, double W, double D, double Xs) {
    return ((f * t10v + ((f * f) * h) * (V - W)) - D) - V * Xs;
}

// Radius of grid coordinate f: f*h + Xs.
inline double radius(double f, double h, double Xs) { return f * h + Xs; }

// G = ((2 - xi12) - xi23)*Xs + R*(xi12 + xi23), twice the radius of the cell
// centre.
inline double cell_sum(double xi12, double xi23, double Xs, double R) {
    return ((2.0 - xi12) - xi23) * Xs + R * (xi12 + xi23);
}

// The cell term (G*(h*h))*(xi12 - xi23), minus twice the cell's volume factor.
inline double cell_vol(double G, double h, double xi12, double xi23) {
    return (G * (h * h)) * (xi12 - xi23);
}

}  // namespace movifront::grid
