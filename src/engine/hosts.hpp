// The kernels' Host for the stepping engine: its own memory, values read
// from the step's coefficients, properties from tables made before the run,
// and the module's solver called directly.
//
// Nothing here speaks Python. A kernel call through these hosts allocates
// nothing after the first call of its kind: the arrays a kernel asks for are
// handed out in call order from a pool, and the next call of the same kernel
// gets the same arrays again in the same order.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "../common/host.hpp"

namespace movifront::engine {

// Zero-filled arrays handed out in call order and handed out again, in the
// same order, after rewind(). A kernel writes the same entries of its arrays
// at every call with the same extents (its loops depend on the counts only),
// so an entry it never writes keeps the zero of the first hand-out, and
// every other entry is rewritten before it is read: each array is, to the
// kernel, what a fresh np.zeros would be. Each call site has a pool of its
// own, so no other kernel writes into them between calls.
class Pool {
public:
    View1 take(std::int32_t n);
    void rewind() { next_ = 0; }

private:
    struct Block {
        std::unique_ptr<double[]> data;
        std::int32_t n;
    };
    std::vector<Block> blocks_;
    std::size_t next_ = 0;
};

// What the main-species kernels read from their mappings.
struct Coefficients {
    double Cm = 0.0, Dj = 0.0, dXdt = 0.0;
    double Czirc = 0.0, kpl = 0.0, xh2o = 0.0, dscale = 1.0;
};

// Host of functionF and jacobianF. Counts come from the grid size and the
// species count; mapping reads from `coef`, by key.
class StepHost final : public Host {
public:
    StepHost(const Coefficients& coef, std::int32_t n, std::int32_t ntr)
        : coef_(coef), n_(n), ntr_(ntr) {}
    std::int32_t shape(ArgIndex arg, int axis) override;
    double read(ArgIndex arg, const char* key) override;
    Array1 zeros(std::int32_t n) override { return Array1{pool_.take(n), nullptr}; }
    Array2 zeros2(std::int32_t n, std::int32_t m) override;
    Array1 scratch(std::int32_t n) override { return zeros(n); }
    void drop(const Array1&) override {}
    // Before each kernel call: the arrays of the last call are handed out again.
    void rewind() { pool_.rewind(); }

private:
    const Coefficients& coef_;
    std::int32_t n_, ntr_;
    Pool pool_;
};

// The property values of one step, rows of the tables made before the run:
// TraceDiff and DTraceDiff as the property module returned them (still in
// m^2/s), Kdd and DKdd.
struct StepProperties {
    const double* diff = nullptr;
    const double* ddiff = nullptr;
    const double* kd = nullptr;
    const double* dkd = nullptr;
};

// Host of the trace kernels.
class TraceStepHost final : public TraceHost {
public:
    TraceStepHost(const Coefficients& coef, std::int32_t n, std::int32_t ntr);
    std::int32_t shape(ArgIndex arg, int axis) override { return step_.shape(arg, axis); }
    double read(ArgIndex arg, const char* key) override { return step_.read(arg, key); }
    Array1 zeros(std::int32_t n) override { return step_.zeros(n); }
    Array2 zeros2(std::int32_t n, std::int32_t m) override { return step_.zeros2(n, m); }
    Array1 scratch(std::int32_t n) override { return step_.scratch(n); }
    void drop(const Array1&) override {}

    // The values TraceDiff / Dscale, DTraceDiff / Dscale * alphaj, Kdd and
    // DKdd, formed as the Python host forms them (one IEEE division, then
    // one multiplication, per entry).
    Array1 property(Property which, double Thj, double xh2o, double alphaj) override;
    std::unique_ptr<Solution> solve(const Array1& lower, const Array1& diago, const Array1& upper,
                                    const Array1& sm) override;
    bool own_solver() override { return true; }

    // Before each kernel call: the step's property rows.
    void begin(const StepProperties& props) {
        props_ = props;
        step_.rewind();
    }

private:
    StepHost step_;
    StepProperties props_;
    std::int32_t ntr_;
    std::vector<double> diff_, ddiff_;
};

}  // namespace movifront::engine
