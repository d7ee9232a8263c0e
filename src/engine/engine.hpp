// Whole time steps of the moving-boundary model over the five kernels.
//
// One step, in the order of its phases:
//   newton_step   backward Euler of the main species: Newton on
//                 G(u) = A(u[1]) u - sm(u[1]) with the bordered matrix A plus
//                 the column dG/du[1] (jacobianF's "5u" entries), solved by
//                 two tridiagonal solves and a rank-one correction;
//   main_tangent  the step's forward sensitivity to each parameter, with the
//                 same matrix;
//   trace_step    the trace species (functionFTr, or derivativeFTr per
//                 parameter) on the end-of-step geometry;
//   advance       the three, the crystal's rim composition and the records.
// While the front retreats the trace step gives back what the dissolved
// shell of the crystal held (release, resorb_step): the crystal's zoning as
// it stands is kept as a stack of zones over the records (grow_zone,
// retreat_zone), as engine/zoning.py keeps it for the Python engine.
// Every array operation is the one the Python engine makes, entry by entry in
// the same order, so both give the same doubles.
//
// No Python here: the caller hands in views over the scenario's arrays and
// the records to fill, and gets a Stop back when the run ends early.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "../mainsystem/functionF.hpp"
#include "hosts.hpp"
#include "seam.hpp"

namespace movifront::engine {

// The built model, the run's inputs: the fields of seam.def's SEAM_MODEL
// list (what each holds is written there); arrays are contiguous,
// row-major, and an array whose condition does not hold is nullptr.
struct Model {
#define SEAM_MODEL(name, kind, extents, when) seam::slot_t<seam::Kind::kind> name{};
#include "seam.def"
#undef SEAM_MODEL
};

// The records, filled step by step: the fields of seam.def's SEAM_RECORD
// list (entries 0 and the saved slot of step 0 by the caller or by the
// engine's first record).
struct Records {
#define SEAM_RECORD(name, kind, extents, when) seam::slot_t<seam::Kind::kind> name{};
#include "seam.def"
#undef SEAM_RECORD
};

// How a run that started stopped: seam.def's SEAM_STOP list.
struct Stop {
#define SEAM_STOP(name, type) type name{};
#include "seam.def"
#undef SEAM_STOP
};

// Why a Newton iteration that did not meet its test stopped: "stagnated",
// "dissolving", "diverged" or "slow". updates: the update sizes made; floor:
// the round-off floor (NaN: not reached); scale: max|u|; min_front: the
// smallest front radius of the iterates; V: the last front velocity.
const char* newton_verdict(const std::vector<double>& updates, double floor, double scale, double tol,
                           double Xs0, double min_front, double V);

// What the hook sees after step `done`: the state after it and the state
// before it (both until the next step starts), and how its Newton
// iteration was accepted.
struct StepView {
    const std::vector<double> *u, *du, *trace, *dtrace;
    const std::vector<double> *u_before, *du_before, *trace_before, *dtrace_before;
    bool floor_used, stagnated;
    double Xs, R, V, W;  // the radii after the step and its boundary velocities
};

// Called after every step with the step count done; returns false to stop.
using StepHook = std::function<bool(std::int32_t done, const StepView& view)>;

class Engine {
public:
    Engine(const Model& model, const Records& records);
    // Runs steps 1..steps; returns true when all ran, false with `stop` set.
    bool run(Stop& stop, const StepHook& hook = nullptr);

private:
    bool steps(Stop& stop, const StepHook& hook);
    // One Newton solve of step k (0-based); leaves u_new_, Vk_, Wk_ and the
    // Newton matrix and jacobianF of the final u.
    void newton_step(std::int32_t k);
    void main_tangent(std::int32_t k, std::int32_t p);
    // Parameter p's change of step k's front velocity at fixed profile.
    double direct_velocity(std::int32_t k, std::int32_t p) const;
    // Whether nothing the main species sees in step k moves with parameter p.
    bool unseen(std::int32_t k, std::int32_t p) const;
    bool direct(std::int32_t p) const { return model_.direct != nullptr && model_.direct[p] != 0; }
    void trace_step(std::int32_t k);
    // A trace step that dissolves the crystal down to Xs_new_: the front
    // gives back mean_ per volume (engine/python.py: Resorbing).
    void resorb_step(std::int32_t k);
    // mean_ and dmean_: what the crystal held between Xs_new_ and its face.
    void release();
    // The zoning after step j (recorded), which moved the front from `before`.
    void settle_zones(std::int32_t j, double before);
    // The zoning after the steps up to `start` (the records'), for a resumed run.
    void rebuild_zones();
    // The start of step k's solve into the b*_ fields (time scheme).
    void step_start(std::int32_t k);
    void advance(std::int32_t k);
    void record(std::int32_t k);
    void keep_last();

