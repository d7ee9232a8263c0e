#include "functionF.hpp"

namespace movifront::mainsystem {

FunctionFResult functionF(Host&, const FunctionFArgs&) { throw KernelNotBuilt{}; }

}  // namespace movifront::mainsystem
