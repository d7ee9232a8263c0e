// Kernel-only timing: the five kernels of src/ over a C++ host, without the
// interpreter.
//
// The host hands out buffers from a pool that is zeroed once and reused, reads
// mapping values from a fixed table, returns fixed property arrays and solves
// through solver::thomas directly, so what is timed is the kernels' own
// arithmetic and memory traffic. The inputs follow benchmarks/kernels/bench_cases.py
// (same grid, profiles and step values). run.py --native builds and runs it;
// by hand:
//
//   c++ -O3 -std=c++17 -ffp-contract=off -fno-fast-math -DNDEBUG -Isrc -o kernels_only
//       benchmarks/kernels/kernels_only.cpp src/solver/*.cpp src/mainsystem/*.cpp src/trace/*.cpp
//   ./kernels_only KERNEL N NTR [SECONDS] [--skew]
//
// KERNEL is one of the five, jacobianF_u1 (the u[1] family alone, as the
// model's native engine evaluates it in its Newton iterations) or thomas_two
// (two right-hand sides of one matrix in one sweep, as the engine solves them).
//
// It prints one line of JSON with the median time per call. Buffers of 128
// KiB or more start at the same offset within a page, as NumPy arrays that
// size do (each is its own mapping); --skew shifts them by 72 bytes each
// (mod 512), which takes the many output streams of a row loop out of the
// same cache sets.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mainsystem/functionF.hpp"
#include "solver/thomas.hpp"
#include "trace/trace.hpp"

using namespace movifront;

namespace {

bool g_skew = false;

// Buffers handed out in call order; the same ones again at the next call.
// Placed as glibc places NumPy's data: a block of 128 KiB or more is its own
// mapping, so it starts 16 bytes into a page (every such array at the same
// offset within a page); smaller ones follow each other in the heap.
struct Pool {
    std::vector<double*> bufs;
    std::vector<double*> maps;
    std::vector<std::size_t> sizes;
    std::vector<double> heap;
    std::size_t heap_used = 0;
    std::size_t next = 0;
    Pool() : heap(1 << 20, 0.0) {}
    double* get(std::size_t m) {
        if (next == bufs.size()) {
            double* p = nullptr;
            if (m * sizeof(double) >= (128u << 10)) {
                void* raw = nullptr;
                if (posix_memalign(&raw, 4096, (m + 80) * sizeof(double)) != 0) std::abort();
                std::memset(raw, 0, (m + 80) * sizeof(double));
                maps.push_back(static_cast<double*>(raw));
                const std::size_t off = 2 + (g_skew ? (maps.size() * 9) % 64 : 0);
                p = static_cast<double*>(raw) + off;
            } else {
                const std::size_t need = m + 2;  // a malloc header's worth between blocks
                if (heap_used + need > heap.size()) std::abort();
                p = heap.data() + heap_used + 2;
                heap_used += need;
            }
            bufs.push_back(p);
            sizes.push_back(m);
        }
        if (sizes[next] < m) std::abort();  // same case, same sizes
        return bufs[next++];
    }
    ~Pool() {
        for (double* p : maps) std::free(p);
    }
};

struct DirectSolution : Solution {
    explicit DirectSolution(CView1 v) {
        direct_ = v;
        has_direct_ = true;
    }
    double item(std::int32_t i) override { return direct_(i); }
    double times(double c, std::int32_t i) override { return c * direct_(i); }
};

struct NativeHost : TraceHost {
    std::int32_t n, ntr;
    Pool pool;
    std::vector<double> D, DD, K, DK, cp, dp;

