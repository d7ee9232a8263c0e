#include "trace.hpp"

namespace movifront::trace {

std::pair<Array2, Array2> derivativeFTr(TraceHost&, const DerivativeFTrArgs&) { throw KernelNotBuilt{}; }

}  // namespace movifront::trace
