// The transparent law in lock-step with the simulated robot's own physics,
// in simulated time, without DDS or threads: each 1 ms tick reads both
// simulated arms into the law's input records, runs the law as the clients'
// cycles do, and hands the streamed targets to the arms.
//
// The operator's hand is a spring-damper on the leader's TCP (an external
// wrench, world axes, applied to the robot) pulling it towards a point that
// the test moves; letting go (hand.on = false) takes its wrench off the arm.
// The follower may press a wall of the simulator.
//
// The simulated robot reports one external wrench for both its raw and its
// filtered reading. A robot's filtered reading lags its raw one, and the law
// takes each robot's wrench from a fixed one of the two, so here the
// filtered wrench is a first-order low-pass of the raw one (time constant
// SimArm::kFilterSec): a law that read the wrong one would see different
// numbers, and the lock-step tests notice.
#pragma once

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "sim/robot_core.h"
#include "vyt_client/transparent_law.h"
#include "zum/zum_impl/kdl_model.h"

namespace korvel_vyt_test {

using korvel::vyt_client::JointArray;
using korvel::vyt_client::LinkFrames;
using korvel::vyt_client::RobotLimits;
using korvel::vyt_client::RobotSample;

// One simulated arm stepped tick by tick.
class SimArm {
 public:
  SimArm(const std::string& serial, double stiffness_share, const std::vector<double>& q_init = {})
      : core_(Config(serial, q_init)), model_(korvel::sim::DefaultUrdf(), Eigen::Vector3d(0, 0, -9.81)) {
    CallInts(1, {});  // enable
    Tick(300);
    if (core_.Status().safety_state != 12) throw std::runtime_error("simulated arm did not enable");
    CallInts(7, {9});  // RT_CARTESIAN_MOTION_FORCE
    std::vector<float> imp;
    for (double k : {10000.0, 10000.0, 10000.0, 1500.0, 1500.0, 1500.0}) {
      imp.push_back(static_cast<float>(k * stiffness_share));
    }
    for (int i = 0; i < 6; ++i) imp.push_back(0.3f);
    CallFloats(70, imp);
    Tick(5);
    for (std::size_t k = 0; k < 7; ++k) links_[k] = model_.link_index("link" + std::to_string(k + 1));
    limits_.dof = 7;
    limits_.dof_e = 0;
    const auto& lim = model_.joint_limits();
    for (std::size_t i = 0; i < 7; ++i) {
      limits_.q_min[i] = lim[i].lower;
      limits_.q_max[i] = lim[i].upper;
      limits_.dq_max[i] = lim[i].velocity;
    }
  }

  // Time constant of the filtered external wrench.
  static constexpr double kFilterSec = 0.005;

  void Tick(int n = 1) {
    constexpr double a = korvel::sim::RobotCore::kTickSec / (kFilterSec + korvel::sim::RobotCore::kTickSec);
    for (int i = 0; i < n; ++i) {
      events_.clear();
      core_.Tick(1, false, out_, events_);
      for (std::size_t k = 0; k < 6; ++k) filtered_tcp_[k] += a * (out_.ext_wrench_in_tcp[k] - filtered_tcp_[k]);
    }
  }

  // The newest published state as the robot client hands it to the law.
  void Sample(RobotSample& s) const {
    s.dof = 7;
    for (std::size_t i = 0; i < 7; ++i) {
      s.q[i] = out_.q[i];
      s.dq[i] = out_.dq[i];
    }
    s.tcp_pose = out_.tcp_pose;
    s.flange_pose = out_.flange_pose;
    s.tcp_velocity = out_.tcp_velocity;
    s.ext_wrench_in_tcp_raw = out_.ext_wrench_in_tcp_raw;
    // As the robot client does: both world wrenches are their TCP-frame
    // readings turned by the TCP orientation.
    const Eigen::Quaterniond q(out_.tcp_pose[3], out_.tcp_pose[4], out_.tcp_pose[5], out_.tcp_pose[6]);
    const Eigen::Matrix3d r = q.normalized().toRotationMatrix();
    const auto to_world = [&r](const std::array<double, 6>& w) {
      const Eigen::Vector3d f = r * Eigen::Vector3d(w[0], w[1], w[2]);
      const Eigen::Vector3d m = r * Eigen::Vector3d(w[3], w[4], w[5]);
      return std::array<double, 6>{{f.x(), f.y(), f.z(), m.x(), m.y(), m.z()}};
    };
    s.ext_wrench_in_world = to_world(filtered_tcp_);
    s.ext_wrench_in_world_raw = to_world(out_.ext_wrench_in_tcp_raw);
  }

  void Links(const JointArray& q, LinkFrames& out) {
    double dq[7] = {0, 0, 0, 0, 0, 0, 0};
    model_.Update(q.data(), dq);
    for (std::size_t k = 0; k < 7; ++k) {
      out.pos[k] = model_.position(links_[k]);
      out.rot[k] = model_.rotation(links_[k]);
    }
  }

  // Streams a Cartesian target (pose, velocity) as the robot client does.
  bool Command(const std::array<double, 7>& pose, const std::array<double, 6>& vel) {
    korvel::sim::MotionCommand cmd;
    cmd.sequence_num = ++seq_;
    for (std::size_t i = 0; i < 7; ++i) cmd.pose[i] = static_cast<float>(pose[i]);
    for (std::size_t i = 0; i < 6; ++i) cmd.cart_velocity[i] = static_cast<float>(vel[i]);
    return core_.OnMotionCommand(cmd);
  }

