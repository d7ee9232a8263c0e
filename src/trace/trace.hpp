// Implicit step of the trace species and its forward sensitivity.
#pragma once

#include <cstdint>
#include <utility>

#include "../common/host.hpp"

namespace movifront::trace {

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
