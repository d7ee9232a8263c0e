#include "health.hpp"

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

}  // namespace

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
    if (p.marked[j] != 0) return Handed::Marked;
    const double Xs = view.Xs, R = view.R, V = view.V, W = view.W;
    if (Xs < p.min_radius) return Handed::MinRadius;
    // The causes first (the trace rows' geometry, from the step's scalars),
    // then their consequences in the profiles.
    double* fig = p.figures + static_cast<std::size_t>(j) * 3;
    fig[0] = fig[1] = fig[2] = kNaN;
    if (p.has_trace) {
        const double* b = p.bounds + static_cast<std::size_t>(j - 1) * 6;
        if (p.boundary_rows) {
            const RowsEstimate est = rows_estimate(p, Xs, R, V, W, dt, b);
            fig[0] = est.dominance;
            fig[1] = est.worst;
        }
        if (p.peclet) fig[2] = peclet_bound(p, Xs, R, V, W, b[2]);
        if (p.boundary_rows && (fig[0] >= 1.0 || fig[1] >= p.boundary_rows_max)) return Handed::BoundaryRows;
        if (p.peclet && fig[2] >= p.peclet_max) return Handed::Peclet;
    }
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
