// The cheap per-step path of the run's health checks, inside the stepping loop.
//
// movifront_model.health.Monitor.check_step (with runner.hooks.RunHooks.after_step
// around it) is the reference; this is the part of it that every step takes
// when all its checks pass: the minimum-radius test, the O(1) upper bounds of
// the boundary rows' pivot figure and of the cell Peclet number, the exact
// pivot figure where its bound reaches the limit (health.boundary_rows), the
// minimum of the main profile (and of the trace profiles while the geometric
// checks do not imply their sign), the finite test, and the bookkeeping such
// a step leaves behind (the Newton counts, the largest pivot figure, what
// left through the outer boundary, the shell the front swept). Each figure
// is formed with the operations of the reference in the same order, so
// every test decides as it does there and every running figure is the same
// double.
//
// A step that any test flags, and every step the caller marked (full checks,
// checkpoints), is left untouched here: the caller hands it to the reference,
// whole, which also composes any finding's message, from the figures the
// step was tested on here (HealthPlan::figures). The running figures live
// in the caller's buffer (HealthPlan::state), so both sides read and write
// the same values.
#pragma once

#include <cstdint>

#include "engine.hpp"

namespace movifront::engine {

// The plan of the checks: the fields of seam.def's SEAM_PLAN list (what
// each holds is written there), and the run's own extents and times.
struct HealthPlan {
    std::int32_t n = 0, steps = 0, ntr = 0;
    const double* times = nullptr;  // [steps + 1]
#define SEAM_PLAN(name, kind, extents, when) seam::slot_t<seam::Kind::kind> name{};
#include "seam.def"
#undef SEAM_PLAN
};

// The O(1) upper bounds, over the species and both ends, of what an end row
// feeds into the first interior row relative to that row's cell factor
// (dominance) and the pivot figure of that row (worst); both inf when an end
// row's own figure reaches 1. bounds: the step's six species bounds.
struct RowsEstimate {
    double dominance, worst;
};
RowsEstimate rows_estimate(const HealthPlan& plan, double Xs, double R, double V, double W, double dt,
                           const double* bounds);

// The largest pivot figure of the trace step over the species
// (health.boundary_rows' value): below 1 the step keeps every value
// positive; inf once a pivot is not positive. O(n ntr), mostly far less:
// each end's elimination stops where it turns diagonally dominant.
double boundary_rows(const HealthPlan& plan, double Xs, double R, double V, double W, double dt,
                     const double* D, const double* K);

// An O(1) upper bound of the cell Peclet number over the faces and species
// (dmin: the species' smallest D).
double peclet_bound(const HealthPlan& plan, double Xs, double R, double V, double W, double dmin);

class HealthCheck {
public:
    explicit HealthCheck(const HealthPlan& plan) : plan_(plan) {}
    // Step j (1-based) as the loop's hook sees it: true when its cheap tests
    // pass, with its bookkeeping done; false when the caller must check it.
    // Records the verdict in plan.handed[j] either way.
    bool step(std::int32_t j, const StepView& view) const;

private:
    Handed verdict(std::int32_t j, const StepView& view, double dt) const;
    const HealthPlan& plan_;
};

}  // namespace movifront::engine
