// Implicit step of the trace species and its forward sensitivity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "../common/host.hpp"

namespace movifront::trace {

// Element [i, j] of a 2-D argument with both indices tested before either is
// reported, so that an access missing its column names axis 1 even when the
// row is missing too (a None view has neither).
inline const double& at(const CView2& v, std::ptrdiff_t i, std::ptrdiff_t j) {
    int bad = -1;
    if (i < 0) i += v.n0;
    if (i < 0 || i >= v.n0) bad = 0;
    if (j < 0) j += v.n1;
    if (j < 0 || j >= v.n1) bad = 1;
    if (bad >= 0) throw IndexOutOfBounds{bad};
    return v.unchecked(i, j);
}

// functionFTr(xi, Vj, Wj, ujm, Xs, R, dts, Thj, constants), converted.
struct FunctionFTrArgs {
    CView1 xi;       // n
    double Vj, Wj;
    CView2 ujm;      // [node, species], rows 1..n-2 read
    double Xs, R, dts, Thj;
    static constexpr ArgIndex xi_arg = 0, ujm_arg = 3, constants = 8;
};

// Returns uTrjk (n x ntr).
Array2 functionFTr(TraceHost& host, const FunctionFTrArgs& a);

// derivativeFTr(xi, Vj, Wj, DVj, DWj, ujm, vjm, Xs, DXs, R, DR, dts, Thj,
//               alphaj, constants), converted.
struct DerivativeFTrArgs {
    CView1 xi;
    double Vj, Wj, DVj, DWj;
    CView2 ujm, vjm;
    double Xs, DXs, R, DR, dts, Thj, alphaj;
    static constexpr ArgIndex xi_arg = 0, ujm_arg = 5, constants = 14;
};

// Returns (uTrjk, wTrjk).
std::pair<Array2, Array2> derivativeFTr(TraceHost& host, const DerivativeFTrArgs& a);

}  // namespace movifront::trace