  Eigen::Vector3d TcpPos() const { return {out_.tcp_pose[0], out_.tcp_pose[1], out_.tcp_pose[2]}; }
  Eigen::Vector3d TcpVel() const { return {out_.tcp_velocity[0], out_.tcp_velocity[1], out_.tcp_velocity[2]}; }
  Eigen::Vector3d TcpAngVel() const { return {out_.tcp_velocity[3], out_.tcp_velocity[4], out_.tcp_velocity[5]}; }
  const RobotLimits& limits() const { return limits_; }
  korvel::sim::RobotCore& core() { return core_; }

 private:
  static korvel::sim::RobotConfig Config(const std::string& serial, const std::vector<double>& q_init) {
    korvel::sim::RobotConfig c;
    c.serial_number = serial;
    c.q_init = q_init;
    return c;
  }
  void CallInts(uint16_t id, std::vector<int32_t> ints) {
    korvel::sim::RecordedRequest r;
    r.id = id;
    r.ints = std::move(ints);
    Send(r);
  }
  void CallFloats(uint16_t id, std::vector<float> floats) {
    korvel::sim::RecordedRequest r;
    r.id = id;
    r.floats = std::move(floats);
    Send(r);
  }
  void Send(const korvel::sim::RecordedRequest& r) {
    korvel::sim::Reply reply;
    bool switched = false;
    core_.HandleRequest(r, reply, switched);
    if (!reply.success) throw std::runtime_error("simulated arm refused request " + std::to_string(r.id));
  }

  korvel::sim::RobotCore core_;
  korvel::zum_impl::KdlModel model_;
  korvel::sim::PublishedState out_;
  std::array<double, 6> filtered_tcp_{};  // the filtered external wrench, TCP frame
  std::vector<korvel::sim::EventRecord> events_;
  std::array<int, 7> links_{};
  RobotLimits limits_;
  uint64_t seq_ = 0;
};

// The operator's hand on an arm: a spring-damper towards `target` while
// `on`; let go, it applies nothing.
struct Hand {
  double stiffness = 400.0;  // N/m
  double damping = 40.0;     // N s/m
  bool on = false;
  Eigen::Vector3d target = Eigen::Vector3d::Zero();
  Eigen::Vector3d force = Eigen::Vector3d::Zero();  // applied at the last tick

  // Puts the hand's wrench on `arm` for its next tick (called once per tick,
  // before it). Once let go, the arm's injected wrench is taken off again.
  void Apply(SimArm& arm) {
    if (on) {
      force = stiffness * (target - arm.TcpPos()) - damping * arm.TcpVel();
      arm.core().SetExternalWrench({{force.x(), force.y(), force.z(), 0, 0, 0}});
      holding_ = true;
    } else {
      force.setZero();
      if (holding_) arm.core().SetExternalWrench({});
      holding_ = false;
    }
  }

 private:
  bool holding_ = false;  // the arm carries this hand's wrench
};

// A leader and a follower arm coupled by the LAN law.
class LockstepPair {
 public:
  explicit LockstepPair(const std::string& token, const std::vector<double>& leader_q = {},
                        const std::vector<double>& follower_q = {})
      : leader("Lyra7-TLANL" + token, 0.75, leader_q), follower("Lyra7-TLANF" + token, 0.2, follower_q) {
    korvel::vyt_client::InitLanLaw(law);
    JointArray q{};
    q[1] = -1.57;
    LinkFrames links;
    leader.Links(q, links);
    law.leader.reach = korvel::vyt_client::ShoulderToWrist(links);
    follower.Links(q, links);
    law.follower.reach = korvel::vyt_client::ShoulderToWrist(links);
    Read();
    korvel::vyt_client::SeedVirtualBody(law.leader);
    law.last_cmd_pose = korvel::vyt_client::SeedVirtualBody(law.follower);
  }

  void Read() {
    leader.Sample(ls);
    follower.Sample(fs);
    korvel::vyt_client::RefreshFromSample(law.leader, ls);
    korvel::vyt_client::RefreshFromSample(law.follower, fs);
    leader.Links(ls.q, law.leader.links);
    follower.Links(fs.q, law.follower.links);
  }

  // One cycle of the LAN law, then one tick of both arms. Returns false when
  // a target was not sane (nothing streamed then).
  bool Step() {
    Read();
    korvel::vyt_client::LanLeaderStep(law, leader.limits(), follower.limits(), input, report);
    korvel::vyt_client::LanFollowerStep(law, input.engaged);
    ++cycles;
    const std::array<double, 6> zero{};
    bool sane = korvel::vyt_client::TargetIsSane(law.leader.target);
    if (input.engaged) sane = sane && korvel::vyt_client::TargetIsSane(law.follower.target);
    if (!sane) return false;
    if (input.engaged) {
      follower.Command(law.follower.target.target_pose, law.follower.target.target_vel);
    } else {
      follower.Command(law.last_cmd_pose, zero);
    }
    leader.Command(law.leader.target.target_pose, law.leader.target.target_vel);
    hand.Apply(leader);
    leader.Tick();
    follower.Tick();
    return true;
  }

  bool Run(int n) {
    for (int i = 0; i < n; ++i) {
      if (!Step()) return false;
    }
    return true;
  }

  SimArm leader;
  SimArm follower;
  korvel::vyt_client::LanLaw law;
  korvel::vyt_client::LanLawInput input;
  korvel::vyt_client::LanLawReport report;
  RobotSample ls, fs;
  Hand hand;
  long cycles = 0;
};

}  // namespace korvel_vyt_test
