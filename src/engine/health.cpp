#include "health.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace movifront::engine {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NumPy's minimum/maximum reductions: NaN wins.
struct Extremes {
    double lo, hi;
};
Extremes extremes(const std::vector<double>& x) {
    double lo = x[0], hi = x[0];
    for (std::size_t i = 1; i < x.size(); ++i) {
        const double v = x[i];
        if (std::isnan(lo)) break;
        if (std::isnan(v)) {
            lo = hi = v;
            break;
        }
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    return {lo, hi};
}

// np.maximum: the first unless the second is larger, NaN wins.
double maximum(double a, double b) { return (a >= b || std::isnan(a)) ? a : b; }

// The interior rows of the trace step (nodes 1..n-2) for one species, as
// health._rows forms them: the couplings to the row before (lower) and after
// (upper) and the cell factor M.
class TraceRows {
public:
    TraceRows(const HealthPlan& p, double Xs, double R, double V, double W, double dt, double D)
        : xi_(p.xi), Xs_(Xs), h_(R - Xs), V_(V), WV_(W - V), c_(0.5 * dt), D_(D) {}
    void at(std::int32_t i, double& lower, double& upper, double& M) const {
        const double lo_mid = 0.5 * xi_[i - 1] + 0.5 * xi_[i], hi_mid = 0.5 * xi_[i] + 0.5 * xi_[i + 1];
        const double r_lo = Xs_ + h_ * lo_mid, r_hi = Xs_ + h_ * hi_mid;
        const double w_lo = V_ + lo_mid * WV_, w_hi = V_ + hi_mid * WV_;
        lower = c_ * (2.0 * r_lo * D_ / (xi_[i] - xi_[i - 1]) - h_ * (r_lo * w_lo) - h_ * D_);
        upper = c_ * (2.0 * r_hi * D_ / (xi_[i + 1] - xi_[i]) + h_ * (r_hi * w_hi) + h_ * D_);
        M = 0.5 * h_ * (r_hi * r_hi - r_lo * r_lo);
    }

private:
    const double* xi_;
    double Xs_, h_, V_, WV_, c_, D_;
};

struct Chain {
    double worst;        // the largest phi, inf once a pivot is not positive
    std::int32_t stop;   // the row the elimination stopped at (rows: none)
};

// health._pivot_chain for one species: the elimination of its rows from the
// front (rows in order, inward the lower couplings) or from the outer end
// (reversed, inward the upper ones); s the starting end's figure, s_far the
// other end's. early: stop where the pivot reaches the outward coupling.
Chain pivot_chain(const TraceRows& rows, std::int32_t n, bool from_front, double s, double s_far, bool early) {
    const std::int32_t count = n - 2;
    double worst = (s >= 1.0 || s_far >= 1.0) ? kInf : 0.0;
    std::int32_t stop = count;
    double ratio = 1.0 / (s < 1.0 ? 1.0 - s : 1.0);  // out_(i-1) / p_(i-1)
    bool live = std::isfinite(worst);
    if (early) {
        if (live && s <= 0.0) stop = 0;
        live = live && s > 0.0;
    }
    for (std::int32_t t = 0; t < count && live; ++t) {
        double lower, upper, M;
        rows.at(from_front ? 1 + t : n - 2 - t, lower, upper, M);
        const double in = from_front ? lower : upper, out = from_front ? upper : lower;
        const double phi = in * (ratio - 1.0) / (M + out);
        const double pivot = M + out + in - in * ratio;
        worst = maximum(worst, phi);
        if (!(pivot > 0.0)) {
            worst = kInf;
            live = false;
        }
        ratio = out / (live ? pivot : 1.0);
        if (early && live && ratio <= 1.0) {
            stop = t;
            live = false;
        }
    }
    // The far pivot's sign, where the elimination ran through.
    const double far = ratio / (s_far < 1.0 ? 1.0 - s_far : 1.0);
    if (live && stop == count && !(far < 1.0)) worst = kInf;
    return {worst, stop};
}

}  // namespace

