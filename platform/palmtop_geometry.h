// The palmtop screen's size in pixels, shared by the graphics service and
// its window.
#pragma once

namespace kivo {

inline constexpr int palmtop_width = 640;
inline constexpr int palmtop_height = 200;

}  // namespace kivo