    NativeHost(std::int32_t n_, std::int32_t ntr_) : n(n_), ntr(ntr_), cp(n_), dp(n_) {
        // bench_matprops at Thj = 1200, XH2O = 0.03, Dscale = 10, alphaj = 3.
        for (int k = 0; k < ntr; ++k) {
            const double E = 900.0 + 35.0 * k, D0 = 1.0 + 0.1 * k, K0 = 0.05 + 0.9 * (k + 0.5) / ntr;
            const double td = D0 * 0.03 * std::exp(-E / 1200.0);
            D.push_back(td / 10.0);
            DD.push_back(td * E / (1200.0 * 1200.0) / 10.0 * 3.0);
            K.push_back(K0 * 1200.0 / 2000.0);
            DK.push_back(K0 * 800.0 / (2000.0 * 2000.0));
        }
    }
    std::int32_t shape(ArgIndex, int axis) override { return axis == 0 ? n : ntr; }
    double read(ArgIndex, const char* key) override {
        static const struct {
            const char* key;
            double value;
        } table[] = {{"Cm", 1.0},     {"Dj", 0.05},   {"dXdt", -0.3}, {"Czirc", 3.0},
                     {"kpl", 0.4},    {"XH2O", 0.03}, {"Dscale", 10.0}};
        for (const auto& e : table)
            if (std::strcmp(e.key, key) == 0) return e.value;
        std::abort();
    }
    Array1 zeros(std::int32_t m) override {
        Array1 a;
        a.v = View1{reinterpret_cast<char*>(pool.get(m)), m, 8};
        return a;
    }
    // Declared without `override` so that the file builds against a Host
    // that has these (newer) members as well as against one that has not.
    Array1 scratch(std::int32_t m) { return zeros(m); }
    void drop(const Array1&) {}
    // The kernels may run solver::thomas themselves, as they do behind the
    // module's own thomas_vecteurs.
    bool own_solver() { return true; }
    Array2 zeros2(std::int32_t a0, std::int32_t a1) override {
        Array2 a;
        a.v = View2{reinterpret_cast<char*>(pool.get(std::size_t(a0) * a1)), a0, a1, 8 * a1, 8};
        return a;
    }
    Array1 property(Property p, double, double, double) override {
        std::vector<double>& v = p == Property::TraceDiff    ? D
                                 : p == Property::DTraceDiff ? DD
                                 : p == Property::Kdd        ? K
                                                             : DK;
        Array1 a;
        a.v = View1{reinterpret_cast<char*>(v.data()), static_cast<std::ptrdiff_t>(v.size()), 8};
        return a;
    }
    std::unique_ptr<Solution> solve(const Array1& lo, const Array1& di, const Array1& up,
                                    const Array1& sm) override {
        // The solution is a fresh pool buffer, as thomas_vecteurs' x is.
        Array1 x = zeros(n);
        solver::thomas(as_const(lo.v), as_const(di.v), as_const(up.v), as_const(sm.v),
                       View1{reinterpret_cast<char*>(cp.data()), n - 1, 8},
                       View1{reinterpret_cast<char*>(dp.data()), n, 8}, x.v, n);
        return std::make_unique<DirectSolution>(as_const(x.v));
    }
};

CView1 cview(std::vector<double>& v) {
    return CView1{reinterpret_cast<char*>(v.data()), static_cast<std::ptrdiff_t>(v.size()), 8};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s KERNEL N NTR [SECONDS] [--skew]\n", argv[0]);
        return 2;
    }
    const std::string which = argv[1];
    const int n = std::atoi(argv[2]), ntr = std::atoi(argv[3]);
    const double seconds = argc > 4 && argv[4][0] != '-' ? std::atof(argv[4]) : 0.5;
    for (int i = 4; i < argc; ++i) g_skew = g_skew || std::strcmp(argv[i], "--skew") == 0;
    if (n < 3 || ntr < 1) return 2;

    // Inputs of bench_cases.py.
    std::vector<double> xi(n), ujm(n), u(n), ujm2(std::size_t(n) * ntr), vjm2(std::size_t(n) * ntr);
    for (int i = 0; i < n; ++i) {
        const double s = double(i) / (n - 1);
        xi[i] = s + 0.1 * s * (1.0 - s);
        ujm[i] = 1.0 + 0.5 * std::cos(M_PI * xi[i]);
        u[i] = 1.0 - 0.5 * xi[i];
        for (int k = 0; k < ntr; ++k) {
            ujm2[std::size_t(i) * ntr + k] = 1.0 + 0.3 * std::cos(M_PI * xi[i] * (1.0 + 0.5 * k));
            vjm2[std::size_t(i) * ntr + k] = 0.1 * std::sin(M_PI * xi[i] * (1.0 + 0.25 * k));
        }
    }
    const CView1 XI = cview(xi), UJM = cview(ujm), U = cview(u);
    const CView2 UJM2{reinterpret_cast<char*>(ujm2.data()), n, ntr, 8 * ntr, 8};
    const CView2 VJM2{reinterpret_cast<char*>(vjm2.data()), n, ntr, 8 * ntr, 8};
    const double Vk = -0.05 * -0.5 / 0.6 / -2.0, Wk = 0.3 / 3.0;
    const double Xs = 0.4 + 1e-3 * Vk, R = 1.0 + 1e-3 * Wk;

