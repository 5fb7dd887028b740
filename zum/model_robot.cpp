// The robot-facing side of korvel::zum::Model: the constructor from a
// connected Robot and the robot's remote procedures the model uses.
//
// Belongs to the robot client library (korvel_zum): it reaches into
// Robot::Impl and the client's request clients.

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zum/model.h"
#include "zum/robot.h"
#include "zum/wire/protocol.h"
#include "zum/zum_impl/kdl_model_source.h"
#include "zum/zum_impl/robot_impl.h"
#include "zum/zum_impl/zum_client.h"

namespace korvel {
namespace zum {

namespace {

// Holds a share of the robot's client (so that the client outlives the model)
// and a reference to the robot (which must outlive the model).
class RobotModelSource final : public korvel::zum_impl::KdlModelSource {
 public:
  RobotModelSource(const Robot& robot, std::shared_ptr<korvel::zum_impl::ZUMClient> client)
      : robot_(robot), client_(std::move(client)) {}

  QelSt RequestToolParams(std::string& reported_name, ToolParams& params) override {
    return client_->operations_rpc.RequestToolParams("", reported_name, params);
  }

  QelSt RequestUrdf(std::vector<std::string>& pieces) override {
    return client_->operations_rpc.RequestStringList(zum_wire::Id(zum_wire::Procedure::RequestUrdf), pieces);
  }

  std::size_t RobotDof() const override { return robot_.info().DoF; }

  QelSt RequestReachability(const std::array<double, 7>& pose,
                            const std::vector<double>& seed_positions, bool query_flag,
                            std::pair<bool, std::vector<double>>& result) override {
    return client_->operations_rpc.RequestReachability(pose, seed_positions, query_flag, result);
  }

  QelSt RequestManipulability(std::array<double, 3>& translational,
                              std::array<double, 3>& rotational) override {
    return client_->data_rpc.RequestManipulability(translational, rotational);
  }

 private:
  const Robot& robot_;
  std::shared_ptr<korvel::zum_impl::ZUMClient> client_;
};

}  // namespace

std::shared_ptr<korvel::zum_impl::KdlModelSource> Model::SourceOf(const Robot& robot) {
  if (!robot.impl_) {
    throw std::runtime_error("[korvel::zum::Model] pimpl of Robot instance is empty");
  }
  std::shared_ptr<korvel::zum_impl::ZUMClient> client = robot.impl_->client;
  if (!client) {
    throw std::runtime_error("[korvel::zum::Model] Failed to access Robot instance");
  }
  if (robot.impl_->model_index == kModelIndexNoJointModes) {
    throw std::logic_error("[korvel::zum::Model] " +
                           robot.impl_->model_names[kModelIndexNoJointModes] + " is not supported");
  }
  return std::make_shared<RobotModelSource>(robot, std::move(client));
}

Model::Model(const Robot& robot, const Eigen::Vector3d& gravity)
    : Model(SourceOf(robot), gravity) {}

}  // namespace zum
}  // namespace korvel
