#include "functionF.hpp"

namespace movifront::mainsystem {

JacobianFResult jacobianF(Host&, const JacobianFArgs&) { throw KernelNotBuilt{}; }

}  // namespace movifront::mainsystem
