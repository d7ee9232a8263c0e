// The cheap per-step path of the run's health checks, inside the stepping loop.
//
// movifront_model.health.Monitor.check_step (with checkpoint.RunHooks.after_step
// around it) is the reference; this is the part of it that every step takes
// when all its checks pass: the minimum-radius test, the O(1) upper bounds of
// the boundary rows' pivot figure and of the cell Peclet number, the exact
// pivot figure where its bound reaches the limit (health.boundary_rows), the
// minimum of the main profile (and of the trace profiles while the geometric
// checks do not imply their sign), the finite test, and the bookkeeping such
// a step leaves behind (the Newton counts, the largest pivot figure, what
// left through the outer boundary, the shell the front swept). Each figure is formed with the operations of the
// reference in the same order, so every test decides as it does there and
// every running figure is the same double.
//
// A step that any test flags, and every step the caller marked (full checks,
// checkpoints), is left untouched here: the caller hands it to the reference,
// whole, which also composes any finding's message. The running figures live
// in the caller's buffer (HealthPlan::state), so both sides read and write
// the same values.
#pragma once

#include <cstdint>

#include "engine.hpp"

namespace movifront::engine {

// Why a step was not checked here (the caller's `handed` record), or Checked:
// the first test, in this order, that the step does not pass.
enum class Handed : std::int64_t {
    Checked = 0,       // every cheap test passed; its bookkeeping is done
    Marked = 1,        // a full check or a checkpoint step
    MinRadius = 2,     // the front radius fell below the minimum
    BoundaryRows = 3,  // the boundary rows' pivot figure reached its limit
    Peclet = 4,        // the Peclet bound reached its limit
    Finite = 5,        // a value may be non-finite
    Negative = 6,      // a concentration is negative
};

// The running figures in HealthPlan::state, in this order.
enum HealthState : int {
    kLost = 0,
    kFront = 1,
    kFloorSteps = 2,
    kStagnatedSteps = 3,
    kRowsMax = 4,  // the largest exact pivot figure so far
    kHealthStateSize = 5
};

struct HealthPlan {
    std::int32_t n = 0, steps = 0, ntr = 0;
    // Which checks run, and whether the trace species are checked at all.
    bool has_trace = false, boundary_rows = false, peclet = false, finite = false, negative = false,
         budget = false;
    // Both geometric checks stop the run: the trace profiles' extremes then
    // wait for the full checks.
    bool implied = false;
    double boundary_rows_max = 0.0, peclet_max = 0.0, min_radius = 0.0, kpl = 0.0;
    // The grid's largest spacing and its end spacings; the first interior row
    // at each end: its inward and outward face positions and the spacings
    // across them.
    double dxi_max = 0.0, dxi_front = 0.0, dxi_outer = 0.0;
    double front_row[4] = {}, outer_row[4] = {};
    const double* xi = nullptr;           // [n]
    const double* times = nullptr;        // [steps + 1]
    // The trace species' diffusivities (kernel units) and partition
    // coefficients of every step: [steps][ntr] each.
    const double *D = nullptr, *K = nullptr;
    const double* bounds = nullptr;       // [steps][6]: min, max of (1 - K)/D; of D; of 1 - K
    const std::int64_t* marked = nullptr; // [steps + 1]: nonzero where the caller checks the step
    double* state = nullptr;              // [kHealthStateSize], the caller's
    double* swept = nullptr;              // [steps + 1]: (Xs^3 - Xs_before^3) / 3 of a checked step
    std::int64_t* handed = nullptr;       // [steps + 1]: the step's Handed
    // [steps + 1][4]: the step's figures as tested (RowsEstimate's dominance
    // and worst, the Peclet bound, the exact pivot figure where the bounds
    // ask for it), NaN where not formed; for the steps handed on too.
    double* figures = nullptr;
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