    NativeHost host(n, ntr);
    // The main step's system, for thomas.
    std::vector<double> sys[4];
    {
        const auto r = mainsystem::functionF(host, mainsystem::FunctionFArgs{UJM, U, 1.0, 0.4, XI, 1e-3});
        for (auto& v : sys) v.resize(n);
        for (int i = 0; i < n; ++i) {
            sys[0][i] = r.lower.v(i);
            sys[1][i] = r.diagonal.v(i);
            sys[2][i] = r.upper.v(i);
            sys[3][i] = r.sm.v(i);
        }
    }
    NativeHost h(n, ntr);
    std::vector<double> cp(n), dp(n), x(n);
    volatile double sink = 0.0;
    const auto once = [&]() {
        h.pool.next = 0;
        if (which == "thomas_vecteurs") {
            // cp, dp, x from the pool, as np.zeros hands them to the solver.
            const Array1 c = h.zeros(n - 1), d = h.zeros(n), y = h.zeros(n);
            sink = solver::thomas(cview(sys[0]), cview(sys[1]), cview(sys[2]), cview(sys[3]), c.v, d.v, y.v, n);
        } else if (which == "thomas_two") {
            // Two right-hand sides of the main step's matrix, as the model's engine solves them.
            const Array1 c = h.zeros(n - 1), y = h.zeros(n), z = h.zeros(n);
            solver::thomas_solution_two(cview(sys[0]), cview(sys[1]), cview(sys[2]), cview(sys[3]), cview(sys[3]),
                                        c.v, y.v, z.v, n);
            sink = y.v(0);
        } else if (which == "functionF") {
            sink = mainsystem::functionF(h, mainsystem::FunctionFArgs{UJM, U, 1.0, 0.4, XI, 1e-3}).Vk;
        } else if (which == "jacobianF") {
            sink = mainsystem::jacobianF(h, mainsystem::JacobianFArgs{UJM, 0.0, 0.0, U, 1.0, 0.4, XI, 1e-3}).DFV[0];
        } else if (which == "jacobianF_u1") {
            sink = mainsystem::jacobianF_u1(h, mainsystem::JacobianFArgs{UJM, 0.0, 0.0, U, 1.0, 0.4, XI, 1e-3}).DFV[0];
        } else if (which == "functionFTr") {
            sink = trace::functionFTr(h, trace::FunctionFTrArgs{XI, Vk, Wk, UJM2, Xs, R, 1e-2, 1200.0}).v(1, 0);
        } else if (which == "derivativeFTr") {
            const trace::DerivativeFTrArgs a{XI, Vk, Wk, 0.1 * Vk, -0.05 * Wk, UJM2, VJM2, Xs, 1e-4, R, 2e-4,
                                             1e-2, 1200.0, 3.0};
            sink = trace::derivativeFTr(h, a).second.v(1, 0);
        } else {
            std::fprintf(stderr, "unknown kernel %s\n", which.c_str());
            std::exit(2);
        }
    };
    using clock = std::chrono::steady_clock;
    once();
    auto t0 = clock::now();
    once();
    const double t1 = std::max(std::chrono::duration<double>(clock::now() - t0).count(), 1e-8);
    const int rounds = 7;
    const long reps = std::max(1L, static_cast<long>(seconds / rounds / t1));
    std::vector<double> ts;
    for (int r = 0; r < rounds; ++r) {
        t0 = clock::now();
        for (long k = 0; k < reps; ++k) once();
        ts.push_back(std::chrono::duration<double>(clock::now() - t0).count() / reps);
    }
    std::sort(ts.begin(), ts.end());
    std::printf("{\"kernel\": \"%s\", \"n\": %d, \"ntr\": %d, \"skew\": %s, \"median\": %.6e, \"q1\": %.6e, "
                "\"q3\": %.6e, \"reps\": %ld}\n",
                which.c_str(), n, ntr, g_skew ? "true" : "false", ts[3], ts[1], ts[5], reps);
    (void)sink;
    return 0;
}
