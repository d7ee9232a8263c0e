#include "hosts.hpp"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "../solver/thomas.hpp"

namespace movifront::engine {

namespace {

View1 view_of(double* p, std::int32_t n) {
    return View1{reinterpret_cast<char*>(p), n, static_cast<std::ptrdiff_t>(sizeof(double))};
}

}  // namespace

View1 Pool::take(std::int32_t n) {
    if (n < 0) throw std::logic_error("engine: negative array size");
    if (next_ == blocks_.size()) {
        blocks_.push_back(Block{nullptr, -1});
    }
    Block& b = blocks_[next_++];
    if (b.n != n) {
        // A new extent at this place of the call order: fresh zeros.
        b.data.reset(new double[n == 0 ? 1 : n]());
        b.n = n;
    }
    return view_of(b.data.get(), n);
}

std::int32_t StepHost::shape(ArgIndex, int axis) {
    // Every count a kernel asks for is the grid size (axis 0 of xi) or the
    // species count (axis 1 of the trace profiles).
    return axis == 0 ? n_ : ntr_;
}

double StepHost::read(ArgIndex, const char* key) {
    const auto is = [key](const char* name) { return std::strcmp(key, name) == 0; };
    if (is("Cm")) return coef_.Cm;
    if (is("Dj")) return coef_.Dj;
    if (is("dXdt")) return coef_.dXdt;
    if (is("Czirc")) return coef_.Czirc;
    if (is("kpl")) return coef_.kpl;
    if (is("XH2O")) return coef_.xh2o;
    if (is("Dscale")) return coef_.dscale;
    throw std::logic_error(std::string("engine: a kernel read the unknown key ") + key);
}

Array2 StepHost::zeros2(std::int32_t n, std::int32_t m) {
    const View1 flat = pool_.take(n * m);
    Array2 out;
    out.v = View2{flat.data, n, m, static_cast<std::ptrdiff_t>(m * sizeof(double)),
                  static_cast<std::ptrdiff_t>(sizeof(double))};
    return out;
}

TraceStepHost::TraceStepHost(const Coefficients& coef, std::int32_t n, std::int32_t ntr)
    : step_(coef, n, ntr), ntr_(ntr), diff_(ntr), ddiff_(ntr) {}

Array1 TraceStepHost::property(Property which, double, double, double alphaj) {
    const double dscale = step_.read(0, "Dscale");
    switch (which) {
        case Property::TraceDiff:
            for (std::int32_t k = 0; k < ntr_; ++k) diff_[k] = props_.diff[k] / dscale;
            return Array1{view_of(diff_.data(), ntr_), nullptr};
        case Property::DTraceDiff:
            for (std::int32_t k = 0; k < ntr_; ++k) ddiff_[k] = (props_.ddiff[k] / dscale) * alphaj;
            return Array1{view_of(ddiff_.data(), ntr_), nullptr};
        case Property::Kdd:
            return Array1{view_of(const_cast<double*>(props_.kd), ntr_), nullptr};
        case Property::DKdd:
            // Read only: the kernel scales a copy of its own.
            return Array1{view_of(const_cast<double*>(props_.dkd), ntr_), nullptr};
    }
    throw std::logic_error("engine: unknown property");
}

namespace {

// A solution in memory of its own (a kernel may hold two at once).
class DirectSolution final : public Solution {
public:
    explicit DirectSolution(std::int32_t n) : x_(static_cast<std::size_t>(n), 0.0) {
        direct_ = as_const(view_of(x_.data(), n));
        has_direct_ = true;
    }
    View1 view() { return view_of(x_.data(), static_cast<std::int32_t>(x_.size())); }
    double item(std::int32_t i) override { return direct_(i); }
    double times(double coef, std::int32_t i) override { return coef * direct_(i); }

private:
    std::vector<double> x_;
};

}  // namespace

std::unique_ptr<Solution> TraceStepHost::solve(const Array1& lower, const Array1& diago,
                                               const Array1& upper, const Array1& sm) {
    // Only reached when a trace kernel could not have memory of its own:
    // the module's solver over this host's arrays.
    const std::int32_t n = static_cast<std::int32_t>(sm.v.n);
    auto solution = std::make_unique<DirectSolution>(n);
    std::vector<double> cp(static_cast<std::size_t>(n > 1 ? n - 1 : 1), 0.0);
    const View1 x = solution->view();
    solver::thomas_solution(as_const(lower.v), as_const(diago.v), as_const(upper.v), as_const(sm.v),
                            view_of(cp.data(), n > 1 ? n - 1 : 0), x, x, n);
    return solution;
}

}  // namespace movifront::engine
