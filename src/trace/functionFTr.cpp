// One implicit step of every trace species.
//
// Each species k diffuses independently in the moving shell with its own
// diffusivity DifTr[k] and front coefficient kt[k]; its tridiagonal system
// is assembled here and handed to the solver through the host, and the
// solution becomes column k of the result. Every call the caller can observe
// (shape, zeros, the property module, the solver) goes through the host in
// the order the step makes it.
#include <cstdint>
#include <memory>

#include "../common/flat.hpp"
#include "../common/grid.hpp"
#include "local.hpp"
#include "trace.hpp"

namespace movifront::trace {

namespace {

// Values shared by every species and row.
struct Step {
    double Vj, Wj, Xs, R, dts, h, t10;
};

// Interior cells 1 .. n-2 of species k: the backward-Euler balance over
// [r(xi12), r(xi23)]. Each spacing is tested before the coefficient that
// divides by it (in the flat mode none can be zero).
template <Access M>
void interior_rows(const Step& s, const CView1& xi, const CView2& ujm, const View1& xiplus,
                   const View1& ximoins, std::int32_t k, double Difk, const View1& upper,
                   const View1& lower, const View1& diagonal, const View1& sm, std::int32_t n) {
    const double Vj = s.Vj, Wj = s.Wj, Xs = s.Xs, R = s.R, dts = s.dts, h = s.h, t10 = s.t10;
    for_interior_rows<M>(n, [&](std::int32_t i) {
        const double h12 = at<M>(xi, i) - at<M>(xi, i - 1);
        const double h23 = at<M>(xi, i + 1) - at<M>(xi, i);
        const double xi23 = at<M>(xiplus, i);
        const double xi12 = at<M>(ximoins, i);

        const double Bp = grid::bracket(xi23, t10, h, Vj, Wj, Difk, Xs);
        const double Lp = (2.0 * grid::radius(xi23, h, Xs)) * Difk;
        const double up = -0.5 * ((div<M>(1.0, h23) * ((h23 * h) * Bp - Lp)) * dts);
        at<M>(upper, i) = up;

        const double Bm = grid::bracket(xi12, t10, h, Vj, Wj, Difk, Xs);
        const double Lm = (2.0 * grid::radius(xi12, h, Xs)) * Difk;
        const double lo = (0.5 * dts) * (h * Bm + div<M>(Lm, h12));
        at<M>(lower, i) = lo;

        const double vol = grid::cell_vol(grid::cell_sum(xi12, xi23, Xs, R), h, xi12, xi23);
        at<M>(diagonal, i) = (0.5 * vol - up) - lo;
        at<M>(sm, i) = (0.5 * at<M>(ujm, i, k)) * vol;
    });
}

// The whole system of species k. The interior rows read xi[0 .. n-1], the
// faces at 1 .. n-2 and ujm[1 .. n-2, k] and write the four arrays at
// 1 .. n-2; when all of these are in range the rows run without tests.
// `flat`: xi, the faces and the system may be read through plain pointers
// (the flat mode of interior_rows), which the caller has found for this call.
void assemble(const Step& s, const FunctionFTrArgs& a, const View1& xiplus, const View1& ximoins,
              std::int32_t k, double ktr, double Difk, const View1& upper, const View1& lower,
              const View1& diagonal, const View1& sm, std::int32_t n, bool flat) {
    const CView1& xi = a.xi;
    const bool in_range = xi.covers(0, n) && xiplus.covers(1, n - 1) && ximoins.covers(1, n - 1) &&
                          upper.covers(1, n - 1) && lower.covers(1, n - 1) &&
                          diagonal.covers(1, n - 1) && sm.covers(1, n - 1) &&
                          a.ujm.n0 >= n - 1 && k < a.ujm.n1;
    if (in_range && flat) {
        interior_rows<Access::Flat>(s, xi, a.ujm, xiplus, ximoins, k, Difk, upper, lower, diagonal, sm, n);
    } else if (in_range) {
        interior_rows<Access::Unchecked>(s, xi, a.ujm, xiplus, ximoins, k, Difk, upper, lower, diagonal, sm, n);
    } else {
        interior_rows<Access::Checked>(s, xi, a.ujm, xiplus, ximoins, k, Difk, upper, lower, diagonal, sm, n);
    }

    // Front: D*(u1 - u0)/(h*dx0) = -(1 - kt)*Vj*u0.
    diagonal(0) = Difk - (((xi(1) - xi(0)) * s.h) * s.Vj) * (1.0 - ktr);
    upper(0) = -Difk;
    // Outer boundary: D*(u[n-1] - u[n-2])/(h*dxN) = -Wj*u[n-1].
    diagonal(n - 1) = ((xi(n - 1) - xi(n - 2)) * s.h) * s.Wj + Difk;
    lower(n - 1) = -Difk;
}

}  // namespace

Array2 functionFTr(TraceHost& host, const FunctionFTrArgs& a) {
    const CView1& xi = a.xi;

    const double xh2o = host.read(FunctionFTrArgs::constants, Key::XH2O);
    const std::int32_t n = host.shape(FunctionFTrArgs::xi_arg, 0);
    const std::int32_t ntr = host.shape(FunctionFTrArgs::ujm_arg, 1);

    Array2 uTrjk = host.zeros2(n, ntr);
    // The host divides TraceDiff by constants["Dscale"]; alphaj plays no part.
    const Array1 DifTr = host.property(Property::TraceDiff, a.Thj, xh2o, 0.0);
    const Array1 kt = host.property(Property::Kdd, a.Thj, xh2o, 0.0);
    // From here on no Python code runs unless the kernel calls it, so when
    // np, np.zeros and thomas_vecteurs are the originals now, they are the
    // originals at every later use.
    const bool own = host.own_solver();

    // Faces; with fewer than two nodes the end faces fail the range check.
    const Array1 xiplus = host.scratch(n);
    const Array1 ximoins = host.scratch(n);
    grid::fill_faces(xi, xiplus.v, ximoins.v, n);
    grid::extrapolate_end_faces(xi, xiplus.v, ximoins.v, n);

    Step s;
    s.Vj = a.Vj;
    s.Wj = a.Wj;
    s.Xs = a.Xs;
    s.R = a.R;
    s.dts = a.dts;
    s.h = a.R - a.Xs;
    s.t10 = grid::t10(a.Vj, a.Wj, a.Xs, a.R);

    // Own storage: lower[0], upper[n-1], sm[0] and sm[n-1] are never
    // written, so they hold the zeros of fresh arrays for every species, and
    // every other entry is rewritten before it is read. Through Python: four
    // new arrays per species and a call of the module global
    // thomas_vecteurs; a species' array is let go once its successor exists
    // and its solution once the next solve has returned, so only two species
    // are ever held.
    Workspace ws(host, own, 5 * static_cast<std::size_t>(n) + static_cast<std::size_t>(n - 1));
    Array1 upper, lower, diagonal, sm;
    const Array1 x = ws.own() ? ws.array(n, true) : Array1{};
    // In own storage the system lives apart from everything else (the faces
    // are the host's own storage or arrays of their own).
    bool flat = ws.own() && xi.covers(0, n);
    Solved u;
    for (std::int32_t k = 0; k < ntr; ++k) {
        const double ktr = kt.v(k);
        const double Difk = DifTr.v(k);
        for (Array1* arr : {&upper, &lower, &diagonal, &sm}) ws.renew(*arr, n);
        if (k == 0 && flat) {
            flat = flat::contiguous({flat::span(xi), flat::span(xiplus.v), flat::span(ximoins.v)},
                                    {flat::span(upper.v), flat::span(lower.v), flat::span(diagonal.v),
                                     flat::span(sm.v)}) &&
                   flat::nonzero_spacing(xi, n);
        }
        assemble(s, a, xiplus.v, ximoins.v, k, ktr, Difk, upper.v, lower.v, diagonal.v, sm.v, n, flat);
        u = ws.solve(lower, diagonal, upper, sm, x);
        // uTrjk came from whatever np was before the property calls.
        u.copy_to(uTrjk.v, k, n);
    }
    return uTrjk;
}

}  // namespace movifront::trace