double boundary_rows(const HealthPlan& plan, double Xs, double R, double V, double W, double dt,
                     const double* D, const double* K) {
    const std::int32_t n = plan.n;
    const double* xi = plan.xi;
    const double h = R - Xs;
    // np.argmax over the species' figures: the first largest, or the first NaN.
    double best = 0.0;
    for (std::int32_t k = 0; k < plan.ntr; ++k) {
        // The end rows read u_end (1 - s) = u_next.
        const double s = (1.0 - K[k]) * (V * (h * (xi[1] - xi[0]))) / D[k];
        const double q = -(W * (h * (xi[n - 1] - xi[n - 2]))) / D[k];
        double value = 0.0;
        if (s > 0.0 || q > 0.0) {
            const TraceRows rows(plan, Xs, R, V, W, dt, D[k]);
            const Chain front = pivot_chain(rows, n, true, s, q, true);
            const Chain outer = pivot_chain(rows, n, false, q, s, true);
            value = maximum(front.worst, outer.worst);
            // Where the two meet (or one runs through), the chain from the front runs through every row.
            if (std::isfinite(value) && front.stop + outer.stop >= n - 3) {
                value = maximum(value, pivot_chain(rows, n, true, s, q, false).worst);
            }
        }
        if (k == 0 || (!std::isnan(best) && (std::isnan(value) || value > best))) best = value;
    }
    return best;
}

RowsEstimate rows_estimate(const HealthPlan& plan, double Xs, double R, double V, double W, double dt,
                           const double* bounds) {
    // The end row feeds f = in s / (1 - s) into the first interior row; with
    // f / M < 1 that row stays diagonally dominant once the end row is
    // eliminated, and its phi, f / (M + out), is the pivot figure. Over the
    // species the front's s and in are largest at the bounds of (1 - K)/D and
    // 1 - K on the side of V's sign; the outer row's at the smallest D.
    const double cmin = bounds[0], cmax = bounds[1], dmin = bounds[2], emin = bounds[4], emax = bounds[5];
    const double h = R - Xs, hdt = 0.5 * dt;
    const double WV = W - V;
    double worst = 0.0, dominance = 0.0;
    for (const bool front : {true, false}) {
        double e, c, lead;
        const double* row;
        if (front) {
            if (V > 0.0) {
                e = emax;
                c = cmax;
            } else if (V < 0.0) {
                e = emin;
                c = cmin;
            } else {
                continue;
            }
            lead = V * (h * plan.dxi_front);
            row = plan.front_row;
        } else {
            if (!(W < 0.0)) continue;
            e = 1.0;
            c = 1.0 / dmin;
            lead = -W * (h * plan.dxi_outer);
            row = plan.outer_row;
        }
        const double m_in = row[0], m_out = row[1], sp_in = row[2], sp_out = row[3];
        const double fig = lead * c;
        if (fig <= 0.0) continue;
        if (fig >= 1.0) return {kInf, kInf};
        const double r_in = Xs + h * m_in, r_out = Xs + h * m_out;
        const double fed = lead * hdt * (2.0 * r_in / sp_in * e + h * std::fabs(r_in * (V + m_in * WV)) * c) /
                           (1.0 - fig);
        const double M = 0.5 * h * std::fabs(r_out * r_out - r_in * r_in);
        const double out = hdt * (2.0 * r_out * dmin / sp_out - h * std::fabs(r_out * (V + m_out * WV)));
        if (fed > dominance * M) dominance = fed / M;
        const double phi = out > 0.0 ? fed / (M + out) : fed / M;
        if (phi > worst) worst = phi;
    }
    return {dominance, worst};
}

double peclet_bound(const HealthPlan& plan, double Xs, double R, double V, double W, double dmin) {
    // |w| <= max(|V|, |W|), dr <= h dxi_max, and dr / r <= dr / Xs, also at most 2.
    const double h = R - Xs;
    const double aV = std::fabs(V), aW = std::fabs(W);
    const double a = (aW > aV ? aW : aV) * h * plan.dxi_max / dmin;  // max(|V|, |W|) keeps the first of equals
    const double x = h * plan.dxi_max / Xs;
    const double b = x < 2.0 ? x : 2.0;  // min(2, x) keeps 2 unless x is below it
    return a + b;
}

