#include "trace.hpp"

namespace movifront::trace {

Array2 functionFTr(TraceHost&, const FunctionFTrArgs&) { throw KernelNotBuilt{}; }

}  // namespace movifront::trace
