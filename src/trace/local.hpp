// Where a trace kernel keeps its per-species systems and how it solves them,
// chosen once per call: zeroed storage of its own solved by the module's
// solver called directly, or the host's arrays solved through the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <memory>
#include <utility>

#include "../common/host.hpp"
#include "../common/views.hpp"
#include "../solver/thomas.hpp"

namespace movifront::trace {

// Zero-filled doubles owned by the kernel for the rest of the call, handed
// out as contiguous views one after the other.
class LocalArrays {
public:
    LocalArrays() = default;
    LocalArrays(const LocalArrays&) = delete;
    LocalArrays& operator=(const LocalArrays&) = delete;
    ~LocalArrays() { std::free(data_); }

    // Room for `count` doubles; false (and nothing held) when the memory
    // cannot be had, so that the caller can take the path through Python.
    bool allocate(std::size_t count) {
        data_ = static_cast<double*>(std::calloc(count == 0 ? 1 : count, sizeof(double)));
        return data_ != nullptr;
    }
    // The next n doubles (n >= 0).
    View1 next(std::int32_t n) {
        View1 v{reinterpret_cast<char*>(data_ + used_), n,
                static_cast<std::ptrdiff_t>(sizeof(double))};
        used_ += static_cast<std::size_t>(n);
        return v;
    }

private:
    double* data_ = nullptr;
    std::size_t used_ = 0;
};

// The first result of thomas_vecteurs(lower, diago, upper, sm) as the
// module's own function computes it: the same elimination over the same n
// rows (the length of sm), with cp and x zero-filled or holding only entries
// the elimination rewrites before it reads them. x, kernel storage apart
// from the system and cp, also holds the modified right-hand side until the
// back substitution overwrites it, and the squared norm, which the trace
// kernels never use, is not summed. Its zero pivot is reported as the
// solver's.
inline void solve_own(const View1& lower, const View1& diago, const View1& upper, const View1& sm,
                      const View1& cp, const View1& x) {
    try {
        solver::thomas_solution(as_const(lower), as_const(diago), as_const(upper), as_const(sm),
                                cp, x, x, static_cast<std::int32_t>(sm.n));
    } catch (const FloatDivisionByZero&) {
        throw SolverDivisionByZero{};
    }
}

// Two systems solved side by side (solver::thomas_solution_pair), each x
// holding its modified right-hand side until the substitution overwrites
// it; a zero pivot in either is reported as the solver's.
inline void solve_own_pair(const solver::System& a, const solver::System& b) {
    try {
        solver::thomas_solution_pair(a, b, static_cast<std::int32_t>(a.sm.n));
    } catch (const FloatDivisionByZero&) {
        throw SolverDivisionByZero{};
    }
}

// A solution as the species loop reads it: from the kernel's own x, or
// from what the host's solver returned (its plain doubles when it offers
// them, with their range check, else item by item). `visit` hands the loop
// a reader of the one kind this solution has, so the loop over its items is
// compiled once per kind and tests nothing per item:
//   item(i)          float(item i)
//   times(coef, i)   float(coef * item i)
//   kOwn             the kernel's own storage (every index in range)
class Solved {
public:
    struct Own {
        static constexpr bool kOwn = true;
        View1 x;
        double item(std::int32_t i) const { return x.unchecked(i); }
        double times(double coef, std::int32_t i) const { return coef * x.unchecked(i); }
    };
    struct Direct {
        static constexpr bool kOwn = false;
        const CView1* d;
        double item(std::int32_t i) const { return (*d)(i); }
        double times(double coef, std::int32_t i) const { return coef * (*d)(i); }
    };
    struct Items {
        static constexpr bool kOwn = false;
        Solution* s;
        double item(std::int32_t i) const { return s->item(i); }
        double times(double coef, std::int32_t i) const { return s->times(coef, i); }
    };

    Solved() = default;
    explicit Solved(View1 own) : own_(true), x_(own) {}
    explicit Solved(std::unique_ptr<Solution> s) : sol_(std::move(s)), direct_(sol_->direct()) {}

    template <class F>
    decltype(auto) visit(F&& f) const {
        if (own_) return f(Own{x_});
        if (direct_ != nullptr) return f(Direct{direct_});
        return f(Items{sol_.get()});
    }
    // Column k of `out` = items 0 .. n-1, in order.
    void copy_to(const View2& out, std::int32_t k, std::int32_t n) const {
        visit([&](const auto& r) {
            for (std::int32_t i = 0; i < n; ++i) out(i, k) = r.item(i);
        });
    }

private:
    bool own_ = false;
    View1 x_{};
    std::unique_ptr<Solution> sol_;
    const CView1* direct_ = nullptr;
};

// The species loop's arrays and solves. Own storage is taken when the host
// says no later call could be told apart (TraceHost::own_solver) and the
// memory can be had; the loop then runs without Python, and its arrays may
// be read through plain pointers. Otherwise every array and solve is the
// host's, in the order the loop asks for them.
class Workspace {
public:
    // `own`: the host's own_solver(); `count`: the doubles the loop's arrays
    // and solutions need in own storage.
    Workspace(TraceHost& host, bool own, std::size_t count)
        : host_(host), own_(own && local_.allocate(count)) {}

    bool own() const { return own_; }

    // An array of n zeros for the whole loop: own storage, or host.zeros(n)
    // when the array goes to the solver and host.scratch(n) when nobody
    // sees it.
    Array1 array(std::int32_t n, bool to_solver) {
        if (own_) return Array1{local_.next(n), nullptr};
        return to_solver ? host_.zeros(n) : host_.scratch(n);
    }
    // `a` for the next species: in own storage the same array (every entry
    // the loop reads is rewritten first); from the host a new array, the old
    // one let go once its successor exists, as rebinding a name would.
    void renew(Array1& a, std::int32_t n) {
        if (own_) {
            if (a.v.data == nullptr) a.v = local_.next(n);
            return;
        }
        const Array1 fresh = host_.zeros(n);
        host_.drop(a);
        a = fresh;
    }
    // thomas_vecteurs(lower, diago, upper, sm)[0]; in own storage into x
    // (an array of sm.n from array()), with cp shared by every solve.
    Solved solve(const Array1& lower, const Array1& diago, const Array1& upper, const Array1& sm,
                 const Array1& x) {
        if (!own_) return Solved(host_.solve(lower, diago, upper, sm));
        if (cp_.data == nullptr) cp_ = local_.next(static_cast<std::int32_t>(sm.v.n) - 1);
        solve_own(lower.v, diago.v, upper.v, sm.v, cp_, x.v);
        return Solved(x.v);
    }

private:
    TraceHost& host_;
    LocalArrays local_;
    bool own_;
    View1 cp_{};
};

}  // namespace movifront::trace