Handed HealthCheck::verdict(std::int32_t j, const StepView& view, double dt) const {
    const HealthPlan& p = plan_;
    const double Xs = view.Xs, R = view.R, V = view.V, W = view.W;
    // The trace rows' figures, for every step: a step handed on takes its
    // exact pivot figure from here.
    double* fig = p.figures + static_cast<std::size_t>(j) * kHealthFigures;
    std::fill(fig, fig + kHealthFigures, kNaN);
    if (p.has_trace) {
        const std::size_t k = static_cast<std::size_t>(j - 1);
        const double* b = p.bounds + k * seam::kBounds;
        if (p.boundary_rows) {
            const RowsEstimate est = rows_estimate(p, Xs, R, V, W, dt, b);
            fig[kDominance] = est.dominance;
            fig[kWorst] = est.worst;
            // Where the bounds say nothing, the exact figure.
            if (est.dominance >= 1.0 || est.worst >= p.boundary_rows_max) {
                fig[kRows] = boundary_rows(p, Xs, R, V, W, dt, p.D + k * p.ntr, p.K + k * p.ntr);
            }
        }
        if (p.peclet) fig[kPeclet] = peclet_bound(p, Xs, R, V, W, b[2]);
    }
    if (p.marked[j] != 0) return Handed::Marked;
    if (Xs < p.min_radius) return Handed::MinRadius;
    if (V < 0.0) {
        // health.monitor.dissolved_below: what the step's retreat or the first cells leave no room for.
        const double below = std::max({p.min_radius, p.dissolve_steps * (-V * dt),
                                       p.dissolve_cells * ((R - Xs) * p.dxi_front)});
        if (Xs <= below) return Handed::MinRadius;
    }
    // The causes first (the trace rows' geometry), then their consequences
    // in the profiles. A figure not formed is NaN and passes.
    if (fig[kRows] >= p.boundary_rows_max) return Handed::BoundaryRows;
    if (fig[kPeclet] >= p.peclet_max) return Handed::Peclet;
    const double umin = extremes(*view.u).lo;
    double tmin = 0.0, tmax = 0.0;
    if (p.has_trace && !p.implied) {
        const Extremes t = extremes(*view.trace);
        tmin = t.lo;
        tmax = t.hi;
    }
    if (p.finite && !(tmax - tmin - umin + Xs + R < kInf)) return Handed::Finite;
    if (p.negative && (umin < 0.0 || tmin < 0.0)) return Handed::Negative;
    return Handed::Checked;
}

bool HealthCheck::step(std::int32_t j, const StepView& view) const {
    const HealthPlan& p = plan_;
    const double dt = p.times[j] - p.times[j - 1];
    const Handed why = verdict(j, view, dt);
    p.handed[j] = static_cast<std::int64_t>(why);
    if (why != Handed::Checked) return false;
    double* s = p.state;
    if (view.floor_used) s[kFloorSteps] += 1.0;
    if (view.stagnated) s[kStagnatedSteps] += 1.0;
    // max(figure, value) keeps the figure unless the value is larger.
    const double rows = p.figures[static_cast<std::size_t>(j) * kHealthFigures + kRows];
    if (rows > s[kRowsMax]) s[kRowsMax] = rows;
    if (p.budget) {
        // The crystal's trace content grows by the rim (the loop's record)
        // over the swept shell; what the outer phases took: kpl u R^2 |W| dt.
        if (p.has_trace) p.swept[j] = (std::pow(view.Xs, 3.0) - std::pow(s[kFront], 3.0)) / 3.0;
        if (p.kpl != 0.0) {
            s[kLost] = s[kLost] - p.kpl * view.R * view.R * view.W * dt * view.u->back();
        }
    }
    s[kFront] = view.Xs;
    return true;
}

}  // namespace movifront::engine
