// What the trace kernels share for running a call without Python: zeroed
// storage of their own for the per-species systems, and the module's solver
// called directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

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

}  // namespace movifront::trace
