// The trace step together with its forward sensitivity to one parameter p.
//
// For every species the step system A*u = sm is assembled as in functionFTr
// (with upper and lower evaluated in their own order), and with it, entry by
// entry, its derivative A' and sm' along p. The derivative of the solution
// then solves A*w = sm' - A'*u with the same matrix. Both solves go through
// the host's solver; every observable call is made in the step's order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "../common/grid.hpp"
#include "local.hpp"
#include "trace.hpp"

namespace movifront::trace {

namespace {

// Values shared by every species and row.
struct Step {
    double Vj, Wj, DVj, DWj, Xs, DXs, R, DR, dts, h, Dh;
};

// Per-species coefficients.
struct Coef {
    double ktr, Difk, Dktr, DDifk;
};

// The ten work arrays, reused by every species.
struct Work {
    View1 upper, lower, diagonal, sm, Dupper, Dlower, Ddiagonal, Dsm, Aprime_u, sm2;
};

// Interior rows 1 .. n-2 of species k, the step system and its derivative.
// Within a row the checks come in the order h23 test, h12 test, ujm read,
// vjm read.
template <bool Checked>
void interior_rows(const Step& s, const DerivativeFTrArgs& a, const View1& xiplus,
                   const View1& ximoins, std::int32_t k, const Coef& c, double t10, double Dt10,
                   const Work& w, std::int32_t n) {
    const CView1& xi = a.xi;
    const double Vj = s.Vj, Wj = s.Wj, DVj = s.DVj, DWj = s.DWj;
    const double Xs = s.Xs, DXs = s.DXs, R = s.R, DR = s.DR, dts = s.dts, h = s.h, Dh = s.Dh;
    const double Difk = c.Difk, DDifk = c.DDifk;
    for (std::int32_t i = 1; i + 1 < n; ++i) {
        const double h12 = at<Checked>(xi, i) - at<Checked>(xi, i - 1);
        const double h23 = at<Checked>(xi, i + 1) - at<Checked>(xi, i);
        const double xi23 = at<Checked>(xiplus, i);
        const double xi12 = at<Checked>(ximoins, i);
        const double xi23sq = xi23 * xi23;
        const double xi12sq = xi12 * xi12;

        if (h23 == 0.0) throw FloatDivisionByZero{};
        const double Bp = grid::bracket(xi23, t10, h, Vj, Wj, Difk, Xs);
        const double rp2 = 2.0 * grid::radius(xi23, h, Xs);
        const double Lp = Difk * rp2;
        const double cp = (-0.5 * dts) / h23;
        const double up = ((h * h23) * Bp - Lp) * cp;
        at<Checked>(w.upper, i) = up;

        const double DBp = ((((Dt10 * xi23 + (xi23sq * Dh) * (Vj - Wj)) + (h * xi23sq) * (DVj - DWj))
                             - DDifk) - DVj * Xs) - Vj * DXs;
        const double Dup = (((DBp * (h * h23) + (h23 * Dh) * Bp) - (2.0 * (Dh * xi23 + DXs)) * Difk)
                            - rp2 * DDifk) * cp;
        at<Checked>(w.Dupper, i) = Dup;

        if (h12 == 0.0) throw FloatDivisionByZero{};
        const double Bm = grid::bracket(xi12, t10, h, Vj, Wj, Difk, Xs);
        const double rm2 = 2.0 * grid::radius(xi12, h, Xs);
        const double Lm = Difk * rm2;
        const double lo = ((Lm + (h * h12) * Bm) * ((1.0 / h12) * dts)) * 0.5;
        at<Checked>(w.lower, i) = lo;

        const double DBm = (((((Vj - Wj) * (xi12sq * Dh) + Dt10 * xi12) + (h * xi12sq) * (DVj - DWj))
                             - DDifk) - DVj * Xs) - Vj * DXs;
        const double Dlo = (((DBm * (h * h12) + Bm * (Dh * h12)) + (2.0 * (Dh * xi12 + DXs)) * Difk)
                            + rm2 * DDifk) * ((0.5 / h12) * dts);
        at<Checked>(w.Dlower, i) = Dlo;

        const double rsum = grid::cell_sum(xi12, xi23, Xs, R);
        const double dxi = xi12 - xi23;
        const double hh = h * h;
        const double vol = grid::cell_vol(rsum, h, xi12, xi23);
        at<Checked>(w.diagonal, i) = (0.5 * vol - up) - lo;

        const double Drsum = ((2.0 - xi12) - xi23) * DXs + (xi23 + xi12) * DR;
        at<Checked>(w.Ddiagonal, i) =
            ((((rsum * h) * Dh) * dxi + ((0.5 * Drsum) * hh) * dxi) - Dup) - Dlo;

        const double u0 = at<Checked>(a.ujm, i, k);
        at<Checked>(w.sm, i) = vol * (0.5 * u0);
        const double v0 = at<Checked>(a.vjm, i, k);
        at<Checked>(w.Dsm, i) = (((rsum * u0) * h) * Dh) * dxi
                                + ((((0.5 * v0) * rsum) * hh) * dxi + ((Drsum * (0.5 * u0)) * hh) * dxi);
    }
}

// Both systems of species k. The interior rows read xi[0 .. n-1], the faces
// at 1 .. n-2 and ujm and vjm at [1 .. n-2, k] and write eight work arrays
// at 1 .. n-2; when all of these are in range the rows run without tests.
void assemble(const Step& s, const DerivativeFTrArgs& a, const View1& xiplus, const View1& ximoins,
              std::int32_t k, const Coef& c, const Work& w, std::int32_t n) {
    const CView1& xi = a.xi;
    const double Vj = s.Vj, Wj = s.Wj, DVj = s.DVj, DWj = s.DWj;
    const double Xs = s.Xs, DXs = s.DXs, R = s.R, DR = s.DR, h = s.h, Dh = s.Dh;
    const double t10 = Xs * ((Vj + Vj) - Wj) - Vj * R;
    const double Dt10 = ((((DVj + DVj) - DWj) * Xs + ((Vj + Vj) - Wj) * DXs) - DVj * R) - Vj * DR;

    bool in_range = xi.covers(0, n) && xiplus.covers(1, n - 1) && ximoins.covers(1, n - 1) &&
                    a.ujm.n0 >= n - 1 && k < a.ujm.n1 && a.vjm.n0 >= n - 1 && k < a.vjm.n1;
    for (const View1* v : {&w.upper, &w.lower, &w.diagonal, &w.sm, &w.Dupper, &w.Dlower,
                           &w.Ddiagonal, &w.Dsm}) {
        in_range = in_range && v->covers(1, n - 1);
    }
    if (in_range) {
        interior_rows<false>(s, a, xiplus, ximoins, k, c, t10, Dt10, w, n);
    } else {
        interior_rows<true>(s, a, xiplus, ximoins, k, c, t10, Dt10, w, n);
    }

    // Front row and its derivative; Dktr enters even where kt = 1 makes
    // the row a zero-gradient condition.
    const double Difk = c.Difk, DDifk = c.DDifk;
    const double dx0 = xi(1) - xi(0);
    const double one_kt = 1.0 - c.ktr;
    w.diagonal(0) = Difk - ((dx0 * h) * Vj) * one_kt;
    w.Ddiagonal(0) = c.Dktr * ((h * dx0) * Vj)
                     + ((DDifk - ((dx0 * Dh) * Vj) * one_kt) - one_kt * (DVj * (h * dx0)));
    w.upper(0) = -Difk;
    w.Dupper(0) = -DDifk;

    // Outer boundary row and its derivative.
    const double dxN = xi(n - 1) - xi(n - 2);
    w.diagonal(n - 1) = (dxN * h) * Wj + Difk;
    w.Ddiagonal(n - 1) = (dxN * h) * DWj + ((Dh * dxN) * Wj + DDifk);
    w.lower(n - 1) = -Difk;
    w.Dlower(n - 1) = -DDifk;
}

// A'*u, then sm2 = Dsm - A'*u; times(coef, j) is coef*u[j] as the solution's
// items multiply.
template <bool Checked, class Times>
void derivative_rhs(const Work& w, std::int32_t n, Times&& times) {
    for (std::int32_t i = 0; i < n; ++i) {
        at<Checked>(w.Aprime_u, i) = times(at<Checked>(w.Ddiagonal, i), i);
    }
    for (std::int32_t i = 0; i + 1 < n; ++i) {
        const double up = times(at<Checked>(w.Dupper, i), i + 1);
        at<Checked>(w.Aprime_u, i) = at<Checked>(w.Aprime_u, i) + up;
        const double lo = times(at<Checked>(w.Dlower, i + 1), i);
        at<Checked>(w.Aprime_u, i + 1) = at<Checked>(w.Aprime_u, i + 1) + lo;
    }
    for (std::int32_t i = 0; i < n; ++i) {
        at<Checked>(w.sm2, i) = at<Checked>(w.Dsm, i) - at<Checked>(w.Aprime_u, i);
    }
}

}  // namespace

std::pair<Array2, Array2> derivativeFTr(TraceHost& host, const DerivativeFTrArgs& a) {
    const CView1& xi = a.xi;
    const double alphaj = a.alphaj;

    const double xh2o = host.read(DerivativeFTrArgs::constants, Key::XH2O);
    const std::int32_t n = host.shape(DerivativeFTrArgs::xi_arg, 0);
    const std::int32_t ntr = host.shape(DerivativeFTrArgs::ujm_arg, 1);

    Array2 uTrjk = host.zeros2(n, ntr);
    Array2 wTrjk = host.zeros2(n, ntr);
    // The host divides by constants["Dscale"] and, for DTraceDiff, multiplies
    // by alphaj, so DDifTr already is the derivative along p.
    const Array1 DifTr = host.property(Property::TraceDiff, a.Thj, xh2o, alphaj);
    const Array1 DDifTr = host.property(Property::DTraceDiff, a.Thj, xh2o, alphaj);
    const Array1 kt = host.property(Property::Kdd, a.Thj, xh2o, alphaj);
    const Array1 DKdd = host.property(Property::DKdd, a.Thj, xh2o, alphaj);
    // From here on no Python code runs unless the kernel calls it, so when
    // np, np.zeros and thomas_vecteurs are the originals now, they are the
    // originals at every later use.
    const bool own = host.own_solver();

    // Dkt[k] = DKdd[k]*alphaj, kept here rather than in the property module's
    // array: a module that hands out the same array twice must not see it
    // scaled. Grown entry by entry so that a short DKdd result fails at the
    // same species index, and nothing is allocated beyond what it holds.
    std::vector<double> Dkt;
    Dkt.reserve(static_cast<std::size_t>(std::max<std::ptrdiff_t>(
        0, std::min<std::ptrdiff_t>(ntr, DKdd.v.n))));
    for (std::int32_t k = 0; k < ntr; ++k) Dkt.push_back(DKdd.v(k) * alphaj);

    // Faces; with fewer than two nodes the end faces fail the range check.
    const Array1 xiplus = host.scratch(n);
    const Array1 ximoins = host.scratch(n);
    grid::fill_faces(xi, xiplus.v, ximoins.v, n);
    grid::extrapolate_end_faces(xi, xiplus.v, ximoins.v, n);

    const Step s{a.Vj, a.Wj, a.DVj, a.DWj, a.Xs, a.DXs, a.R, a.DR, a.dts, a.R - a.Xs, a.DR - a.DXs};
    const auto coef = [&](std::int32_t k) {
        Coef c;
        c.ktr = kt.v(k);
        c.Difk = DifTr.v(k);
        c.Dktr = Dkt[static_cast<std::size_t>(k)];
        c.DDifk = DDifTr.v(k);
        return c;
    };

    // The work arrays and both solutions: in own storage lower[0],
    // upper[n-1], sm[0], sm[n-1], Dlower[0], Dupper[n-1], Dsm[0] and Dsm[n-1]
    // are never written and stay zero, and every other entry is rewritten
    // for each species before it is read, as in the arrays np.zeros would
    // give. Through Python the arrays handed to thomas_vecteurs are np.zeros
    // arrays; the derivative rows and A'*u are seen by nobody else.
    Workspace ws(host, own, 12 * static_cast<std::size_t>(n) + static_cast<std::size_t>(n - 1));
    const Array1 upper = ws.array(n, true);
    const Array1 lower = ws.array(n, true);
    const Array1 diagonal = ws.array(n, true);
    const Array1 sm = ws.array(n, true);
    const Array1 Dupper = ws.array(n, false);
    const Array1 Dlower = ws.array(n, false);
    const Array1 Ddiagonal = ws.array(n, false);
    const Array1 Dsm = ws.array(n, false);
    const Array1 Aprime_u = ws.array(n, false);
    const Array1 sm2 = ws.array(n, true);
    const Array1 u_own = ws.own() ? ws.array(n, true) : Array1{};
    const Array1 w_own = ws.own() ? ws.array(n, true) : Array1{};
    const Work w{upper.v, lower.v,     diagonal.v, sm.v,       Dupper.v,
                 Dlower.v, Ddiagonal.v, Dsm.v,      Aprime_u.v, sm2.v};

    for (std::int32_t k = 0; k < ntr; ++k) {
        assemble(s, a, xiplus.v, ximoins.v, k, coef(k), w, n);

        const Solved u = ws.solve(lower, diagonal, upper, sm, u_own);
        u.visit([&](const auto& ru) {
            // Own storage is in range throughout; the host's arrays are checked.
            derivative_rhs<!std::decay_t<decltype(ru)>::kOwn>(
                w, n, [&](double c, std::int32_t j) { return ru.times(c, j); });
        });

        const Solved wsol = ws.solve(lower, diagonal, upper, sm2, w_own);
        // The results came from whatever np was before the property calls.
        u.visit([&](const auto& ru) {
            wsol.visit([&](const auto& rw) {
                for (std::int32_t i = 0; i < n; ++i) {
                    uTrjk.v(i, k) = ru.item(i);
                    wTrjk.v(i, k) = rw.item(i);
                }
            });
        });
    }
    return {uTrjk, wTrjk};
}

}  // namespace movifront::trace
