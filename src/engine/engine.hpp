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
// Every array operation is the one the Python engine makes, entry by entry in
// the same order, so both give the same doubles.
//
// No Python here: the caller hands in views over the scenario's arrays and
// the records to fill, and gets a Stop back when the run ends early.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "../mainsystem/functionF.hpp"
#include "hosts.hpp"

namespace movifront::engine {

// The built model (problem.Model on the Python side), the run's inputs;
// arrays are contiguous, row-major.
struct Model {
    std::int32_t n = 0;      // grid nodes
    std::int32_t steps = 0;  // time steps
    std::int32_t ntr = 0;    // trace species (0: none)
    std::int32_t P = 0;      // sensitivity parameters (0: none)
    const double* xi = nullptr;     // [n]
    const double* times = nullptr;  // [steps + 1]
    double T0 = 0.0;                // temperature at times[0]
    // Coefficients of step k (from times[k] to times[k+1]): [steps] each.
    const double *Cm = nullptr, *Dj = nullptr, *dXdt = nullptr, *Thj = nullptr;
    // Their derivatives along parameter p, and alphaj = dThj/dp: [P][steps].
    const double *dCm = nullptr, *dDj = nullptr, *ddXdt = nullptr, *alpha = nullptr;
    double Czirc = 0.0, kpl = 0.0, xh2o = 0.0, dscale = 1.0;
    // The property module's values at each step's Thj: [steps][ntr]
    // (TraceDiff, Kdd; DTraceDiff, DKdd only with parameters).
    const double *diff = nullptr, *kd = nullptr, *ddiff = nullptr, *dkd = nullptr;
    // Initial state, and the main profile's derivative per parameter; the
    // other tangents start from zero.
    const double* u0 = nullptr;      // [n]
    const double* du0 = nullptr;     // [P][n]
    double R0 = 0.0, Xs0 = 0.0;
    const double* trace0 = nullptr;  // [n][ntr]
    // A run resumed after `start` steps: the state above is the one after
    // step `start`, with these tangents (nullptr: zeros, as at step 0), and
    // the records up to `start` are filled already.
    std::int32_t start = 0;
    const double* dR0 = nullptr;      // [P]
    const double* dXs0 = nullptr;     // [P]
    const double* dtrace0 = nullptr;  // [P][n][ntr]
    double tol = 1e-12;
    std::int32_t maxiter = 25;
    // For each step index 0..steps, its slot among the saved profiles, or -1.
    const std::int64_t* slot = nullptr;  // [steps + 1]
    std::int32_t saved = 0;              // saved profiles (slots 0..saved-1)
    // Parameters that act on the step other than through its coefficients,
    // [P][steps] (nullptr: none): the relative change of the front velocity
    // at fixed profile (the crystal's composition), and of the step's length
    // (the step's rates are then scaled at a fixed length, and the velocities
    // found are the true ones times that stretch).
    const double *dV = nullptr, *dtime = nullptr;
    // Per parameter, whether it moves the trace laws directly ([P], nonzero:
    // yes), and those direct derivatives of TraceDiff (m^2/s) and Kdd at each
    // step, [P][steps][ntr] (nullptr: no parameter does).
    const std::int64_t* direct = nullptr;
    const double *dtraceD = nullptr, *dtraceK = nullptr;
};

// Outputs, filled step by step (entries 0 and the saved slot of step 0 by
// the caller or by Engine::start). Per step index j = 0..steps unless noted.
struct Records {
    double *T = nullptr, *Xs = nullptr, *R = nullptr, *V = nullptr, *W = nullptr;  // [steps + 1]
    std::int64_t* iterations = nullptr;  // [steps + 1], Newton updates of the step ending at j
    double* U = nullptr;     // [saved][n]
    double* TR = nullptr;    // [saved][n][ntr]
    double* rim = nullptr;   // [steps + 1][ntr]
    double *dXs = nullptr, *dR = nullptr, *dV = nullptr, *dW = nullptr;  // [P][steps + 1]
    double* dU = nullptr;    // [P][saved][n]
    double* dTR = nullptr;   // [P][saved][n][ntr]
    double* drim = nullptr;  // [P][steps + 1][ntr]
    // The state after the last step made (all of them, or those before a
    // stop), whether saved or not.
    double* last_u = nullptr;       // [n]
    double* last_du = nullptr;      // [P][n]
    double* last_trace = nullptr;   // [n][ntr]
    double* last_dtrace = nullptr;  // [P][n][ntr]
};

// Why a run stopped after it started.
enum class StopCause {
    NoConvergence,  // maxiter updates without meeting the test, not stagnating
    Diverged,       // a non-finite update
    Singular,       // 1 + z[1] = 0 in the bordered solve
    Division,       // a kernel or the solver met a zero divisor
    ShellClosed,    // the end-of-step radii left 0 < Xs < R
    Interrupted,    // the caller's hook asked to stop
};

struct Stop {
    StopCause cause;
    std::int32_t step;   // 1-based: the step from times[step-1] to times[step] that did not
                         // complete (Interrupted: the next step)
    double t;            // times[step]
    double Xs, R;        // start-of-step radii, or (ShellClosed) the end-of-step ones
    double last;         // the last Newton update's largest entry (NoConvergence)
    const char* where;   // the phase or kernel (Division)
    // NoConvergence, Diverged: why (newton_verdict), the updates made, the
    // round-off floor (floor_known: whether it was reached and computed; it
    // may be NaN) and the test tol * max|u| (NaN after a non-finite update).
    const char* verdict = nullptr;
    std::vector<double> updates{};
    double floor = 0.0, test = 0.0;
    bool floor_known = false;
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

    // Work arrays of the solves.
    std::vector<double> column_, z_, y_, rhs_, prod_, cp_;
    double denominator_ = 1.0;
};

}  // namespace movifront::engine
