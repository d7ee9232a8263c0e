#include "functionF.hpp"

#include "../common/flat.hpp"
#include "../common/grid.hpp"

namespace movifront::mainsystem {

namespace {

// Geometry and coefficients shared by every interior row.
struct Step {
    double Dj, dt, Vk, Wk, R, Xs, h, t10;
};

// Interior rows 1 .. n-2: the backward-Euler finite-volume balance of cell i,
// with all geometry taken at the end of the step. Per row the statements run
// in the order upper, lower, diagonal, sm; a zero width xi[i+1] - xi[i] stops
// the row at upper[i], after the rows before it were stored, and a short ujm
// fails at its first missing entry, after that row's upper, lower and
// diagonal.
template <Access M>
void interior_rows(const Step& s, const CView1& ujm, const CView1& xi, const View1& xiplus,
                   const View1& ximoins, const View1& upper, const View1& lower,
                   const View1& diagonal, const View1& sm, std::int32_t n) {
    const double h = s.h, Xs = s.Xs, Dj = s.Dj, t10 = s.t10, Vk = s.Vk, Wk = s.Wk, R = s.R;
    const double hh = h * h;
    const double up_scale = -0.5 * s.dt;
    const double lo_scale = 0.5 * s.dt;
    for_interior_rows<M>(n, [&](std::int32_t i) {
        const double xi23 = at<M>(xiplus, i);
        const double xi12 = at<M>(ximoins, i);

        const double Aplus = grid::bracket(xi23, t10, h, Vk, Wk, Dj, Xs);
        const double up = up_scale * (h * Aplus - div<M>((2.0 * grid::radius(xi23, h, Xs)) * Dj,
                                                         at<M>(xi, i + 1) - at<M>(xi, i)));
        at<M>(upper, i) = up;

        const double Aminus = grid::bracket(xi12, t10, h, Vk, Wk, Dj, Xs);
        const double lo = lo_scale * (h * Aminus + div<M>((2.0 * grid::radius(xi12, h, Xs)) * Dj,
                                                          at<M>(xi, i) - at<M>(xi, i - 1)));
        at<M>(lower, i) = lo;

        const double G = grid::cell_sum(xi12, xi23, Xs, R);
        const double vol = grid::cell_vol(G, h, xi12, xi23);
        at<M>(diagonal, i) = (0.5 * vol - up) - lo;

        at<M>(sm, i) = (((0.5 * at<M>(ujm, i)) * G) * hh) * (xi12 - xi23);
    });
}

}  // namespace

FunctionFResult functionF(Host& host, const FunctionFArgs& a) {
    using A = FunctionFArgs;
    const double Cm = host.read(A::gamma, Key::Cm);
    const double Dj = host.read(A::gamma, Key::Dj);
    const double dXdt = host.read(A::gamma, Key::dXdt);
    const double Czirc = host.read(A::constants, Key::Czirc);
    const double kpl = host.read(A::constants, Key::kpl);

    const std::int32_t n = host.shape(A::xi_arg, 0);

    const Array1 xiplus = host.scratch(n);
    const Array1 ximoins = host.scratch(n);
    grid::fill_faces(a.xi, xiplus.v, ximoins.v, n);

    // Inner boundary velocity from the interface balance over the first cell
    // of the old shell; the divisions run left to right, each divisor tested
    // in turn.
    const double Vk = fdiv(fdiv(fdiv((-Dj) * (a.u(1) - Cm), a.xi(1) - a.xi(0)), a.R0 - a.Xs0),
                           Cm - Czirc);
    // Outer boundary velocity: R^3 + X held constant while X changes at dXdt.
    const double Wk = fdiv(fdiv(-dXdt, 3.0), a.R0 * a.R0);

    Step s;
    s.Dj = Dj;
    s.dt = a.dt;
    s.Vk = Vk;
    s.Wk = Wk;
    s.R = a.R0 + a.dt * Wk;
    s.Xs = a.Xs0 + a.dt * Vk;
    s.h = s.R - s.Xs;

    FunctionFResult r;
    r.Vk = Vk;
    r.Wk = Wk;
    r.upper = host.zeros(n);
    r.lower = host.zeros(n);
    r.diagonal = host.zeros(n);
    r.sm = host.zeros(n);
    const View1& upper = r.upper.v;
    const View1& lower = r.lower.v;
    const View1& diagonal = r.diagonal.v;
    const View1& sm = r.sm.v;

    // The inner boundary holds the concentration Cm.
    diagonal(0) = 1.0;
    sm(0) = Cm;

    s.t10 = grid::t10(Vk, Wk, s.Xs, s.R);

    // The interior rows read xi[0..n-1], ujm[1..n-2] and the faces and write
    // the results at 1..n-2; when all of these are in range the loop runs
    // without tests.
    // Indices past the ends are formed in the width of the views, so that the
    // most negative counts meet the range check like any other.
    const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(n) - 1;
    const bool in_range = a.xi.covers(0, n) && a.ujm.covers(1, last) && xiplus.v.covers(0, n) &&
                          ximoins.v.covers(0, n) && upper.covers(0, n) && lower.covers(0, n) &&
                          diagonal.covers(0, n) && sm.covers(0, n);
    // Contiguous, apart and with no zero spacing, the loop has nothing left
    // that could fail and runs over plain pointers.
    const bool flat_rows =
        in_range &&
        flat::contiguous({flat::span(a.ujm), flat::span(a.xi), flat::span(xiplus.v), flat::span(ximoins.v)},
                         {flat::span(upper), flat::span(lower), flat::span(diagonal), flat::span(sm)}) &&
        flat::nonzero_spacing(a.xi, n);
    if (flat_rows) {
        interior_rows<Access::Flat>(s, a.ujm, a.xi, xiplus.v, ximoins.v, upper, lower, diagonal, sm, n);
    } else if (in_range) {
        interior_rows<Access::Unchecked>(s, a.ujm, a.xi, xiplus.v, ximoins.v, upper, lower, diagonal, sm, n);
    } else {
        interior_rows<Access::Checked>(s, a.ujm, a.xi, xiplus.v, ximoins.v, upper, lower, diagonal, sm, n);
    }

    // The moving outer boundary with partition coefficient kpl.
    diagonal(last) = (((a.xi(last) - a.xi(last - 1)) * s.h) * Wk) * (1.0 - kpl) + Dj;
    lower(last) = -Dj;

    return r;
}

}  // namespace movifront::mainsystem
