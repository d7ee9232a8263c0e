#include "thomas.hpp"

namespace movifront::solver {

double thomas(const CView1&, const CView1&, const CView1&, const CView1&, const View1&, const View1&,
              const View1&, std::int32_t) {
    throw KernelNotBuilt{};
}

}  // namespace movifront::solver
