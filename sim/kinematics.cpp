/*
 * Builds the robot model once, with a tool mounted if there is one, and answers pose, velocity,
 * gravity, Jacobian and inertia queries from it. Update() puts a joint state into the model and
 * the queries read the state set last, so it has to run before them. IkSteps() sends its own trial
 * joints through the same model, so afterwards the queries describe the last trial at zero
 * velocity until Update() runs again.
 */
#include "sim/kinematics.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace korvel {
namespace sim {

namespace {

zum_impl::KdlTool ToKdlTool(const ToolConfig& tool) {
  zum::ToolParams p;
  p.mass = tool.mass;
  p.CoM = tool.com;
  p.inertia = tool.inertia;
  p.tcp_location = tool.tcp_location;
  return zum_impl::KdlTool::FromParams(p);
}

}  // namespace

Eigen::Vector3d RotationError(const Eigen::Quaterniond& target, const Eigen::Quaterniond& current) {
  Eigen::Quaterniond d = target * current.conjugate();
  // Both signs of a quaternion mean the same rotation, but w = -0.5 would read as 240 degrees;
  // flipped to 0.5 it reads as 120 about the opposite axis.
  if (d.w() < 0) d.coeffs() *= -1.0;
  const double s = d.vec().norm();
  if (s < 1e-12) return Eigen::Vector3d::Zero();
  return d.vec() / s * (2.0 * std::atan2(s, d.w()));
}

// The comparison is exact, and centre of mass and inertia play no part in it.
bool IsBareFlange(const ToolConfig& tool) {
  static const std::array<double, 7> identity{{0, 0, 0, 1, 0, 0, 0}};
  return tool.mass == 0.0 && tool.tcp_location == identity;
}

int UrdfJointCount(const std::string& urdf) {
  try {
    zum_impl::KdlModel model(urdf, Eigen::Vector3d(0, 0, -9.81));
    return static_cast<int>(model.dof());
  } catch (const std::exception&) {
    return -1;
  }
}

Kinematics::Kinematics(const std::string& urdf, const ToolConfig& tool)
    : model_(urdf, Eigen::Vector3d(0, 0, -9.81)) {
  // Mounting comes before the link lookups, since the TCP index depends on whether the model has a
  // tool.
  if (!IsBareFlange(tool)) model_.MountTool(ToKdlTool(tool));
  flange_ = model_.link_index(zum_impl::KdlModel::kFlangeName);
  if (flange_ == zum_impl::KdlModel::kNoLink) {
    throw std::runtime_error("The simulated robot's URDF has no link \"flange\"");
  }
  tcp_ = model_.has_tool() ? model_.link_index(zum_impl::KdlModel::kToolName) : flange_;
  const auto n = static_cast<Eigen::Index>(model_.dof());
  jac_.resize(6, n);
  g_.resize(n);
  zero_dq_ = Eigen::VectorXd::Zero(n);
  q_scratch_.resize(n);
  m_.resize(n, n);
}

void Kinematics::Update(const double* q, const double* dq) { model_.Update(q, dq); }

std::array<double, 7> Kinematics::PoseOf(int link) const {
  const Eigen::Vector3d& p = model_.position(link);
  Eigen::Quaterniond quat(model_.rotation(link));
  quat.normalize();
  // Keeps w from going negative, so that one orientation is not reported with either sign.
  if (quat.w() < 0) quat.coeffs() *= -1.0;
  return {{p.x(), p.y(), p.z(), quat.w(), quat.x(), quat.y(), quat.z()}};
}

std::array<double, 6> Kinematics::tcp_velocity() const {
  const Eigen::Vector3d& v = model_.linear_velocity(tcp_);
  const Eigen::Vector3d& w = model_.angular_velocity(tcp_);
  return {{v.x(), v.y(), v.z(), w.x(), w.y(), w.z()}};
}

const Eigen::VectorXd& Kinematics::gravity_torques() {
  model_.g(g_);
  return g_;
}

void Kinematics::WrenchToTorques(const std::array<double, 6>& wrench_world, Eigen::VectorXd& tau) {
  model_.J(tcp_, jac_);
  Eigen::Map<const Eigen::Matrix<double, 6, 1>> w(wrench_world.data());
  tau.noalias() = jac_.transpose() * w;
}

const Eigen::MatrixXd& Kinematics::TcpJacobian() {
  model_.J(tcp_, jac_);
  return jac_;
}

Eigen::VectorXd Kinematics::MassDiagonal() {
  model_.M(m_);
  return m_.diagonal();
}

double Kinematics::IkSteps(double* q, const Eigen::Vector3d& target_p, const Eigen::Quaterniond& target_q,
                           int steps, const double* max_step) {
  const auto n = static_cast<Eigen::Index>(model_.dof());
  Eigen::Map<Eigen::VectorXd> qv(q, n);
  constexpr double kLambda = 0.05;
  double err_norm = 0.0;
  Eigen::Matrix<double, 6, 1> e;
  // One pass more than `steps`: the last only measures, so the returned error belongs to the final
  // q. With steps = 0, q stays unchanged.
  for (int it = 0; it <= steps; ++it) {
    model_.Update(q, zero_dq_.data());
    const Eigen::Vector3d dp = target_p - model_.position(tcp_);
    const Eigen::Quaterniond current(model_.rotation(tcp_));
    Eigen::Quaterniond dq = target_q * current.conjugate();
    if (dq.w() < 0) dq.coeffs() *= -1.0;
    const Eigen::AngleAxisd aa(dq.normalized());
    const Eigen::Vector3d dr = aa.axis() * aa.angle();
    err_norm = dp.norm() + dr.norm();
    if (it == steps || err_norm < 1e-9) break;
    e << dp, dr;
    model_.J(tcp_, jac_);
    // The damping adds 0.0025 to the diagonal, which keeps the matrix invertible where the arm is
    // singular.
    const Eigen::Matrix<double, 6, 6> jjt =
        jac_ * jac_.transpose() + kLambda * kLambda * Eigen::Matrix<double, 6, 6>::Identity();
    q_scratch_.noalias() = jac_.transpose() * jjt.ldlt().solve(e);
    for (Eigen::Index i = 0; i < n; ++i) {
      // Each joint is cut on its own, so a large step can change direction; joint limits are not
      // applied here.
      q_scratch_(i) = std::clamp(q_scratch_(i), -max_step[i], max_step[i]);
    }
    qv += q_scratch_;
  }
  return err_norm;
}

}  // namespace sim
}  // namespace korvel
