// Two doubles side by side in one register, for running the same formula
// for two independent cases at once (two species, two systems). Every
// operation acts on each lane exactly as the operation on doubles would:
// IEEE arithmetic, never fused (-ffp-contract=off), so each lane holds the
// double the scalar code gives. A scalar operand is used in both lanes.
#pragma once

namespace movifront {

typedef double Lanes2 __attribute__((vector_size(2 * sizeof(double))));

}  // namespace movifront
