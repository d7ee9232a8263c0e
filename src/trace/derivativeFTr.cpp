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
#include <new>
#include <type_traits>
#include <vector>

#include "../common/flat.hpp"
#include "../common/grid.hpp"
#include "../common/lanes.hpp"
#include "local.hpp"
#include "trace.hpp"

namespace movifront::trace {

namespace {

// Values shared by every species and row.
struct Step {
    double Vj, Wj, DVj, DWj, Xs, DXs, R, DR, dts, h, Dh;
    double t10, Dt10;           // Xs*((Vj + Vj) - Wj) - Vj*R and its derivative
    double VjXs, DVjXs, VjDXs;  // Vj*Xs, DVj*Xs, Vj*DXs
    double hh;                  // h*h
};

Step make_step(const DerivativeFTrArgs& a) {
    const double Vj = a.Vj, Wj = a.Wj, DVj = a.DVj, DWj = a.DWj, Xs = a.Xs, DXs = a.DXs;
    const double R = a.R, DR = a.DR, h = R - Xs;
    return Step{Vj, Wj, DVj, DWj, Xs, DXs, R, DR, a.dts, h, DR - DXs,
                Xs * ((Vj + Vj) - Wj) - Vj * R,
                ((((DVj + DVj) - DWj) * Xs + ((Vj + Vj) - Wj) * DXs) - DVj * R) - Vj * DR,
                Vj * Xs, DVj * Xs, Vj * DXs, h * h};
}

// Per-species coefficients.
struct Coef {
    double ktr, Difk, Dktr, DDifk;
};

// The ten work arrays of one species.
struct Work {
    View1 upper, lower, diagonal, sm, Dupper, Dlower, Ddiagonal, Dsm, Aprime_u, sm2;
};

// What a face f contributes to its row whatever the species: the bracket
// and its derivative before the species' terms, the doubled radius and its
// derivative.
struct Face {
    double P;   // f*t10 + ((f*f)*h)*(Vj - Wj)
    double Q;   // (Dt10*f + ((f*f)*Dh)*(Vj - Wj)) + (h*(f*f))*(DVj - DWj)
    double r2;  // 2*(h*f + Xs)
    double S;   // 2*(Dh*f + DXs)
};

Face face(double f, const Step& s) {
    const double ff = f * f;
    Face o;
    o.P = grid::face_term(f, s.t10, s.h, s.Vj, s.Wj);
    o.Q = (s.Dt10 * f + (ff * s.Dh) * (s.Vj - s.Wj)) + (s.h * ff) * (s.DVj - s.DWj);
    o.r2 = 2.0 * grid::radius(f, s.h, s.Xs);
    o.S = 2.0 * (s.Dh * f + s.DXs);
    return o;
}

// The species-independent values of interior row i: its two faces with
// their spacing factors (the divisions by the spacings among them) and its
// cell.
struct Row {
    Face p;                        // face xi23
    double hh23, h23Dh, cp;        // h*h23, h23*Dh, (-0.5*dts)/h23
    Face m;                        // face xi12
    double hh12, Dh12, clo, cDlo;  // h*h12, Dh*h12, (1/h12)*dts, (0.5/h12)*dts
    double rsum, Drsum, dxi;       // cell sum, its derivative, xi12 - xi23
    double vol, Gd;                // cell term; derivative of the diagonal's cell part
};

// The parts of a row, each computed where the row loop needs it: after
// its spacing was tested for zero.
void plus_part(Row& r, double xi23, double h23, const Step& s) {
    r.p = face(xi23, s);
    r.hh23 = s.h * h23;
    r.h23Dh = h23 * s.Dh;
    r.cp = (-0.5 * s.dts) / h23;
}
void minus_part(Row& r, double xi12, double h12, const Step& s) {
    r.m = face(xi12, s);
    r.hh12 = s.h * h12;
    r.Dh12 = s.Dh * h12;
    r.clo = (1.0 / h12) * s.dts;
    r.cDlo = (0.5 / h12) * s.dts;
}
void cell_part(Row& r, double xi12, double xi23, const Step& s) {
    r.rsum = grid::cell_sum(xi12, xi23, s.Xs, s.R);
    r.dxi = xi12 - xi23;
    r.vol = grid::cell_vol(r.rsum, s.h, xi12, xi23);
    r.Drsum = ((2.0 - xi12) - xi23) * s.DXs + (xi23 + xi12) * s.DR;
    r.Gd = ((r.rsum * s.h) * s.Dh) * r.dxi + ((0.5 * r.Drsum) * s.hh) * r.dxi;
}

// The entries of a species in a row, in the order the row stores them,
// from its Difk and DDifk. T is double, or Lanes2 for two species at once.
template <class T>
struct Pair {
    T v, Dv;  // an entry and its derivative
};
template <class T>
Pair<T> upper_of(const Row& r, T Difk, T DDifk, const Step& s) {
    const T Bp = grid::bracket_of(r.p.P, Difk, s.VjXs);
    const T up = (r.hh23 * Bp - Difk * r.p.r2) * r.cp;
    const T DBp = ((r.p.Q - DDifk) - s.DVjXs) - s.VjDXs;
    const T Dup = (((DBp * r.hh23 + r.h23Dh * Bp) - r.p.S * Difk) - r.p.r2 * DDifk) * r.cp;
    return {up, Dup};
}
template <class T>
Pair<T> lower_of(const Row& r, T Difk, T DDifk, const Step& s) {
    const T Bm = grid::bracket_of(r.m.P, Difk, s.VjXs);
    const T lo = ((Difk * r.m.r2 + r.hh12 * Bm) * r.clo) * 0.5;
    const T DBm = ((r.m.Q - DDifk) - s.DVjXs) - s.VjDXs;
    const T Dlo = (((DBm * r.hh12 + Bm * r.Dh12) + r.m.S * Difk) + r.m.r2 * DDifk) * r.cDlo;
    return {lo, Dlo};
}
template <class T>
Pair<T> diagonal_of(const Row& r, const Pair<T>& up, const Pair<T>& lo) {
    return {(0.5 * r.vol - up.v) - lo.v, (r.Gd - up.Dv) - lo.Dv};
}
template <class T>
T sm_of(const Row& r, T u0) {
    return r.vol * (0.5 * u0);
}
template <class T>
T Dsm_of(const Row& r, const Step& s, T u0, T v0) {
    return (((r.rsum * u0) * s.h) * s.Dh) * r.dxi
           + ((((0.5 * v0) * r.rsum) * s.hh) * r.dxi + ((r.Drsum * (0.5 * u0)) * s.hh) * r.dxi);
}

// Interior rows 1 .. n-2 of species k, the step system and its derivative.
// Within a row the checks come in the order h23 test, h12 test, ujm read,
// vjm read.
// The step and the coefficients are local copies, so that no store into
// the work arrays can be taken to change them.
template <bool Checked>
[[gnu::noinline]] void interior_rows(const Step& step, const DerivativeFTrArgs& a, const View1& xiplus,
                   const View1& ximoins, std::int32_t k, const Coef& coef, const Work& w,
                   std::int32_t n) {
    const CView1& xi = a.xi;
    const Step s = step;
    const Coef c = coef;
    for (std::int32_t i = 1; i + 1 < n; ++i) {
        const double h12 = at<Checked>(xi, i) - at<Checked>(xi, i - 1);
        const double h23 = at<Checked>(xi, i + 1) - at<Checked>(xi, i);
        const double xi23 = at<Checked>(xiplus, i);
        const double xi12 = at<Checked>(ximoins, i);
        Row r;

        if (h23 == 0.0) throw FloatDivisionByZero{};
        plus_part(r, xi23, h23, s);
        const Pair<double> up = upper_of(r, c.Difk, c.DDifk, s);
        at<Checked>(w.upper, i) = up.v;
        at<Checked>(w.Dupper, i) = up.Dv;

        if (h12 == 0.0) throw FloatDivisionByZero{};
        minus_part(r, xi12, h12, s);
        const Pair<double> lo = lower_of(r, c.Difk, c.DDifk, s);
        at<Checked>(w.lower, i) = lo.v;
        at<Checked>(w.Dlower, i) = lo.Dv;

        cell_part(r, xi12, xi23, s);
        const Pair<double> di = diagonal_of(r, up, lo);
        at<Checked>(w.diagonal, i) = di.v;
        at<Checked>(w.Ddiagonal, i) = di.Dv;

        const double u0 = at<Checked>(a.ujm, i, k);
        at<Checked>(w.sm, i) = sm_of(r, u0);
        const double v0 = at<Checked>(a.vjm, i, k);
        at<Checked>(w.Dsm, i) = Dsm_of(r, s, u0, v0);
    }
}

// The front and outer boundary rows of species c and their derivatives;
// Dktr enters even where kt = 1 makes the front row a zero-gradient
// condition.
void boundary_rows(const Step& s, const CView1& xi, const Coef& c, const Work& w, std::int32_t n) {
    const double Difk = c.Difk, DDifk = c.DDifk, h = s.h, Dh = s.Dh, Vj = s.Vj, Wj = s.Wj;
    const double dx0 = xi(1) - xi(0);
    const double one_kt = 1.0 - c.ktr;
    w.diagonal(0) = Difk - ((dx0 * h) * Vj) * one_kt;
    w.Ddiagonal(0) = c.Dktr * ((h * dx0) * Vj)
                     + ((DDifk - ((dx0 * Dh) * Vj) * one_kt) - one_kt * (s.DVj * (h * dx0)));
    w.upper(0) = -Difk;
    w.Dupper(0) = -DDifk;

    const double dxN = xi(n - 1) - xi(n - 2);
    w.diagonal(n - 1) = (dxN * h) * Wj + Difk;
    w.Ddiagonal(n - 1) = (dxN * h) * s.DWj + ((Dh * dxN) * Wj + DDifk);
    w.lower(n - 1) = -Difk;
    w.Dlower(n - 1) = -DDifk;
}

// Both systems of species k. The interior rows read xi[0 .. n-1], the faces
// at 1 .. n-2 and ujm and vjm at [1 .. n-2, k] and write eight work arrays
// at 1 .. n-2; when all of these are in range the rows run without tests.
void assemble(const Step& s, const DerivativeFTrArgs& a, const View1& xiplus, const View1& ximoins,
              std::int32_t k, const Coef& c, const Work& w, std::int32_t n) {
    bool in_range = a.xi.covers(0, n) && xiplus.covers(1, n - 1) && ximoins.covers(1, n - 1) &&
                    a.ujm.n0 >= n - 1 && k < a.ujm.n1 && a.vjm.n0 >= n - 1 && k < a.vjm.n1;
    for (const View1* v : {&w.upper, &w.lower, &w.diagonal, &w.sm, &w.Dupper, &w.Dlower,
                           &w.Ddiagonal, &w.Dsm}) {
        in_range = in_range && v->covers(1, n - 1);
    }
    if (in_range) {
        interior_rows<false>(s, a, xiplus, ximoins, k, c, w, n);
    } else {
        interior_rows<true>(s, a, xiplus, ximoins, k, c, w, n);
    }
    boundary_rows(s, a.xi, c, w, n);
}

// A'*u, then sm2 = Dsm - A'*u; times(coef, j) is coef*u[j] as the solution's
// items multiply. Entry i of A'*u is (Ddiagonal[i]*u[i] + Dlower[i]*u[i-1])
// + Dupper[i]*u[i+1], its terms added in this order where they exist. The
// host's solution is multiplied item by item in the order of three passes
// (the diagonal products, then the two off-diagonal products of each i);
// the kernel's own solution (Fused), whose products nobody sees, gets each
// entry and its sm2 in one pass, with the same doubles.
template <bool Checked, bool Fused = false, class Times>
void derivative_rhs(const Work& w, std::int32_t n, Times&& times) {
    if constexpr (Fused) {
        const auto row = [&](std::int32_t i, double ap) {
            at<Checked>(w.sm2, i) = at<Checked>(w.Dsm, i) - ap;
        };
        if (n < 2) {
            if (n == 1) row(0, times(at<Checked>(w.Ddiagonal, 0), 0));
            return;
        }
        row(0, times(at<Checked>(w.Ddiagonal, 0), 0) + times(at<Checked>(w.Dupper, 0), 1));
        for (std::int32_t i = 1; i + 1 < n; ++i) {
            row(i, (times(at<Checked>(w.Ddiagonal, i), i) + times(at<Checked>(w.Dlower, i), i - 1))
                       + times(at<Checked>(w.Dupper, i), i + 1));
        }
        row(n - 1, times(at<Checked>(w.Ddiagonal, n - 1), n - 1)
                       + times(at<Checked>(w.Dlower, n - 1), n - 2));
        return;
    }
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

// The most rows species_in_pairs takes on. Its memory (the rows' values
// and two species' systems, about 370 bytes a row) then stays well below
// the size from which the C library gives blocks as fresh pages, which
// would be faulted in anew at every call and cost more than the pairing
// saves.
constexpr std::int32_t kPairRowsMax = 256;

// Every species in the kernel's own storage, two at a time, for a call in
// which nothing but a pivot can fail (the caller has found every index in
// range and no spacing zero). The values of a row that do not depend on the
// species, the divisions by its spacings among them, are formed once for
// the call; the two species of a pair are assembled in the two lanes of one
// vector, and their solves run side by side in one row loop, so their
// chains of divisions overlap. Every entry and solution is the double the
// species-by-species loop gives it, and a zero pivot is the solver's one
// error whichever species meets it. False, with nothing written, when the
// memory cannot be had.
template <class CoefOf>
bool species_in_pairs(const Step& s, const DerivativeFTrArgs& a, const View1& xiplus,
                      const View1& ximoins, const CoefOf& coef, const View2& uout,
                      const View2& wout, std::int32_t n, std::int32_t ntr) {
    const std::size_t rows_n = static_cast<std::size_t>(n);
    std::unique_ptr<Row[]> rows(new (std::nothrow) Row[rows_n]);
    LocalArrays local;
    if (!rows || !local.allocate(2 * (12 * rows_n + rows_n - 1))) return false;

    const CView1& xi = a.xi;
    for (std::int32_t i = 1; i + 1 < n; ++i) {
        const double h12 = xi.unchecked(i) - xi.unchecked(i - 1);
        const double h23 = xi.unchecked(i + 1) - xi.unchecked(i);
        const double xi23 = xiplus.unchecked(i);
        const double xi12 = ximoins.unchecked(i);
        Row& r = rows[static_cast<std::size_t>(i)];
        plus_part(r, xi23, h23, s);
        minus_part(r, xi12, h12, s);
        cell_part(r, xi12, xi23, s);
    }

    // Per species of a pair: the work arrays, the solver's cp, u and w.
    struct Species {
        Work w;
        View1 cp, u, x;
    };
    Species sp[2];
    for (Species& e : sp) {
        e.w = Work{local.next(n), local.next(n), local.next(n), local.next(n), local.next(n),
                   local.next(n), local.next(n), local.next(n), local.next(n), local.next(n)};
        e.cp = local.next(n - 1);
        e.u = local.next(n);
        e.x = local.next(n);
    }

    // Species k and k + 1 into sp[0] and sp[1], each in a lane of its own.
    // The work arrays are contiguous doubles of the kernel's own, written
    // through plain pointers; the row and the step are local copies, so no
    // store can be taken to change them.
    const auto assemble_pair = [&](std::int32_t k) {
        const Step st = s;
        const Coef c0 = coef(k), c1 = coef(k + 1);
        const Lanes2 Difk = {c0.Difk, c1.Difk};
        const Lanes2 DDifk = {c0.DDifk, c1.DDifk};
        double* out[2][8];
        for (int j = 0; j < 2; ++j) {
            const Work& w = sp[j].w;
            const View1* v[8] = {&w.upper, &w.Dupper, &w.lower, &w.Dlower,
                                 &w.diagonal, &w.Ddiagonal, &w.sm, &w.Dsm};
            for (int q = 0; q < 8; ++q) out[j][q] = flat::ptr(*v[q]);
        }
        for (std::int32_t i = 1; i + 1 < n; ++i) {
            const Row r = rows[static_cast<std::size_t>(i)];
            const Pair<Lanes2> up = upper_of(r, Difk, DDifk, st);
            const Pair<Lanes2> lo = lower_of(r, Difk, DDifk, st);
            const Pair<Lanes2> di = diagonal_of(r, up, lo);
            const Lanes2 u0 = {a.ujm.unchecked(i, k), a.ujm.unchecked(i, k + 1)};
            const Lanes2 v0 = {a.vjm.unchecked(i, k), a.vjm.unchecked(i, k + 1)};
            const Lanes2 smv = sm_of(r, u0);
            const Lanes2 Dsmv = Dsm_of(r, st, u0, v0);
            const Lanes2* vals[8] = {&up.v, &up.Dv, &lo.v, &lo.Dv, &di.v, &di.Dv, &smv, &Dsmv};
            for (int q = 0; q < 8; ++q) {
                out[0][q][i] = (*vals[q])[0];
                out[1][q][i] = (*vals[q])[1];
            }
        }
        boundary_rows(s, xi, c0, sp[0].w, n);
        boundary_rows(s, xi, c1, sp[1].w, n);
    };
    // The last species of an odd count alone, into sp[0].
    const auto assemble_one = [&](std::int32_t k) {
        const Step st = s;
        const Coef c = coef(k);
        const Work& w = sp[0].w;
        double* const out[8] = {flat::ptr(w.upper),    flat::ptr(w.Dupper), flat::ptr(w.lower),
                                flat::ptr(w.Dlower),   flat::ptr(w.diagonal),
                                flat::ptr(w.Ddiagonal), flat::ptr(w.sm),    flat::ptr(w.Dsm)};
        for (std::int32_t i = 1; i + 1 < n; ++i) {
            const Row r = rows[static_cast<std::size_t>(i)];
            const Pair<double> up = upper_of(r, c.Difk, c.DDifk, st);
            const Pair<double> lo = lower_of(r, c.Difk, c.DDifk, st);
            const Pair<double> di = diagonal_of(r, up, lo);
            const double u0 = a.ujm.unchecked(i, k);
            const double v0 = a.vjm.unchecked(i, k);
            const double vals[8] = {up.v, up.Dv, lo.v, lo.Dv, di.v, di.Dv, sm_of(r, u0),
                                    Dsm_of(r, st, u0, v0)};
            for (int q = 0; q < 8; ++q) out[q][i] = vals[q];
        }
        boundary_rows(s, xi, c, w, n);
    };
    const auto system = [](const Species& e, const View1& rhs, const View1& x) {
        return solver::System{as_const(e.w.lower), as_const(e.w.diagonal), as_const(e.w.upper),
                              as_const(rhs), e.cp, x};
    };
    const auto rhs = [n](const Species& e) {
        const Solved::Own ru{e.u};
        derivative_rhs<false, true>(e.w, n, [&](double c, std::int32_t j) { return ru.times(c, j); });
    };
    // The results hold n rows and ntr columns when np.zeros is NumPy's own
    // (as it is for own storage); their range is tested once all the same.
    const bool out_in_range = uout.n0 >= n && uout.n1 >= ntr && wout.n0 >= n && wout.n1 >= ntr;
    const auto copy_out = [&](const Species& e, std::int32_t k) {
        if (out_in_range) {
            for (std::int32_t i = 0; i < n; ++i) {
                uout.unchecked(i, k) = e.u.unchecked(i);
                wout.unchecked(i, k) = e.x.unchecked(i);
            }
            return;
        }
        for (std::int32_t i = 0; i < n; ++i) {
            uout(i, k) = e.u.unchecked(i);
            wout(i, k) = e.x.unchecked(i);
        }
    };

    std::int32_t k = 0;
    for (; k + 1 < ntr; k += 2) {
        assemble_pair(k);
        solve_own_pair(system(sp[0], sp[0].w.sm, sp[0].u), system(sp[1], sp[1].w.sm, sp[1].u));
        rhs(sp[0]);
        rhs(sp[1]);
        solve_own_pair(system(sp[0], sp[0].w.sm2, sp[0].x), system(sp[1], sp[1].w.sm2, sp[1].x));
        copy_out(sp[0], k);
        copy_out(sp[1], k + 1);
    }
    if (k < ntr) {
        const Species& e = sp[0];
        assemble_one(k);
        solve_own(e.w.lower, e.w.diagonal, e.w.upper, e.w.sm, e.cp, e.u);
        rhs(e);
        solve_own(e.w.lower, e.w.diagonal, e.w.upper, e.w.sm2, e.cp, e.x);
        copy_out(e, k);
    }
    return true;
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

    const Step s = make_step(a);
    const auto coef = [&](std::int32_t k) {
        Coef c;
        c.ktr = kt.v(k);
        c.Difk = DifTr.v(k);
        c.Dktr = Dkt[static_cast<std::size_t>(k)];
        c.DDifk = DDifTr.v(k);
        return c;
    };

    // In own storage, with every index the species loop touches in range
    // and no spacing zero, nothing but a pivot can fail: the species then
    // go two at a time (species_in_pairs), when their memory is small.
    const bool nothing_fails =
        own && n >= 3 && n <= kPairRowsMax && ntr >= 2 && xi.covers(0, n) && a.ujm.n0 >= n - 1 && a.vjm.n0 >= n - 1 &&
        ntr <= a.ujm.n1 && ntr <= a.vjm.n1 && kt.v.n >= ntr && DifTr.v.n >= ntr &&
        DDifTr.v.n >= ntr && flat::nonzero_spacing_any(xi, n);
    if (nothing_fails &&
        species_in_pairs(s, a, xiplus.v, ximoins.v, coef, uTrjk.v, wTrjk.v, n, ntr)) {
        return {uTrjk, wTrjk};
    }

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
            constexpr bool kOwn = std::decay_t<decltype(ru)>::kOwn;
            derivative_rhs<!kOwn, kOwn>(w, n, [&](double c, std::int32_t j) { return ru.times(c, j); });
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
