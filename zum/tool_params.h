#pragma once

#include <array>

namespace korvel {
namespace zum {

/// Mass properties and tool centre point of a tool mounted on the flange.
/// The tool's name travels separately.
struct ToolParams {
  /// Tool mass, kg.
  double mass = 0.0;
  /// Centre of mass x, y, z (m), in the flange frame.
  std::array<double, 3> CoM{};
  /// The six independent elements of the symmetric inertia tensor about the
  /// centre of mass, kg m^2, in the order xx, yy, zz, xy, xz, yz.
  std::array<double, 6> inertia{};
  /// Tool centre point as a pose in the flange frame: x, y, z, qw, qx, qy, qz.
  std::array<double, 7> tcp_location{};
};

}  // namespace zum
}  // namespace korvel
