// Derivatives of the main species' step with respect to Cm, Dj, dXdt, u[1],
// R0, Xs0 and (for the right-hand side) ujm[i].
//
// The step's coefficients are built from a handful of quantities (the two
// boundary velocities, the end-of-step radii, the shell width h and the
// per-call constant t10), so each input is described by the derivatives of
// those quantities (its Chain) and every entry of the tridiagonal pattern is
// differentiated term by term from them. Terms whose derivative is
// identically zero for an input are left out rather than added as zeros, so
// no signed zero is changed by a "+ 0.0".
#include <cmath>
#include <initializer_list>

#include <array>
#include <cstddef>
#include <type_traits>

#include "../common/flat.hpp"
#include "functionF.hpp"
#include "../common/grid.hpp"

namespace movifront::mainsystem {

namespace {

// Derivatives, with respect to one input, of the quantities the rows are
// built from.
struct Chain {
    double dV, dW, dR, dXs, dh, dt10;
};

// Per-call values of the step.
struct Step {
    double Vk, Wk, Xs, R, h, Dj, VmW, hh;
};

// Per-row values shared by every key.
struct Row {
    double h12, h23, xi23, xi12;
    double cp, cm;    // (-0.5*dt)/h23 and (0.5*dt)/h12
    double Ap, Am;    // brackets of the two faces
    double r23, r12;  // radii of the two faces
    double G, GG, d;  // cell sum, G + G, xi12 - xi23
    double w2, s2;    // (2 - xi12) - xi23 and xi23 + xi12: the factors of Xs and R in G
};

// The four entries of one key in one row; `s` is the right-hand side entry
// before its factor 0.5*ujm[i].
struct Entries {
    double up, lo, di, s;
};

// Derivative of the bracket of face f: ((dt10*f + f^2*(dh*(V - W) + h*(dV - dW))) - dDj) - dV*Xs - V*dXs.
template <bool HV, bool HW, bool HXs, bool HDj>
inline double dbracket(double f, const Chain& c, const Step& s) {
    double dvw;
    if constexpr (HV && HW) {
        dvw = c.dV - c.dW;
    } else if constexpr (HV) {
        dvw = c.dV;
    } else {
        dvw = -c.dW;
    }
    const double inner = c.dh * s.VmW + s.h * dvw;
    double dA = c.dt10 * f + (f * f) * inner;
    if constexpr (HDj) dA = dA - 1.0;
    if constexpr (HV) dA = dA - c.dV * s.Xs;
    if constexpr (HXs) dA = dA - s.Vk * c.dXs;
    return dA;
}

// HV, HW, HR, HXs, HDj: whether the input moves Vk, Wk, R, Xs, Dj.
template <bool HV, bool HW, bool HR, bool HXs, bool HDj>
inline Entries entries(const Chain& c, const Row& r, const Step& s) {
    Entries e;

    // upper = c+ * ((h*h23)*A+ - 2*Dj*r(xi23))
    {
        const double dAp = dbracket<HV, HW, HXs, HDj>(r.xi23, c, s);
        const double dr = HXs ? c.dh * r.xi23 + c.dXs : c.dh * r.xi23;
        double t = (c.dh * r.h23) * r.Ap + (s.h * r.h23) * dAp;
        t = t - (2.0 * dr) * s.Dj;
        if constexpr (HDj) t = t - 2.0 * r.r23;
        e.up = r.cp * t;
    }
    // lower = c- * ((h*h12)*A- + 2*Dj*r(xi12))
    {
        const double dAm = dbracket<HV, HW, HXs, HDj>(r.xi12, c, s);
        const double dr = HXs ? c.dh * r.xi12 + c.dXs : c.dh * r.xi12;
        double t = (c.dh * r.h12) * r.Am + (s.h * r.h12) * dAm;
        t = t + (2.0 * dr) * s.Dj;
        if constexpr (HDj) t = t + 2.0 * r.r12;
        e.lo = r.cm * t;
    }
    // The cell term (G*(h*h))*(xi12 - xi23), shared by diagonal and sm.
    double dG;
    if constexpr (HXs && HR) {
        dG = c.dXs * r.w2 + c.dR * r.s2;
    } else if constexpr (HXs) {
        dG = c.dXs * r.w2;
    } else {
        dG = c.dR * r.s2;
    }
    const double P = (dG * s.hh) * r.d;
    const double Q = (c.dh * (s.h * r.GG)) * r.d;
    e.di = ((0.5 * P + 0.5 * Q) - e.up) - e.lo;
    e.s = P + Q;
    return e;
}

// The u[1] input moves Vk and Xs only.
inline Entries entries_u1(const Chain& c, const Row& r, const Step& s) {
    return entries<true, false, false, true, false>(c, r, s);
}

// Below this many rows the memory test of the flat loop costs more than it
// saves.
constexpr std::int32_t kFlatRows = 64;

struct Keys {
    Chain c[kInputs];
};

// Interior row i.
template <Access M, bool All>
inline void interior_row(const JacobianFArgs& a, JacobianFResult& res, const View1& xiplus,
                         const View1& ximoins, std::int32_t i, const Step& s, double t10,
                         const Keys& k) {
    {
        Row r;
        const double xm = at<M>(a.xi, i - 1);
        const double x0 = at<M>(a.xi, i);
        const double xp = at<M>(a.xi, i + 1);
        r.h12 = x0 - xm;
        r.h23 = xp - x0;
        r.xi23 = at<M>(xiplus, i);
        r.xi12 = at<M>(ximoins, i);

        r.cp = div<M>(-0.5 * a.dt, r.h23);
        r.Ap = grid::bracket(r.xi23, t10, s.h, s.Vk, s.Wk, s.Dj, s.Xs);
        r.r23 = grid::radius(r.xi23, s.h, s.Xs);
        // h12 is the previous row's h23 (or xi[1] - xi[0]): already known nonzero.
        r.cm = div<M>(0.5 * a.dt, r.h12);
        r.Am = grid::bracket(r.xi12, t10, s.h, s.Vk, s.Wk, s.Dj, s.Xs);
        r.r12 = grid::radius(r.xi12, s.h, s.Xs);
        r.G = grid::cell_sum(r.xi12, r.xi23, s.Xs, s.R);
        r.GG = r.G + r.G;
        r.d = r.xi12 - r.xi23;
        r.w2 = (2.0 - r.xi12) - r.xi23;
        r.s2 = r.xi23 + r.xi12;

        if constexpr (!All) {
            // The u[1] family alone, the same statements as below.
            const Entries e = entries_u1(k.c[ku], r, s);
            at<M>(res.upper[ku].v, i) = e.up;
            at<M>(res.lower[ku].v, i) = e.lo;
            at<M>(res.diago[ku].v, i) = e.di;
            at<M>(res.sm[sm_family(ku)].v, i) = (0.5 * at<M>(a.ujm, i)) * e.s;
            return;
        }
        // Which of Vk, Wk, R, Xs and Dj each input moves, in family order.
        const Entries e[kInputs] = {
            entries<true, false, false, true, false>(k.c[kCm], r, s),
            entries<true, false, false, true, true>(k.c[kDj], r, s),
            entries<false, true, true, false, false>(k.c[kdX], r, s),
            entries_u1(k.c[ku], r, s),
            entries<true, true, true, true, false>(k.c[kR], r, s),
            entries<true, false, false, true, false>(k.c[kXs], r, s),
        };
        static_assert(kCm == 0 && kDj == 1 && kdX == 2 && ku == 3 && kR == 4 && kXs == 5);
        for (int j = 0; j < kInputs; ++j) at<M>(res.upper[j].v, i) = e[j].up;
        for (int j = 0; j < kInputs; ++j) at<M>(res.lower[j].v, i) = e[j].lo;
        for (int j = 0; j < kInputs; ++j) at<M>(res.diago[j].v, i) = e[j].di;

        // sm in family order (the stores keep it: arrays may share memory).
        const double hu = 0.5 * at<M>(a.ujm, i);
        at<M>(res.sm[sm_family(kCm)].v, i) = hu * e[kCm].s;
        at<M>(res.sm[sm_family(kDj)].v, i) = hu * e[kDj].s;
        at<M>(res.sm[sm_family(kdX)].v, i) = hu * e[kdX].s;
        at<M>(res.sm[kSmUjm].v, i) = 0.5 * grid::cell_vol(r.G, s.h, r.xi12, r.xi23);
        at<M>(res.sm[sm_family(ku)].v, i) = hu * e[ku].s;
        at<M>(res.sm[sm_family(kR)].v, i) = hu * e[kR].s;
        at<M>(res.sm[sm_family(kXs)].v, i) = hu * e[kXs].s;
    }
}

// Interior rows 1 .. n-2, in increasing order.
template <Access M, bool All>
void interior_rows(const JacobianFArgs& a, JacobianFResult& res, const View1& xiplus,
                   const View1& ximoins, std::int32_t n, const Step& s, double t10,
                   const Keys& k) {
    for_interior_rows<M>(n, [&](std::int32_t i) { interior_row<M, All>(a, res, xiplus, ximoins, i, s, t10, k); });
}

// The arrays the call fills: all 25, or the four of the u[1] family.
template <bool All, class F>
void for_each_result(JacobianFResult& res, F&& f) {
    if constexpr (All) {
        for (auto& z : res.upper) f(z);
        for (auto& z : res.lower) f(z);
        for (auto& z : res.diago) f(z);
        for (auto& z : res.sm) f(z);
    } else {
        f(res.upper[ku]);
        f(res.lower[ku]);
        f(res.diago[ku]);
        f(res.sm[sm_family(ku)]);
    }
}

// The first spans of an array, as a range.
struct Spans {
    const flat::Span *first, *last;
    const flat::Span* begin() const { return first; }
    const flat::Span* end() const { return last; }
};

template <bool All>
JacobianFResult jacobian(Host& host, const JacobianFArgs& a) {
    const std::int32_t n = host.shape(JacobianFArgs::xi_arg, 0);

    JacobianFResult res;
    for_each_result<All>(res, [&](Array1& z) { z = host.zeros(n); });

    const double Cm = host.read(JacobianFArgs::gamma, Key::Cm);
    const double Dj = host.read(JacobianFArgs::gamma, Key::Dj);
    const double dXdt = host.read(JacobianFArgs::gamma, Key::dXdt);
    const double Czirc = host.read(JacobianFArgs::constants, Key::Czirc);
    const double kpl = host.read(JacobianFArgs::constants, Key::kpl);

    const Array1 xiplus = host.scratch(n);
    const Array1 ximoins = host.scratch(n);
    grid::fill_faces(a.xi, xiplus.v, ximoins.v, n);

    // Inner boundary velocity and its derivatives; divisions left to right.
    const double du = a.u(1) - Cm;
    const double D0 = a.xi(1) - a.xi(0);
    const double L0 = a.R0 - a.Xs0;
    const double dC = Cm - Czirc;
    const double dt = a.dt;
    const double Vk = fdiv(fdiv(fdiv((-Dj) * du, D0), L0), dC);
    double& V1Cm = res.DFV[0];  // in the order of kDFVInputs
    double& V1Dj = res.DFV[1];
    double& V5u = res.DFV[2];
    double& V6R = res.DFV[3];
    double& V6Xs = res.DFV[4];
    {
        const double first = fdiv(fdiv(fdiv(du * Dj, D0), L0), dC * dC);
        V1Cm = first + fdiv(fdiv(fdiv(Dj, D0), L0), dC);
    }
    V1Dj = fdiv(fdiv(fdiv(-du, D0), L0), dC);
    V5u = fdiv(fdiv(fdiv(-Dj, D0), L0), dC);
    V6R = fdiv(fdiv(fdiv(du * Dj, D0), L0 * L0), dC);
    V6Xs = fdiv(fdiv(fdiv(du * (-Dj), D0), L0 * L0), dC);

    // Outer boundary velocity Wk = -dXdt/(3*R0^2) and its derivatives.
    const double Wk = fdiv(fdiv(-dXdt, 3.0), a.R0 * a.R0);
    double& W1dX = res.DFW[0];  // in the order of kDFWInputs
    double& W6R = res.DFW[1];
    W1dX = fdiv(-0.3333333333333333, a.R0 * a.R0);
    W6R = fdiv(fdiv(dXdt + dXdt, 3.0), std::pow(a.R0, 3.0));

    // End-of-step geometry and its derivatives.
    const double R = a.R0 + dt * Wk;
    const double Xs = a.Xs0 + dt * Vk;
    const double D6RR = 1.0 + dt * W6R;
    const double D6RXs = dt * V6R;
    const double D6XsXs = 1.0 + dt * V6Xs;
    const double h = R - Xs;
    const double D1Cmh = (-dt) * V1Cm;
    const double D1Djh = (-dt) * V1Dj;
    const double D1dXh = dt * W1dX;
    const double D5uh = (-dt) * V5u;
    const double D6Rh = D6RR - D6RXs;
    const double D6Xsh = -D6XsXs;

    // Row 0 holds u[0] = Cm.
    if constexpr (All) res.sm[sm_family(kCm)].v(0) = 1.0;

    // t10 = (2*Vk - Wk)*Xs - Vk*R and its derivatives.
    const double t10 = grid::t10(Vk, Wk, Xs, R);
    const double VVW = (Vk + Vk) - Wk;
    const double D1Cmt10 = ((2.0 * V1Cm) * Xs + (dt * VVW) * V1Cm) - V1Cm * R;
    const double D1Djt10 = ((2.0 * V1Dj) * Xs + (dt * VVW) * V1Dj) - V1Dj * R;
    const double D1dXt10 = (-W1dX) * Xs - (dt * Vk) * W1dX;
    const double D5ut10 = ((2.0 * V5u) * Xs + (dt * VVW) * V5u) - V5u * R;
    const double D6Rt10 = ((((2.0 * V6R) - W6R) * Xs + VVW * D6RXs) - V6R * R) - Vk * D6RR;
    const double D6Xst10 = ((2.0 * V6Xs) * Xs + VVW * D6XsXs) - V6Xs * R;

    Keys k;
    k.c[kCm] = {V1Cm, 0.0, 0.0, dt * V1Cm, D1Cmh, D1Cmt10};
    k.c[kDj] = {V1Dj, 0.0, 0.0, dt * V1Dj, D1Djh, D1Djt10};
    k.c[kdX] = {0.0, W1dX, dt * W1dX, 0.0, D1dXh, D1dXt10};
    k.c[ku] = {V5u, 0.0, 0.0, dt * V5u, D5uh, D5ut10};
    k.c[kR] = {V6R, W6R, D6RR, D6RXs, D6Rh, D6Rt10};
    k.c[kXs] = {V6Xs, 0.0, 0.0, D6XsXs, D6Xsh, D6Xst10};
    const Step s{Vk, Wk, Xs, R, h, Dj, Vk - Wk, h * h};

    // The rows touch xi[0 .. n-1], the faces and the 25 arrays at 1 .. n-2 and
    // ujm[1 .. n-2]. When all of these are in range no check can fail, so the
    // unchecked loop gives the same doubles and the same errors.
    // Indices past the ends are formed in the width of the views, so that the
    // most negative counts meet the range check like any other.
    const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(n) - 1;
    bool in_range = a.xi.covers(0, n) && a.ujm.covers(1, last) && xiplus.v.covers(0, n) &&
                    ximoins.v.covers(0, n);
    for_each_result<All>(res, [&](const Array1& z) { in_range = in_range && z.v.covers(0, n); });
    bool flat_rows = in_range && n >= kFlatRows;
    if (flat_rows) {
        std::array<flat::Span, 25> writes;
        std::size_t w = 0;
        for_each_result<All>(res, [&](const Array1& z) { writes[w++] = flat::span(z.v); });
        flat_rows = flat::contiguous({flat::span(a.xi), flat::span(a.ujm), flat::span(xiplus.v),
                                      flat::span(ximoins.v)},
                                     Spans{writes.data(), writes.data() + w}) &&
                    flat::nonzero_spacing(a.xi, n);
    }
    if (flat_rows) {
        interior_rows<Access::Flat, All>(a, res, xiplus.v, ximoins.v, n, s, t10, k);
    } else if (in_range) {
        interior_rows<Access::Unchecked, All>(a, res, xiplus.v, ximoins.v, n, s, t10, k);
    } else {
        interior_rows<Access::Checked, All>(a, res, xiplus.v, ximoins.v, n, s, t10, k);
    }

    // Last row: diagonal[n-1] = ((Delta*h)*Wk)*(1 - kpl) + Dj, lower[n-1] = -Dj.
    const double Delta = a.xi(-1) - a.xi(-2);
    const double okpl = 1.0 - kpl;
    const double diago5u = ((((-dt) * V5u) * Delta) * Wk) * okpl;
    if constexpr (!All) {
        res.diago[ku].v(last) = diago5u;
        return res;
    }
    res.diago[kCm].v(last) = ((((-dt) * V1Cm) * Delta) * Wk) * okpl;
    res.diago[kDj].v(last) = 1.0 - (((dt * V1Dj) * Delta) * Wk) * okpl;
    res.diago[kdX].v(last) = (((Delta * dt) * W1dX) * Wk) * okpl + ((Delta * h) * W1dX) * okpl;
    res.diago[ku].v(last) = diago5u;
    res.diago[kR].v(last) = ((D6Rh * Delta) * Wk) * okpl + ((Delta * h) * W6R) * okpl;
    res.diago[kXs].v(last) = (((-Delta) * D6XsXs) * Wk) * okpl;
    res.lower[kDj].v(last) = -1.0;

    return res;
}

}  // namespace

JacobianFResult jacobianF(Host& host, const JacobianFArgs& a) { return jacobian<true>(host, a); }

JacobianFResult jacobianF_u1(Host& host, const JacobianFArgs& a) { return jacobian<false>(host, a); }

}  // namespace movifront::mainsystem
