// What korvel::zum::Model needs of a robot: the robot's remote procedures for
// the tool, the URDF, reachability and manipulability, and its DoF.  The
// connected robot provides them (zum/model_robot.cpp); tests provide their own.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "runtime/base/qel_state.h"
#include "zum/model.h"
#include "zum/tool_params.h"

namespace korvel {
namespace zum_impl {

class KdlModelSource {
 public:
  virtual ~KdlModelSource() = default;

  // The tool in use (procedure 34): its reported name and data.
  virtual QelSt RequestToolParams(std::string& reported_name,
                                  korvel::zum::ToolParams& params) = 0;
  // The URDF (procedure 5), split over the strings in order.
  virtual QelSt RequestUrdf(std::vector<std::string>& pieces) = 0;
  // DoF of the robot's description.
  virtual std::size_t RobotDof() const = 0;
  // Reachability of a pose from seed positions (procedure 10).
  virtual QelSt RequestReachability(const std::array<double, 7>& pose,
                                    const std::vector<double>& seed_positions, bool query_flag,
                                    std::pair<bool, std::vector<double>>& result) = 0;
  // Manipulability values of the robot's current configuration (data request 8).
  virtual QelSt RequestManipulability(std::array<double, 3>& translational,
                                      std::array<double, 3>& rotational) = 0;
};

// Builds a Model on any source (the robot-facing constructor uses the robot's).
class KdlModelAccess {
 public:
  static std::unique_ptr<korvel::zum::Model> Make(std::shared_ptr<KdlModelSource> source,
                                                  const Eigen::Vector3d& gravity);
};

}  // namespace zum_impl
}  // namespace korvel
