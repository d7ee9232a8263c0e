#include "engine.hpp"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "../solver/thomas.hpp"
#include "../trace/trace.hpp"

namespace movifront::engine {

namespace {

// jacobianF's layout, as the kernel gives it (mainsystem/functionF.hpp): upper,
// lower and diago by input, sm by sm_family(input) (with the ujm family at
// kSmUjm), and DFV's and DFW's entries in the order of the inputs that move them.
using mainsystem::kCm;
using mainsystem::kDj;
using mainsystem::kdX;
using mainsystem::kR;
using mainsystem::ku;
using mainsystem::kXs;
using mainsystem::sm_family;

template <std::size_t N>
constexpr int entry_of(const int (&inputs)[N], int input) {
    for (std::size_t i = 0; i < N; ++i) {
        if (inputs[i] == input) return static_cast<int>(i);
    }
    return -1;
}
constexpr int kVCm = entry_of(mainsystem::kDFVInputs, kCm), kVDj = entry_of(mainsystem::kDFVInputs, kDj),
              kVu = entry_of(mainsystem::kDFVInputs, ku), kVR = entry_of(mainsystem::kDFVInputs, kR),
              kVXs = entry_of(mainsystem::kDFVInputs, kXs);
constexpr int kWdX = entry_of(mainsystem::kDFWInputs, kdX), kWR = entry_of(mainsystem::kDFWInputs, kR);
static_assert(kVCm >= 0 && kVDj >= 0 && kVu >= 0 && kVR >= 0 && kVXs >= 0 && kWdX >= 0 && kWR >= 0,
              "every input the tangents take from DFV and DFW moves them");

constexpr std::ptrdiff_t kItem = static_cast<std::ptrdiff_t>(sizeof(double));

// Views over the engine's own contiguous doubles (a view's data pointer is
// not const even for a view that only reads).
char* bytes(const double* p) { return const_cast<char*>(reinterpret_cast<const char*>(p)); }
CView1 cview(const double* p, std::int32_t n) { return CView1{bytes(p), n, kItem}; }
CView1 cview(const std::vector<double>& v) { return cview(v.data(), static_cast<std::int32_t>(v.size())); }
View1 view(std::vector<double>& v) { return View1{bytes(v.data()), static_cast<std::ptrdiff_t>(v.size()), kItem}; }
CView2 cview2(const double* p, std::int32_t n, std::int32_t m) { return CView2{bytes(p), n, m, m * kItem, kItem}; }

// np.max(np.abs(x)): NaN wins, as in NumPy's reduction.
double max_abs(const std::vector<double>& x) {
    double m = std::fabs(x[0]);
    for (std::size_t i = 1; i < x.size(); ++i) {
        const double a = std::fabs(x[i]);
        if (std::isnan(a)) return a;
        if (a > m) m = a;
    }
    return m;
}

double el(const View1& v, std::int32_t i) { return v.unchecked(i); }

void copy_rows(const View2& from, double* to, std::int32_t n, std::int32_t m) {
    for (std::int32_t i = 0; i < n; ++i)
        for (std::int32_t j = 0; j < m; ++j) to[i * m + j] = from.unchecked(i, j);
}

// A stop raised inside a phase, carried to run(), which sets its step, time
// and (but for ShellClosed) radii.
struct Stopped {
    Stop stop;
};

Stopped stopped(StopCause cause, const char* where = nullptr) {
    Stopped s;
    s.stop.cause = cause;
    s.stop.where = where;
    return s;
}

}  // namespace

Engine::Engine(const Model& model, const Records& records)
    : model_(model),
      rec_(records),
      fhost_(coef_, model.n, model.ntr),
      jhost_(coef_, model.n, model.ntr),
      uhost_(coef_, model.n, model.ntr),
      thost_(coef_, model.n, model.ntr),
      rhost_(coef_, model.n, 3 * model.ntr) {
    const std::size_t n = static_cast<std::size_t>(model_.n);
    const std::size_t nt = n * static_cast<std::size_t>(model_.ntr);
    const std::size_t P = static_cast<std::size_t>(model_.P);
    coef_.Czirc = model_.Czirc;
    coef_.kpl = model_.kpl;
    coef_.xh2o = model_.xh2o;
    coef_.dscale = model_.dscale;
    u_.assign(model_.u0, model_.u0 + n);
    trace_.assign(model_.trace0, model_.trace0 + nt);
    R_ = model_.R0;
    Xs_ = model_.Xs0;
    du_.assign(model_.du0, model_.du0 + P * n);
    dtrace_.assign(P * nt, 0.0);
    dR_.assign(P, 0.0);
    dXs_.assign(P, 0.0);
    if (model_.dtrace0 != nullptr) std::copy(model_.dtrace0, model_.dtrace0 + P * nt, dtrace_.begin());
    if (model_.dR0 != nullptr) std::copy(model_.dR0, model_.dR0 + P, dR_.begin());
    if (model_.dXs0 != nullptr) std::copy(model_.dXs0, model_.dXs0 + P, dXs_.begin());
    u_new_.resize(n);
    trace_new_.resize(nt);
    du_new_.resize(P * n);
    dtrace_new_.resize(P * nt);
    dR_new_.resize(P);
    dXs_new_.resize(P);
    dV_new_.resize(P);
    dW_new_.resize(P);
    dVk_.resize(P);
    dWk_.resize(P);
    zero_tangent_.resize(P);
    tangent_ddiff_.resize(static_cast<std::size_t>(model_.ntr));
    tangent_dkd_.resize(static_cast<std::size_t>(model_.ntr));
    const std::size_t ntr = static_cast<std::size_t>(model_.ntr);
    mean_.resize(ntr);
    dmean_.resize(P * ntr);
    dtotal_.resize(P);
    probe_.resize(ntr);
    q_.resize(ntr);
    G_.resize(nt);
    trace3_.resize(3 * nt);
    dtrace3_.resize(3 * nt);
    for (auto* v : {&diff3_, &ddiff3_, &kd3_, &dkd3_}) v->assign(3 * ntr, 0.0);
    for (auto* v : {&column_, &z_, &y_, &rhs_, &prod_}) v->resize(n);
    cp_.resize(n > 1 ? n - 1 : 1);
}

namespace {

// (A x)[i] - m or m - (A x)[i], where (A x)[i] is formed as NumPy forms
// diag*x, then adds upper*x[i+1] (i < n-1), then lower*x[i-1] (i > 0).
template <bool FromM>
inline double difference(double product, double m) {
    if constexpr (FromM) {
        return m - product;
    } else {
        return product - m;
    }
}

}  // namespace

template <bool FromM>
void Engine::tridiagonal(const View1& lower, const View1& diag, const View1& upper, const double* x,
                         const View1& m, std::vector<double>& y) const {
    // The operations of y = diag*x; y[:-1] += upper[:-1]*x[1:];
    // y[1:] += lower[1:]*x[:-1] and then of y - m (or m - y), entry by entry
    // in the same order, in one pass. The arrays are the hosts' own,
    // contiguous and of n entries.
    const std::int32_t n = model_.n;
    const double* lo = reinterpret_cast<const double*>(lower.data);
    const double* di = reinterpret_cast<const double*>(diag.data);
    const double* up = reinterpret_cast<const double*>(upper.data);
    const double* mm = reinterpret_cast<const double*>(m.data);
    double* out = y.data();
    out[0] = difference<FromM>(di[0] * x[0] + up[0] * x[1], mm[0]);
    for (std::int32_t i = 1; i + 1 < n; ++i) {
        out[i] = difference<FromM>((di[i] * x[i] + up[i] * x[i + 1]) + lo[i] * x[i - 1], mm[i]);
    }
    out[n - 1] = difference<FromM>(di[n - 1] * x[n - 1] + lo[n - 1] * x[n - 2], mm[n - 1]);
}

void Engine::solve(const std::vector<double>& rhs) {
    // y = A^-1 rhs
    solver::thomas_solution(as_const(F_.lower.v), as_const(F_.diagonal.v), as_const(F_.upper.v),
                            cview(rhs), view(cp_), view(y_), view(y_), model_.n);
}

void Engine::solve_with_column(const std::vector<double>& rhs) {
    // z = A^-1 column and y = A^-1 rhs in one sweep, each the doubles of its
    // own solve; then 1 + z[1] as the Python engine tests it, after z.
    solver::thomas_solution_two(as_const(F_.lower.v), as_const(F_.diagonal.v), as_const(F_.upper.v),
                                cview(column_), cview(rhs), view(cp_), view(z_), view(y_), model_.n);
    check_border();
}

void Engine::check_border() {
    denominator_ = 1.0 + z_[1];
    if (denominator_ == 0.0) throw stopped(StopCause::Singular);
}

void Engine::correct(double* out) const {
    // out = y - z * (y[1] / (1 + z[1])): the bordered system's solution
    const double q = y_[1] / denominator_;
    for (std::int32_t i = 0; i < model_.n; ++i) out[i] = y_[i] - z_[i] * q;
}

void Engine::newton_step(std::int32_t k) {
    const std::int32_t n = model_.n;
    const double dt = bdt_;
    coef_.Cm = model_.Cm[k];
    coef_.Dj = model_.Dj[k];
    coef_.dXdt = model_.dXdt[k];
    coef_.Czirc = combined_ ? coef_.Cm - (coef_.Cm - model_.Czirc) * f_ : model_.Czirc;

    // The start-of-step profile is the first guess, with u[0] = Cm.
    std::copy(u_.begin(), u_.end(), u_new_.begin());
    u_new_[0] = coef_.Cm;
    updates_.clear();
    floor_ = std::numeric_limits<double>::quiet_NaN();
    floor_known_ = false;
    floor_used_ = stagnated_ = false;
    double scale = 0.0, min_front = 0.0;
    const std::size_t maxiter = static_cast<std::size_t>(model_.maxiter);
    std::vector<double>& du = rhs_;  // the update; rhs_ is free until the tangent
    while (true) {
        const mainsystem::FunctionFArgs fa{cview(bu_, n), cview(u_new_), bR_, bXs_, cview(model_.xi, n), dt};
        fhost_.rewind();
        F_ = mainsystem::functionF(fhost_, fa);
        // The smallest front radius of the iterates, as min() over them.
        const double front = bXs_ + dt * F_.Vk;
        if (updates_.empty() || front < min_front) min_front = front;
        // The last update meets the tolerance: this evaluation is the last.
        // Only the last one's Jacobian is needed in full (for the tangents),
        // the others only for the Newton column.
        bool met = false;
        if (!updates_.empty()) {
            scale = max_abs(u_new_);
            met = updates_.back() <= model_.tol * scale;
        }
        const mainsystem::JacobianFArgs ja{cview(bu_, n), F_.Vk, F_.Wk, cview(u_new_), bR_, bXs_,
                                           cview(model_.xi, n), dt};
        if (met && model_.P > 0) {
            jhost_.rewind();
            J_ = mainsystem::jacobianF(jhost_, ja);
        } else {
            uhost_.rewind();
            J_ = mainsystem::jacobianF_u1(uhost_, ja);
        }
        // dG/du[1] = (dA/du[1]) u - dsm/du[1]
        tridiagonal<false>(J_.lower[ku].v, J_.diago[ku].v, J_.upper[ku].v, u_new_.data(),
                           J_.sm[sm_family(ku)].v, column_);
        // z goes with the next solve of the same matrix: the residual's, or
        // at the accepted profile the first tangent's (main_tangent(k, 0)
        // then finds its y here). Both right-hand sides are formed before
        // either solve, from what the Python engine forms them from. The
        // round-off floor needs z first: z is then solved alone.
        bool z_done = false;
        bool accept = met;
        if (!met && updates_.size() >= 3) {
            if (!floor_known_) {  // computed once per step, even when it comes out NaN
                solve_z();
                z_done = true;
                floor_ = roundoff_floor();
                floor_known_ = true;
            }
            if (updates_.back() <= floor_) accept = floor_used_ = true;
        }
        if (!accept && updates_.size() == maxiter) {
            if (std::strcmp(newton_verdict(updates_, floor_, scale, model_.tol, bXs_, min_front, F_.Vk),
                            "stagnated") != 0) {
                newton_failed(scale, min_front, true);
            }
            accept = stagnated_ = true;
        }
        if (accept) {
            if (model_.P > 0) {
                if (!met) {  // the tangents need the full Jacobian (same u[1] family)
                    jhost_.rewind();
                    J_ = mainsystem::jacobianF(jhost_, ja);
                }
                tangent_rhs(k, 0);
                if (z_done) {
                    solve(rhs_);
                } else {
                    solve_with_column(rhs_);
                }
            } else if (!z_done) {
                solve_z();
            }
            break;
        }
        tridiagonal<false>(F_.lower.v, F_.diagonal.v, F_.upper.v, u_new_.data(), F_.sm.v, prod_);
        if (z_done) {
            solve(prod_);
        } else {
            solve_with_column(prod_);
        }
        correct(du.data());
        for (std::int32_t i = 0; i < n; ++i) u_new_[i] = u_new_[i] - du[i];
        last_ = max_abs(du);
        updates_.push_back(last_);
        if (!std::isfinite(last_)) newton_failed(1.0, min_front, false);
    }
    Vk_ = F_.Vk;
    Wk_ = F_.Wk;
    R_new_ = bR_ + dt * Wk_;
    Xs_new_ = bXs_ + dt * Vk_;
    iterations_ = static_cast<std::int64_t>(updates_.size());
}

void Engine::solve_z() {
    solver::thomas_solution(as_const(F_.lower.v), as_const(F_.diagonal.v), as_const(F_.upper.v),
                            cview(column_), view(cp_), view(z_), view(z_), model_.n);
    check_border();
}

double Engine::roundoff_floor() {
    // s = |diag u| + |sm|, then + |lower u-| (from row 1), + |upper u+| (to
    // row n-2); the bordered solve of s signed as the diagonal, its largest
    // entry times eps. rhs_ is free here (the update is formed after).
    const std::int32_t n = model_.n;
    const double* lo = reinterpret_cast<const double*>(F_.lower.v.data);
    const double* di = reinterpret_cast<const double*>(F_.diagonal.v.data);
    const double* up = reinterpret_cast<const double*>(F_.upper.v.data);
    const double* sm = reinterpret_cast<const double*>(F_.sm.v.data);
    const double* u = u_new_.data();
    for (std::int32_t i = 0; i < n; ++i) {
        double s = std::fabs(di[i] * u[i]) + std::fabs(sm[i]);
        if (i > 0) s = s + std::fabs(lo[i] * u[i - 1]);
        if (i + 1 < n) s = s + std::fabs(up[i] * u[i + 1]);
        prod_[i] = std::copysign(s, di[i]);
    }
    solve(prod_);
    correct(rhs_.data());
    return std::numeric_limits<double>::epsilon() * max_abs(rhs_);
}

void Engine::newton_failed(double scale, double min_front, bool finite) {
    Stopped s = stopped(finite ? StopCause::NoConvergence : StopCause::Diverged);
    s.stop.last = last_;
    s.stop.verdict = newton_verdict(updates_, floor_, scale, model_.tol, bXs_, min_front, F_.Vk);
    s.stop.updates = updates_;
    if (floor_known_) s.stop.floor = floor_;
    s.stop.test = finite ? model_.tol * scale : std::numeric_limits<double>::quiet_NaN();
    throw s;
}

const char* newton_verdict(const std::vector<double>& updates, double floor, double scale, double tol,
                           double Xs0, double min_front, double V) {
    const double last = updates.back();
    if (V < 0.0 && min_front <= 0.5 * Xs0) return "dissolving";
    if (!std::isfinite(last)) return "diverged";
    // max() and min() of the last four, each keeping the first of equals.
    const std::size_t m = updates.size();
    const std::size_t from = m > 4 ? m - 4 : 0;
    double hi = updates[from], lo = updates[from];
    for (std::size_t i = from + 1; i < m; ++i) {
        if (updates[i] > hi) hi = updates[i];
        if (updates[i] < lo) lo = updates[i];
    }
    if (!std::isnan(floor) && last <= 100.0 * std::max(floor, tol * scale) && hi <= 10.0 * lo) {
        return "stagnated";
    }
    if (m >= 3 && last > updates[m - 2] && updates[m - 2] > updates[m - 3]) return "diverged";
    return "slow";
}

void Engine::tangent_rhs(std::int32_t k, std::int32_t p) {
    // rhs = (dsm/dujm) dujm + sum over inputs of (dsm/dk - (dA/dk) u) dk
    const std::int32_t n = model_.n;
    const std::size_t at = static_cast<std::size_t>(p) * static_cast<std::size_t>(model_.steps) + k;
    const double* dujm = bdu_ + static_cast<std::size_t>(p) * n;
    for (std::int32_t i = 0; i < n; ++i) rhs_[i] = el(J_.sm[mainsystem::kSmUjm].v, i) * dujm[i];
    const struct {
        int key, smkey;
        double dk;
    } terms[] = {
        {kCm, sm_family(kCm), model_.dCm[at]}, {kDj, sm_family(kDj), model_.dDj[at]},
        {kdX, sm_family(kdX), model_.ddXdt[at]}, {kR, sm_family(kR), bdR_[p]},
        {kXs, sm_family(kXs), bdXs_[p]},
    };
    for (const auto& t : terms) {
        if (t.dk == 0.0) continue;
        tridiagonal<true>(J_.lower[t.key].v, J_.diago[t.key].v, J_.upper[t.key].v, u_new_.data(),
                          J_.sm[t.smkey].v, prod_);
        for (std::int32_t i = 0; i < n; ++i) rhs_[i] = rhs_[i] + t.dk * prod_[i];
    }
    // A parameter that moves the front velocity at fixed profile (the
    // crystal's composition): the rows see u[1] only through Vk, so their
    // derivative in Vk is their "5u" derivative over DFV["5u"].
    const double dV_direct = direct_velocity(k, p);
    if (dV_direct != 0.0) {
        const double c = dV_direct / J_.DFV[kVu];
        tridiagonal<true>(J_.lower[ku].v, J_.diago[ku].v, J_.upper[ku].v, u_new_.data(),
                          J_.sm[sm_family(ku)].v, prod_);
        for (std::int32_t i = 0; i < n; ++i) rhs_[i] = rhs_[i] + c * prod_[i];
    }
}

double Engine::direct_velocity(std::int32_t k, std::int32_t p) const {
    // The front velocity's change at fixed profile, relative change times
    // the step's Vk (of the last functionF, the converged profile's).
    double rel = model_.dV == nullptr ? 0.0 : model_.dV[static_cast<std::size_t>(p) * model_.steps + k];
    if (combined_) rel = rel + scheme_velocity(k, p);
    return rel * F_.Vk;
}

bool Engine::unseen(std::int32_t k, std::int32_t p) const {
    // Nothing of the step moves with the parameter: its coefficients, the
    // start-of-step radii and profile, the front velocity and the step length.
    const std::size_t at = static_cast<std::size_t>(p) * static_cast<std::size_t>(model_.steps) + k;
    if (!(model_.dCm[at] == 0.0 && model_.dDj[at] == 0.0 && model_.ddXdt[at] == 0.0 && bdR_[p] == 0.0 &&
          bdXs_[p] == 0.0)) {
        return false;
    }
    if (model_.dV != nullptr && model_.dV[at] != 0.0) return false;
    if (model_.dtime != nullptr && model_.dtime[at] != 0.0) return false;
    if (combined_ && scheme_velocity(k, p) != 0.0) return false;
    const double* dujm = bdu_ + static_cast<std::size_t>(p) * model_.n;
    for (std::int32_t i = 0; i < model_.n; ++i) {
        if (dujm[i] != 0.0) return false;
    }
    return true;
}

void Engine::main_tangent(std::int32_t k, std::int32_t p) {
    // J du = rhs, with the converged step's Newton matrix.
    const std::int32_t n = model_.n;
    const std::size_t at = static_cast<std::size_t>(p) * static_cast<std::size_t>(model_.steps) + k;
    const double dt = bdt_;
    const double dCm = model_.dCm[at], dDj = model_.dDj[at], ddX = model_.ddXdt[at];
    const double dR0 = bdR_[p], dXs0 = bdXs_[p];
    double* du = du_new_.data() + static_cast<std::size_t>(p) * n;
    if (unseen(k, p)) {
        // A parameter the main species does not see (a trace law's): its tangent stays zero.
        std::fill(du, du + n, 0.0);
        dV_new_[p] = dW_new_[p] = dVk_[p] = dWk_[p] = dR_new_[p] = dXs_new_[p] = 0.0;
        return;
    }
    if (p > 0) {  // the first one was solved beside z
        tangent_rhs(k, p);
        solve(rhs_);
    }
    correct(du);
    const double dVk = ((((J_.DFV[kVCm] * dCm + J_.DFV[kVDj] * dDj) + J_.DFV[kVu] * du[1]) +
                         J_.DFV[kVR] * dR0) + J_.DFV[kVXs] * dXs0) + direct_velocity(k, p);
    const double dWk = J_.DFW[kWdX] * ddX + J_.DFW[kWR] * dR0;
    dV_new_[p] = dVk;
    dW_new_[p] = dWk;
    dR_new_[p] = dR0 + dt * dWk;
    dXs_new_[p] = dXs0 + dt * dVk;
    // A stretched step's rates were scaled at a fixed length: the velocities
    // found are the true ones times the stretch.
    const double e = model_.dtime == nullptr ? 0.0 : model_.dtime[at];
    dVk_[p] = e != 0.0 ? dVk - e * Vk_ : dVk;
    dWk_[p] = e != 0.0 ? dWk - e * Wk_ : dWk;
}

void Engine::trace_step(std::int32_t k) {
    resorbing_ = Xs_new_ < Xs_;
    if (resorbing_) {
        release();
        resorb_step(k);
        return;
    }
    const std::int32_t n = model_.n, ntr = model_.ntr;
    const std::size_t row = static_cast<std::size_t>(k) * ntr;
    const std::size_t nt = static_cast<std::size_t>(n) * ntr;
    const double dt = bdt_;
    const double Thj = model_.Thj[k];
    StepProperties props;
    props.diff = model_.diff + row;
    props.kd = model_.kd + row;
    if (model_.P == 0) {
        thost_.begin(props);
        const trace::FunctionFTrArgs a{cview(model_.xi, n), Vk_, Wk_, cview2(btr_, n, ntr),
                                       Xs_new_, R_new_, dt, Thj};
        const Array2 out = trace::functionFTr(thost_, a);
        copy_rows(out.v, trace_new_.data(), n, ntr);
        return;
    }
    props.ddiff = model_.ddiff + row;
    props.dkd = model_.dkd + row;
    for (std::int32_t p = 0; p < model_.P; ++p) {
        const std::size_t at = static_cast<std::size_t>(p) * static_cast<std::size_t>(model_.steps) + k;
        double alphaj = model_.alpha[at];
        StepProperties along = props;
        if (direct(p)) {
            // The property values along the parameter: the temperature
            // derivatives times alphaj plus the direct ones, the call made
            // with alphaj = 1 (derivativeFTr is linear in those products).
            const double* dD = model_.dtraceD + (static_cast<std::size_t>(p) * model_.steps + k) * ntr;
            const double* dK = model_.dtraceK + (static_cast<std::size_t>(p) * model_.steps + k) * ntr;
            for (std::int32_t s = 0; s < ntr; ++s) {
                tangent_ddiff_[s] = props.ddiff[s] * alphaj + dD[s];
                tangent_dkd_[s] = props.dkd[s] * alphaj + dK[s];
            }
            along.ddiff = tangent_ddiff_.data();
            along.dkd = tangent_dkd_.data();
            alphaj = 1.0;
        }
        thost_.begin(along);
        const trace::DerivativeFTrArgs a{cview(model_.xi, n), Vk_, Wk_, dV_new_[p], dW_new_[p],
                                         cview2(btr_, n, ntr),
                                         cview2(bdtr_ + p * nt, n, ntr), Xs_new_, dXs_new_[p],
                                         R_new_, dR_new_[p], dt, Thj, alphaj};
        const auto out = trace::derivativeFTr(thost_, a);
        // The step itself is the same for every parameter.
        if (p == 0) copy_rows(out.first.v, trace_new_.data(), n, ntr);
        copy_rows(out.second.v, dtrace_new_.data() + p * nt, n, ntr);
    }
}

void Engine::release() {
    // From the face inward, zone by zone down to the zone Xs_new_ lies in:
    // each weighs b^3 - a^3 = (b - a)(b^2 + ab + a^2) over the part [a, b]
    // dissolved, with derivative 3 (b^2 b' - a^2 a'); the mean is the
    // weighted compositions over the weights (engine/zoning.py: released).
    const std::int32_t ntr = model_.ntr, P = model_.P;
    const std::size_t len = static_cast<std::size_t>(model_.steps) + 1;
    const double radius = Xs_new_;
    double total = 0.0;
    std::vector<double>& content = mean_;
    std::vector<double>& d_content = dmean_;
    std::fill(content.begin(), content.end(), 0.0);
    std::fill(d_content.begin(), d_content.end(), 0.0);
    std::vector<double>& d_total = dtotal_;
    std::fill(d_total.begin(), d_total.end(), 0.0);
    std::size_t i = zones_.size() - 1;
    while (true) {
        const Zone& z = zones_[i];
        const double b = rec_.Xs[z.edge];
        const bool last = i == 0 || rec_.Xs[zones_[i - 1].edge] <= radius;
        const double a = last ? radius : rec_.Xs[zones_[i - 1].edge];
        const double w = (b - a) * ((b * b + a * b) + a * a);
        total = total + w;
        const double* v = rec_.rim + static_cast<std::size_t>(z.grown) * ntr;
        for (std::int32_t s = 0; s < ntr; ++s) content[s] = content[s] + v[s] * w;
        for (std::int32_t p = 0; p < P; ++p) {
            const double db = rec_.dXs[p * len + z.edge];
            const double da = last ? dXs_new_[p] : rec_.dXs[p * len + zones_[i - 1].edge];
            const double dw = 3.0 * ((b * b) * db - (a * a) * da);
            d_total[p] = d_total[p] + dw;
            const double* dv = rec_.drim + (p * len + z.grown) * ntr;
            double* dc = d_content.data() + static_cast<std::size_t>(p) * ntr;
            for (std::int32_t s = 0; s < ntr; ++s) dc[s] = dc[s] + (dv[s] * w + v[s] * dw);
        }
        if (last) break;
        --i;
    }
    for (std::int32_t s = 0; s < ntr; ++s) mean_[s] = content[s] / total;
    for (std::int32_t p = 0; p < P; ++p) {
        double* dc = dmean_.data() + static_cast<std::size_t>(p) * ntr;
        for (std::int32_t s = 0; s < ntr; ++s) dc[s] = (dc[s] - mean_[s] * d_total[p]) / total;
    }
}

void Engine::resorb_step(std::int32_t k) {
    // Every species three times over in one kernel call: the old profile
    // with a front that takes up nothing, and a profile of ones with that
    // front and with the probe's; then c = c(K = 0) + mean G with
    // G = (b(probe) - b(0)) / (probe b_0(probe)) (engine/python.py: Resorbing).
    const std::int32_t n = model_.n, ntr = model_.ntr, m = 3 * model_.ntr;
    const std::size_t row = static_cast<std::size_t>(k) * ntr;
    const std::size_t nt = static_cast<std::size_t>(n) * ntr;
    const double dt = bdt_;
    const double Thj = model_.Thj[k];
    const double* diff = model_.diff + row;
    // The probe: -(1 + D / |dxi_0 h V|), D in kernel units.
    const double dV = ((model_.xi[1] - model_.xi[0]) * (R_new_ - Xs_new_)) * Vk_;
    for (std::int32_t s = 0; s < ntr; ++s) {
        probe_[s] = -(1.0 + (diff[s] / model_.dscale) / -dV);
        for (std::int32_t c = 0; c < 3; ++c) diff3_[c * ntr + s] = diff[s];
        kd3_[2 * ntr + s] = probe_[s];
    }
    for (std::int32_t i = 0; i < n; ++i) {
        double* to = trace3_.data() + static_cast<std::size_t>(i) * m;
        for (std::int32_t s = 0; s < ntr; ++s) to[s] = btr_[i * ntr + s];
        for (std::int32_t s = ntr; s < m; ++s) to[s] = 1.0;
    }
    StepProperties props;
    props.diff = diff3_.data();
    props.kd = kd3_.data();
    props.ddiff = ddiff3_.data();
    props.dkd = dkd3_.data();
    // The step from the kernel's [n][3 ntr] result.
    const auto given_back = [&](const View2& out) {
        for (std::int32_t s = 0; s < ntr; ++s) q_[s] = probe_[s] * out.unchecked(0, 2 * ntr + s);
        for (std::int32_t i = 0; i < n; ++i) {
            for (std::int32_t s = 0; s < ntr; ++s) {
                const double G = (out.unchecked(i, 2 * ntr + s) - out.unchecked(i, ntr + s)) / q_[s];
                G_[i * ntr + s] = G;
                trace_new_[i * ntr + s] = out.unchecked(i, s) + mean_[s] * G;
            }
        }
    };
    const auto cview3 = [&](const std::vector<double>& v) { return cview2(v.data(), n, m); };
    if (model_.P == 0) {
        rhost_.begin(props);
        const trace::FunctionFTrArgs a{cview(model_.xi, n), Vk_, Wk_, cview3(trace3_), Xs_new_, R_new_, dt, Thj};
        const Array2 out = trace::functionFTr(rhost_, a);
        given_back(out.v);
        return;
    }
    for (std::int32_t p = 0; p < model_.P; ++p) {
        const std::size_t at = static_cast<std::size_t>(p) * static_cast<std::size_t>(model_.steps) + k;
        double alphaj = model_.alpha[at];
        const double* ddiff = model_.ddiff + row;
        if (direct(p)) {
            // As trace_step: the whole derivatives along the parameter, alphaj = 1.
            const double* dD = model_.dtraceD + (static_cast<std::size_t>(p) * model_.steps + k) * ntr;
            for (std::int32_t s = 0; s < ntr; ++s) tangent_ddiff_[s] = ddiff[s] * alphaj + dD[s];
            ddiff = tangent_ddiff_.data();
            alphaj = 1.0;
        }
        for (std::int32_t s = 0; s < ntr; ++s) {
            for (std::int32_t c = 0; c < 3; ++c) ddiff3_[c * ntr + s] = ddiff[s];
        }
        const double* dtr = bdtr_ + p * nt;
        for (std::int32_t i = 0; i < n; ++i) {
            double* to = dtrace3_.data() + static_cast<std::size_t>(i) * m;
            for (std::int32_t s = 0; s < ntr; ++s) to[s] = dtr[i * ntr + s];
            for (std::int32_t s = ntr; s < m; ++s) to[s] = 0.0;
        }
        rhost_.begin(props);
        const trace::DerivativeFTrArgs a{cview(model_.xi, n), Vk_, Wk_, dV_new_[p], dW_new_[p],
                                         cview3(trace3_), cview3(dtrace3_), Xs_new_, dXs_new_[p],
                                         R_new_, dR_new_[p], dt, Thj, alphaj};
        const auto out = trace::derivativeFTr(rhost_, a);
        const View2& u3 = out.first.v;
        const View2& w3 = out.second.v;
        if (p == 0) given_back(u3);
        const double* dm = dmean_.data() + static_cast<std::size_t>(p) * ntr;
        double* dnew = dtrace_new_.data() + p * nt;
        for (std::int32_t s = 0; s < ntr; ++s) {
            // dG = (b'(probe) - b'(0)) / q - G * (b_0'(probe) / b_0(probe))
            const double r = w3.unchecked(0, 2 * ntr + s) / u3.unchecked(0, 2 * ntr + s);
            for (std::int32_t i = 0; i < n; ++i) {
                const double G = G_[i * ntr + s];
                const double dG = (w3.unchecked(i, 2 * ntr + s) - w3.unchecked(i, ntr + s)) / q_[s] - G * r;
                dnew[i * ntr + s] = (w3.unchecked(i, s) + dm[s] * G) + mean_[s] * dG;
            }
        }
    }
}

void Engine::settle_zones(std::int32_t j, double before) {
    // A step that grew the crystal lays its zone over it; one that dissolved
    // it removes the zones wholly beyond its front and cuts the one the
    // front stops in (engine/zoning.py: grow, retreat).
    const double r = rec_.Xs[j];
    if (r > before) {
        zones_.push_back(Zone{j, j});
    } else if (r < before) {
        while (zones_.size() > 1 && rec_.Xs[zones_[zones_.size() - 2].edge] >= r) zones_.pop_back();
        zones_.back().edge = j;
    }
}

void Engine::rebuild_zones() {
    // The steps the records hold, as the run made them (engine/zoning.py: replay).
    zones_.assign(1, Zone{0, 0});
    for (std::int32_t j = 1; j <= model_.start && std::isfinite(rec_.Xs[j]); ++j) {
        settle_zones(j, rec_.Xs[zones_.back().edge]);
    }
}

void Engine::step_start(std::int32_t k) {
    // What the step's backward-Euler solve starts from (engine/python.py:
    // step_start): the state and the step, or with BDF2 after the first
    // step the state y_k + a (y_k - y_k-1), a = w^2 / (1 + 2w), and the
    // length dt (1 + w) / (1 + 2w), w = dt / dt_prev, for the profiles,
    // the radii and their tangents.
    const double dt = model_.times[k + 1] - model_.times[k];
    combined_ = model_.bdf2 && have_previous_;
    if (!combined_) {
        bu_ = u_.data(), btr_ = trace_.data(), bdu_ = du_.data(), bdtr_ = dtrace_.data();
        bdR_ = dR_.data(), bdXs_ = dXs_.data();
        bR_ = R_, bXs_ = Xs_, bdt_ = dt;
        return;
    }
    const double w = dt / (model_.times[k] - model_.times[k - 1]);
    const double a = w * w / (1.0 + 2.0 * w);
    const auto comb = [a](const std::vector<double>& x, const std::vector<double>& y, std::vector<double>& out) {
        out.resize(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] + a * (x[i] - y[i]);
        return out.data();
    };
    bu_ = comb(u_, pu_, cu_);
    btr_ = comb(trace_, ptrace_, ctrace_);
    bdu_ = comb(du_, pdu_, cdu_);
    bdtr_ = comb(dtrace_, pdtrace_, cdtrace_);
    bdR_ = comb(dR_, pdR_, cdR_);
    bdXs_ = comb(dXs_, pdXs_, cdXs_);
    bR_ = R_ + a * (R_ - pR_);
    bXs_ = Xs_ + a * (Xs_ - pXs_);
    bdt_ = dt * (1.0 + w) / (1.0 + 2.0 * w);
    // The shell width the front velocity sees: extrapolated to the step's
    // end, through Czirc' = Cm - (Cm - Czirc) f (engine/python.py: FrontWidth).
    w_ = w;
    const double h = R_ - Xs_;
    width_ = h + w * (h - (pR_ - pXs_));
    hbase_ = bR_ - bXs_;
    f_ = width_ / hbase_;
}

double Engine::scheme_velocity(std::int32_t k, std::int32_t p) const {
    // The front velocity's relative change at fixed profile that the
    // kernels' Jacobian (Czirc' fixed, the combined width) leaves out.
    const std::size_t at = static_cast<std::size_t>(p) * static_cast<std::size_t>(model_.steps) + k;
    const double dCm = model_.dCm[at], Cm = model_.Cm[k], Czirc = model_.Czirc;
    const double dh = dR_[p] - dXs_[p];
    const double d_width = dh + w_ * (dh - (pdR_[p] - pdXs_[p]));
    const double d_base = bdR_[p] - bdXs_[p];
    return (-(1.0 - 1.0 / f_) * (dCm / (Cm - Czirc)) + d_base / hbase_) - d_width / width_;
}

void Engine::advance(std::int32_t k) {
    step_start(k);
    newton_step(k);
    if (!(0.0 < Xs_new_ && Xs_new_ < R_new_)) {
        Stopped s = stopped(StopCause::ShellClosed);
        s.stop.Xs = Xs_new_;
        s.stop.R = R_new_;
        throw s;
    }
    for (std::int32_t p = 0; p < model_.P; ++p) main_tangent(k, p);
    coef_.Czirc = model_.Czirc;
    if (model_.ntr > 0) trace_step(k);
    // The step is done: it becomes the state (and the state the one before).
    if (model_.bdf2) {
        pu_ = u_, ptrace_ = trace_, pdu_ = du_, pdtrace_ = dtrace_, pdR_ = dR_, pdXs_ = dXs_;
        pR_ = R_, pXs_ = Xs_;
        have_previous_ = true;
    }
    u_.swap(u_new_);
    trace_.swap(trace_new_);
    du_.swap(du_new_);
    dtrace_.swap(dtrace_new_);
    dR_.swap(dR_new_);
    dXs_.swap(dXs_new_);
    R_ = R_new_;
    const double before = Xs_;
    Xs_ = Xs_new_;
    record(k + 1);
    if (model_.ntr > 0) settle_zones(k + 1, before);
}

void Engine::record(std::int32_t j) {
    const std::int32_t n = model_.n, ntr = model_.ntr, P = model_.P;
    const std::size_t len = static_cast<std::size_t>(model_.steps) + 1;
    const std::size_t nt = static_cast<std::size_t>(n) * ntr;
    rec_.Xs[j] = Xs_;
    rec_.R[j] = R_;
    for (std::int32_t p = 0; p < P; ++p) {
        rec_.dXs[p * len + j] = dXs_[p];
        rec_.dR[p * len + j] = dR_[p];
    }
    if (j > 0) {
        const std::int32_t k = j - 1;
        rec_.T[j] = model_.Thj[k];
        rec_.V[j] = Vk_;
        rec_.W[j] = Wk_;
        rec_.iterations[j] = iterations_;
        for (std::int32_t p = 0; p < P; ++p) {
            rec_.dV[p * len + j] = dVk_[p];
            rec_.dW[p * len + j] = dWk_[p];
        }
        if (resorbing_) {
            // What the crystal gave back in this step, per volume, and its tangents.
            for (std::int32_t s = 0; s < ntr; ++s) rec_.rim[j * ntr + s] = mean_[s];
            for (std::int32_t p = 0; p < P; ++p) {
                std::copy(dmean_.begin() + p * ntr, dmean_.begin() + (p + 1) * ntr, rec_.drim + (p * len + j) * ntr);
            }
        } else {
            // What the crystal grows from in this step: Kd times the melt at the front.
            const double* kd = model_.kd + static_cast<std::size_t>(k) * ntr;
            for (std::int32_t s = 0; s < ntr; ++s) rec_.rim[j * ntr + s] = kd[s] * trace_[s];
            for (std::int32_t p = 0; p < P && ntr > 0; ++p) {
                const std::size_t at = static_cast<std::size_t>(p) * model_.steps + k;
                const double* dkd = model_.dkd + static_cast<std::size_t>(k) * ntr;
                const double* dtr = dtrace_.data() + p * nt;
                double* out = rec_.drim + (p * len + j) * ntr;
                for (std::int32_t s = 0; s < ntr; ++s) {
                    out[s] = (dkd[s] * model_.alpha[at]) * trace_[s] + kd[s] * dtr[s];
                }
                if (direct(p)) {  // and Kd's own change along the parameter
                    const double* dK = model_.dtraceK + (static_cast<std::size_t>(p) * model_.steps + k) * ntr;
                    for (std::int32_t s = 0; s < ntr; ++s) out[s] = out[s] + dK[s] * trace_[s];
                }
            }
        }
    }
    const std::int64_t slot = model_.slot[j];
    if (slot < 0) return;
    const std::size_t saved = static_cast<std::size_t>(slot);
    std::memcpy(rec_.U + saved * n, u_.data(), sizeof(double) * n);
    if (ntr > 0) std::memcpy(rec_.TR + saved * nt, trace_.data(), sizeof(double) * nt);
    const std::size_t nsaved = static_cast<std::size_t>(model_.saved);
    for (std::int32_t p = 0; p < P; ++p) {
        std::memcpy(rec_.dU + (p * nsaved + saved) * n, du_.data() + p * n, sizeof(double) * n);
        if (ntr > 0) {
            std::memcpy(rec_.dTR + (p * nsaved + saved) * nt, dtrace_.data() + p * nt,
                        sizeof(double) * nt);
        }
    }
}

void Engine::keep_last() {
    std::copy(u_.begin(), u_.end(), rec_.last_u);
    std::copy(du_.begin(), du_.end(), rec_.last_du);
    std::copy(trace_.begin(), trace_.end(), rec_.last_trace);
    std::copy(dtrace_.begin(), dtrace_.end(), rec_.last_dtrace);
}

bool Engine::run(Stop& stop, const StepHook& hook) {
    const bool complete = steps(stop, hook);
    keep_last();
    return complete;
}

bool Engine::steps(Stop& stop, const StepHook& hook) {
    if (model_.start == 0) {
        rec_.T[0] = model_.T0;
        record(0);
    }
    if (model_.ntr > 0) rebuild_zones();
    for (std::int32_t k = model_.start; k < model_.steps; ++k) {
        try {
            try {
                advance(k);
            } catch (const FloatDivisionByZero&) {
                throw stopped(StopCause::Division, "a kernel");
            } catch (const SolverDivisionByZero&) {
                throw stopped(StopCause::Division, "the tridiagonal solver");
            }
        } catch (Stopped& s) {
            stop = s.stop;
            stop.step = k + 1;
            stop.t = model_.times[k + 1];
            if (stop.cause != StopCause::ShellClosed) {
                stop.Xs = Xs_;
                stop.R = R_;
            }
            return false;
        }
        // After the swap the *_new_ arrays hold the state before the step.
        const StepView view{&u_,     &du_,     &trace_,     &dtrace_,    &u_new_,
                            &du_new_, &trace_new_, &dtrace_new_, floor_used_, stagnated_,
                            Xs_,     R_,       Vk_,         Wk_};
        if (hook && !hook(k + 1, view)) {
            const double t_next = k + 1 < model_.steps ? model_.times[k + 2] : model_.times[k + 1];
            stop = Stop{};
            stop.cause = StopCause::Interrupted;
            stop.step = k + 2;
            stop.t = t_next;
            stop.Xs = Xs_;
            stop.R = R_;
            return k + 1 == model_.steps;
        }
    }
    return true;
}

}  // namespace movifront::engine
