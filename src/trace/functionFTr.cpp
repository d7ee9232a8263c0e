// One implicit step of every trace species.
//
// Each species k diffuses independently in the moving shell with its own
// diffusivity DifTr[k] and front coefficient kt[k]; its tridiagonal system
// is assembled here and handed to the solver through the host, and the
// solution becomes column k of the result. Every call the caller can observe
// (shape, zeros, the property module, the solver) goes through the host in
// the order the step makes it.
#include <cstdint>

#include "../mainsystem/grid.hpp"
#include "trace.hpp"

namespace movifront::trace {

Array2 functionFTr(TraceHost& host, const FunctionFTrArgs& a) {
    const CView1& xi = a.xi;
    const double Vj = a.Vj, Wj = a.Wj, Xs = a.Xs, R = a.R, dts = a.dts;

    const double xh2o = host.read(FunctionFTrArgs::constants, "XH2O");
    const std::int32_t n = host.shape(FunctionFTrArgs::xi_arg, 0);
    const std::int32_t ntr = host.shape(FunctionFTrArgs::ujm_arg, 1);

    Array2 uTrjk = host.zeros2(n, ntr);
    // The host divides TraceDiff by constants["Dscale"]; alphaj plays no part.
    const Array1 DifTr = host.property(Property::TraceDiff, a.Thj, xh2o, 0.0);
    const Array1 kt = host.property(Property::Kdd, a.Thj, xh2o, 0.0);

    // Faces; with fewer than two nodes the end faces fail the range check.
    const Array1 xiplus = host.zeros(n);
    const Array1 ximoins = host.zeros(n);
    grid::fill_faces(xi, xiplus.v, ximoins.v, n);
    grid::extrapolate_end_faces(xi, xiplus.v, ximoins.v, n);

    const double h = R - Xs;
    const double t10 = grid::t10(Vj, Wj, Xs, R);

    for (std::int32_t k = 0; k < ntr; ++k) {
        const double ktr = kt.v(k);
        const double Difk = DifTr.v(k);

        const Array1 upper = host.zeros(n);
        const Array1 lower = host.zeros(n);
        const Array1 diagonal = host.zeros(n);
        const Array1 sm = host.zeros(n);

        // Interior cells: backward-Euler balance over [r(xi12), r(xi23)].
        for (std::int32_t i = 1; i + 1 < n; ++i) {
            const double h12 = xi(i) - xi(i - 1);
            const double h23 = xi(i + 1) - xi(i);
            const double xi23 = xiplus.v(i);
            const double xi12 = ximoins.v(i);

            // Each spacing is tested before the coefficient that divides by it.
            if (h23 == 0.0) throw FloatDivisionByZero{};
            const double Bp = grid::bracket(xi23, t10, h, Vj, Wj, Difk, Xs);
            const double Lp = (2.0 * grid::radius(xi23, h, Xs)) * Difk;
            upper.v(i) = -0.5 * ((fdiv(1.0, h23) * ((h23 * h) * Bp - Lp)) * dts);

            if (h12 == 0.0) throw FloatDivisionByZero{};
            const double Bm = grid::bracket(xi12, t10, h, Vj, Wj, Difk, Xs);
            const double Lm = (2.0 * grid::radius(xi12, h, Xs)) * Difk;
            lower.v(i) = (0.5 * dts) * (h * Bm + fdiv(Lm, h12));

            const double vol = grid::cell_vol(grid::cell_sum(xi12, xi23, Xs, R), h, xi12, xi23);
            diagonal.v(i) = (0.5 * vol - upper.v(i)) - lower.v(i);
            sm.v(i) = (0.5 * a.ujm(i, k)) * vol;
        }

        // Front: D*(u1 - u0)/(h*dx0) = -(1 - kt)*Vj*u0.
        diagonal.v(0) = Difk - (((xi(1) - xi(0)) * h) * Vj) * (1.0 - ktr);
        upper.v(0) = -Difk;
        // Outer boundary: D*(u[n-1] - u[n-2])/(h*dxN) = -Wj*u[n-1].
        diagonal.v(n - 1) = ((xi(n - 1) - xi(n - 2)) * h) * Wj + Difk;
        lower.v(n - 1) = -Difk;

        const std::unique_ptr<Solution> u = host.solve(lower, diagonal, upper, sm);
        if (const CView1* d = u->direct()) {
            for (std::int32_t i = 0; i < n; ++i) uTrjk.v(i, k) = (*d)(i);
        } else {
            for (std::int32_t i = 0; i < n; ++i) uTrjk.v(i, k) = u->item(i);
        }
    }
    return uTrjk;
}

}  // namespace movifront::trace
