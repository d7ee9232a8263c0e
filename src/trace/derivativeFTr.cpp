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
#include <vector>

#include "../mainsystem/grid.hpp"
#include "trace.hpp"

namespace movifront::trace {

std::pair<Array2, Array2> derivativeFTr(TraceHost& host, const DerivativeFTrArgs& a) {
    const CView1& xi = a.xi;
    const double Vj = a.Vj, Wj = a.Wj, DVj = a.DVj, DWj = a.DWj;
    const double Xs = a.Xs, DXs = a.DXs, R = a.R, DR = a.DR, dts = a.dts;
    const double alphaj = a.alphaj;

    const double xh2o = host.read(DerivativeFTrArgs::constants, "XH2O");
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

    // Dkt[k] = DKdd[k]*alphaj, kept here rather than in the property module's
    // array: a module that hands out the same array twice must not see it
    // scaled. Grown entry by entry so that a short DKdd result fails at the
    // same species index, and nothing is allocated beyond what it holds.
    std::vector<double> Dkt;
    Dkt.reserve(static_cast<std::size_t>(std::max<std::ptrdiff_t>(
        0, std::min<std::ptrdiff_t>(ntr, DKdd.v.n))));
    for (std::int32_t k = 0; k < ntr; ++k) Dkt.push_back(DKdd.v(k) * alphaj);

    // Faces; with fewer than two nodes the end faces fail the range check.
    const Array1 xiplus = host.zeros(n);
    const Array1 ximoins = host.zeros(n);
    grid::fill_faces(xi, xiplus.v, ximoins.v, n);
    grid::extrapolate_end_faces(xi, xiplus.v, ximoins.v, n);

    const double h = R - Xs;
    const double Dh = DR - DXs;

    // Work arrays shared by all species; every entry read for a species is
    // rewritten for it first, the rest stay zero.
    const Array1 upper = host.zeros(n);
    const Array1 lower = host.zeros(n);
    const Array1 diagonal = host.zeros(n);
    const Array1 sm = host.zeros(n);
    const Array1 Dupper = host.zeros(n);
    const Array1 Dlower = host.zeros(n);
    const Array1 Ddiagonal = host.zeros(n);
    const Array1 Dsm = host.zeros(n);
    const Array1 Aprime_u = host.zeros(n);
    const Array1 sm2 = host.zeros(n);

    for (std::int32_t k = 0; k < ntr; ++k) {
        const double ktr = kt.v(k);
        const double Difk = DifTr.v(k);
        const double Dktr = Dkt[static_cast<std::size_t>(k)];
        const double DDifk = DDifTr.v(k);

        const double t10 = Xs * ((Vj + Vj) - Wj) - Vj * R;
        const double Dt10 = ((((DVj + DVj) - DWj) * Xs + ((Vj + Vj) - Wj) * DXs) - DVj * R) - Vj * DR;

        for (std::int32_t i = 1; i + 1 < n; ++i) {
            const double h12 = xi(i) - xi(i - 1);
            const double h23 = xi(i + 1) - xi(i);
            const double xi23 = xiplus.v(i);
            const double xi12 = ximoins.v(i);
            const double xi23sq = xi23 * xi23;
            const double xi12sq = xi12 * xi12;

            if (h23 == 0.0) throw FloatDivisionByZero{};
            const double Bp = grid::bracket(xi23, t10, h, Vj, Wj, Difk, Xs);
            const double rp2 = 2.0 * grid::radius(xi23, h, Xs);
            const double Lp = Difk * rp2;
            const double cp = fdiv(-0.5 * dts, h23);
            upper.v(i) = ((h * h23) * Bp - Lp) * cp;

            const double DBp = ((((Dt10 * xi23 + (xi23sq * Dh) * (Vj - Wj)) + (h * xi23sq) * (DVj - DWj))
                                 - DDifk) - DVj * Xs) - Vj * DXs;
            Dupper.v(i) = (((DBp * (h * h23) + (h23 * Dh) * Bp) - (2.0 * (Dh * xi23 + DXs)) * Difk)
                           - rp2 * DDifk) * cp;

            if (h12 == 0.0) throw FloatDivisionByZero{};
            const double Bm = grid::bracket(xi12, t10, h, Vj, Wj, Difk, Xs);
            const double rm2 = 2.0 * grid::radius(xi12, h, Xs);
            const double Lm = Difk * rm2;
            lower.v(i) = ((Lm + (h * h12) * Bm) * (fdiv(1.0, h12) * dts)) * 0.5;

            const double DBm = (((((Vj - Wj) * (xi12sq * Dh) + Dt10 * xi12) + (h * xi12sq) * (DVj - DWj))
                                 - DDifk) - DVj * Xs) - Vj * DXs;
            Dlower.v(i) = (((DBm * (h * h12) + Bm * (Dh * h12)) + (2.0 * (Dh * xi12 + DXs)) * Difk)
                           + rm2 * DDifk) * (fdiv(0.5, h12) * dts);

            const double rsum = grid::cell_sum(xi12, xi23, Xs, R);
            const double dxi = xi12 - xi23;
            const double hh = h * h;
            const double vol = grid::cell_vol(rsum, h, xi12, xi23);
            diagonal.v(i) = (0.5 * vol - upper.v(i)) - lower.v(i);

            const double Drsum = ((2.0 - xi12) - xi23) * DXs + (xi23 + xi12) * DR;
            Ddiagonal.v(i) = ((((rsum * h) * Dh) * dxi + ((0.5 * Drsum) * hh) * dxi) - Dupper.v(i))
                             - Dlower.v(i);

            const double u0 = a.ujm(i, k);
            sm.v(i) = vol * (0.5 * u0);
            const double v0 = a.vjm(i, k);
            Dsm.v(i) = (((rsum * u0) * h) * Dh) * dxi
                       + ((((0.5 * v0) * rsum) * hh) * dxi + ((Drsum * (0.5 * u0)) * hh) * dxi);
        }

        // Front row and its derivative; Dktr enters even where kt = 1 makes
        // the row a zero-gradient condition.
        const double dx0 = xi(1) - xi(0);
        const double one_kt = 1.0 - ktr;
        diagonal.v(0) = Difk - ((dx0 * h) * Vj) * one_kt;
        Ddiagonal.v(0) = Dktr * ((h * dx0) * Vj)
                         + ((DDifk - ((dx0 * Dh) * Vj) * one_kt) - one_kt * (DVj * (h * dx0)));
        upper.v(0) = -Difk;
        Dupper.v(0) = -DDifk;

        // Outer boundary row and its derivative.
        const double dxN = xi(n - 1) - xi(n - 2);
        diagonal.v(n - 1) = (dxN * h) * Wj + Difk;
        Ddiagonal.v(n - 1) = (dxN * h) * DWj + ((Dh * dxN) * Wj + DDifk);
        lower.v(n - 1) = -Difk;
        Dlower.v(n - 1) = -DDifk;

        const std::unique_ptr<Solution> u = host.solve(lower, diagonal, upper, sm);

        // A'*u, each product coef*u[j] as the solution's items multiply.
        const CView1* du = u->direct();
        const auto times = [&](double coef, std::int32_t j) {
            return du ? coef * (*du)(j) : u->times(coef, j);
        };
        for (std::int32_t i = 0; i < n; ++i) Aprime_u.v(i) = times(Ddiagonal.v(i), i);
        for (std::int32_t i = 0; i + 1 < n; ++i) {
            const double up = times(Dupper.v(i), i + 1);
            Aprime_u.v(i) = Aprime_u.v(i) + up;
            const double lo = times(Dlower.v(i + 1), i);
            Aprime_u.v(i + 1) = Aprime_u.v(i + 1) + lo;
        }
        for (std::int32_t i = 0; i < n; ++i) sm2.v(i) = Dsm.v(i) - Aprime_u.v(i);

        const std::unique_ptr<Solution> w = host.solve(lower, diagonal, upper, sm2);
        const CView1* dw = w->direct();
        for (std::int32_t i = 0; i < n; ++i) {
            uTrjk.v(i, k) = du ? (*du)(i) : u->item(i);
            wTrjk.v(i, k) = dw ? (*dw)(i) : w->item(i);
        }
    }
    return {uTrjk, wTrjk};
}

}  // namespace movifront::trace