    // The bordered matrix: tridiagonal A (lower, diag, upper) of functionF
    // plus column_ at index 1; z_ = A^-1 column_, denominator_ = 1 + z_[1].
    // y_ = A^-1 rhs (solve), or with z_ in one sweep (solve_with_column);
    // correct() forms the bordered solution from y_.
    void solve(const std::vector<double>& rhs);
    void solve_with_column(const std::vector<double>& rhs);
    void check_border();
    void solve_z();  // z = A^-1 column alone
    // EPS * max|J^-1 s| with s the rows' absolute terms, signed as the
    // diagonal (the residual's rounding), at u_new_; needs z_.
    double roundoff_floor();
    [[noreturn]] void newton_failed(double scale, double min_front, bool finite);
    void correct(double* out) const;
    // The right-hand side of parameter p's tangent into rhs_ (prod_ is its work array).
    void tangent_rhs(std::int32_t k, std::int32_t p);
    // y = (the tridiagonal matrix times x) - m, or with FromM m - (the product).
    template <bool FromM>
    void tridiagonal(const View1& lower, const View1& diag, const View1& upper, const double* x,
                     const View1& m, std::vector<double>& y) const;

    const Model& model_;
    const Records& rec_;
    Coefficients coef_;
    // One host per call site (functionF, jacobianF, its u[1] family), so each
    // pool sees one kernel's calls only.
    StepHost fhost_, jhost_, uhost_;
    TraceStepHost thost_;

    // State at the start of the current step.
    std::vector<double> u_, trace_;
    double R_, Xs_;
    std::vector<double> du_, dtrace_;  // [P][n], [P][n][ntr]
    std::vector<double> dR_, dXs_;     // [P]

    // The state a step before (BDF2; have_previous_ once there is one).
    std::vector<double> pu_, ptrace_, pdu_, pdtrace_, pdR_, pdXs_;
    double pR_ = 0.0, pXs_ = 0.0;
    bool have_previous_ = false;
    // What the step's solve starts from (step_start): the state's arrays or
    // their BDF2 combination (in the c*_ arrays), and the solve's length.
    std::vector<double> cu_, ctrace_, cdu_, cdtrace_, cdR_, cdXs_;
    const double *bu_ = nullptr, *btr_ = nullptr, *bdu_ = nullptr, *bdtr_ = nullptr;
    const double *bdR_ = nullptr, *bdXs_ = nullptr;
    double bR_ = 0.0, bXs_ = 0.0, bdt_ = 0.0;
    // BDF2 after the first step (combined_): the step ratio, the shell
    // widths extrapolated to the step's end and combined, their ratio f_.
    bool combined_ = false;
    double w_ = 0.0, width_ = 0.0, hbase_ = 0.0, f_ = 1.0;
    // The front velocity's relative change along p the kernels' Jacobian leaves out.
    double scheme_velocity(std::int32_t k, std::int32_t p) const;

    // The step being made.
    std::vector<double> u_new_, trace_new_, du_new_, dtrace_new_;
    std::vector<double> dR_new_, dXs_new_, dV_new_, dW_new_;
    // The velocities' derivatives as recorded: dV_new_, dW_new_ less the
    // stretch of the step (dV_new_ and dW_new_ are what the trace step takes).
    std::vector<double> dVk_, dWk_;
    // A main tangent that stays zero (a parameter the main species does not see).
    std::vector<char> zero_tangent_;
    // One parameter's whole derivatives of DTraceDiff and DKdd along it, for
    // a parameter that moves the trace laws directly: [ntr] each.
    std::vector<double> tangent_ddiff_, tangent_dkd_;
    double Vk_ = 0.0, Wk_ = 0.0, R_new_ = 0.0, Xs_new_ = 0.0;
    std::int64_t iterations_ = 0;
    mainsystem::FunctionFResult F_{};
    mainsystem::JacobianFResult J_{};
    double last_ = 0.0;
    // The Newton test of the step: update sizes, the round-off floor (NaN
    // until computed), how the step was accepted.
    std::vector<double> updates_;
    double floor_ = 0.0;
    bool floor_known_ = false;
    bool floor_used_ = false, stagnated_ = false;

    // The crystal's zoning as it stands, from the centre out: per zone the
    // step that grew it (its composition is that step's rim; 0, the seed)
    // and the step whose front radius is its outer radius.
    struct Zone {
        std::int32_t grown, edge;
    };
    std::vector<Zone> zones_;
    // The step being made dissolves the crystal; what it gives back per
    // volume [ntr] and its tangents [P][ntr]; the front coefficient of its
    // probe columns [ntr].
    bool resorbing_ = false;
    std::vector<double> mean_, dmean_, dtotal_, probe_;
    // The dissolving step's kernel calls: every species three times over
    // ([n][3 ntr] profiles, [3 ntr] properties), through a host of their own;
    // the unit response G [n][ntr] and probe * b_0 [ntr].
    TraceStepHost rhost_;
    std::vector<double> trace3_, dtrace3_, diff3_, ddiff3_, kd3_, dkd3_, G_, q_;

    // Work arrays of the solves.
    std::vector<double> column_, z_, y_, rhs_, prod_, cp_;
    double denominator_ = 1.0;
};

}  // namespace movifront::engine
