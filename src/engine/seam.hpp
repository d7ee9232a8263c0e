// The vocabulary of the seam's table (seam.def): what a field's kind,
// extents and condition mean in C++, and the enums and sizes its short
// lists define.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace movifront::engine {

namespace seam {

enum class Kind { extent, count, flag, number, reals, ints, reals_out, ints_out };

// The C++ type of a field of each kind in the engine's structs.
template <Kind> struct Slot;
template <> struct Slot<Kind::extent> { using type = std::int32_t; };
template <> struct Slot<Kind::count> { using type = std::int32_t; };
template <> struct Slot<Kind::flag> { using type = bool; };
template <> struct Slot<Kind::number> { using type = double; };
template <> struct Slot<Kind::reals> { using type = const double*; };
template <> struct Slot<Kind::ints> { using type = const std::int64_t*; };
template <> struct Slot<Kind::reals_out> { using type = double*; };
template <> struct Slot<Kind::ints_out> { using type = std::int64_t*; };
template <Kind K> using slot_t = typename Slot<K>::type;

// Without its condition an array is an empty table, read as nullptr.
enum class When { always, parameters, direct, trace };

#define SEAM_EXTENT(name) name,
// The extents of the arrays' shapes (seam.def).
enum class Dim {
#include "seam.def"
};
#undef SEAM_EXTENT

}  // namespace seam

#define SEAM_CAUSE(Name, name) Name,
// Why a run stopped after it started (seam.def).
enum class StopCause {
#include "seam.def"
};
#undef SEAM_CAUSE

#define SEAM_HANDED(Name, name) Name,
// Why a step was not checked in the loop, or Checked (seam.def); the
// caller's `handed` record holds the code.
enum class Handed : std::int64_t {
#include "seam.def"
};
#undef SEAM_HANDED

#define SEAM_STATE(Name, name) k##Name,
// The running figures in HealthPlan::state, in this order (seam.def).
enum HealthState : int {
#include "seam.def"
    kHealthStateSize
};
#undef SEAM_STATE

#define SEAM_FIGURE(Name, name) k##Name,
// The columns of HealthPlan::figures, in this order (seam.def).
enum HealthFigure : int {
#include "seam.def"
    kHealthFigures
};
#undef SEAM_FIGURE

namespace seam {

// The first interior row at each end: its inward and outward face
// positions and the spacings across them.
constexpr int kRow = 4;
// The species' bounds of a step: min, max of (1 - K)/D; of D; of 1 - K.
constexpr int kBounds = 6;

}  // namespace seam

}  // namespace movifront::engine
