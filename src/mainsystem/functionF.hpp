// Step assembly of the main species and its derivatives.
#pragma once

#include <cstdint>

#include "../common/host.hpp"

namespace movifront::mainsystem {

// Arguments of functionF(gamma, ujm, u, R0, Xs0, xi, dt, constants), converted.
struct FunctionFArgs {
    CView1 ujm, u;   // n (entries 1..n-2 read), >= 2 (only u[1] read)
    double R0, Xs0;
    CView1 xi;       // n
    double dt;
    // positions of the mappings and of xi in the signature, for Host calls
    static constexpr ArgIndex gamma = 0, xi_arg = 5, constants = 7;
};

struct FunctionFResult {
    double Vk, Wk;
    Array1 upper, lower, diagonal, sm;
};

FunctionFResult functionF(Host& host, const FunctionFArgs& a);

// Arguments of jacobianF(gamma, ujm, V, W, u, R0, Xs0, xi, dt, constants).
struct JacobianFArgs {
    CView1 ujm;
    double V, W;     // converted, not used
    CView1 u;
    double R0, Xs0;
    CView1 xi;
    double dt;
    static constexpr ArgIndex gamma = 0, xi_arg = 7, constants = 9;
};

// The inputs jacobianF differentiates the step by, in the order of the
// families of upper, lower and diago, and the dict key of each.
enum Input : int { kCm, kDj, kdX, ku, kR, kXs };
constexpr int kInputs = 6;
constexpr const char* kInputKeys[kInputs] = {"1Cm", "1Dj", "1dX", "5u", "6R", "6Xs"};
// sm has one family more, the derivative by ujm[i] of the same row, placed
// before 5u.
constexpr const char* kUjmKey = "2ujm";
constexpr int kSmUjm = ku;
constexpr int sm_family(int input) { return input < ku ? input : input + 1; }
// The inputs that move Vk (DFV) and Wk (DFW), in dict order.
constexpr int kDFVInputs[5] = {kCm, kDj, ku, kR, kXs};
constexpr int kDFWInputs[2] = {kdX, kR};

// Each family in dict insertion order (see above).
struct JacobianFResult {
    double DFV[5];
    double DFW[2];
    Array1 upper[kInputs], lower[kInputs], diago[kInputs], sm[kInputs + 1];
};

JacobianFResult jacobianF(Host& host, const JacobianFArgs& a);

// jacobianF's u[1] family alone, for a Newton iteration: DFV and DFW in full,
// and of the arrays only upper[3], lower[3], diago[3] and sm[4] ("5u"), with
// the same doubles as jacobianF gives them; the other arrays stay empty. The
// host is asked for the shape, the four arrays, the mapping values and the
// faces in jacobianF's order.
JacobianFResult jacobianF_u1(Host& host, const JacobianFArgs& a);

}  // namespace movifront::mainsystem
