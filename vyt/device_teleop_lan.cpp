#include "vyt/device_teleop_lan.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cmath>
#include <stdexcept>

#include "vyt/cartesian_robot_io.h"
#include "vyt/cartesian_teleop_lan.h"
#include "vyt/detail/controller_frame.h"
#include "vyt/detail/lan_loop.h"
#include "vyt/detail/test_seam.h"
#include "vyt/device_command.h"
#include "vyt_client/fault_guards.h"
#include "vyt_client/frame_queries.h"
#include "vyt_client/robot_claim.h"

namespace korvel {
namespace vyt {

namespace {
constexpr const char* kDeviceCls = "DeviceTeleopLan";
using detail::RobotPtr;
}  // namespace

class DeviceTeleopLan::Impl {
 public:
  // What robot i's step works on besides the robot: its own command.
  struct Slot {
    zum::RtRobotStates rt;  // the step's last read
    CartesianRobotInput input;
    CartesianCommand command;
    vyt_client::SampleAgeWatch watch;
    DeviceHold hold;
    uint32_t armed = 0;               // the arming the step last saw (ControlLoop::Rearmed)
    std::atomic<bool> holding{false};  // hold.holding, for the test seam
  };

  Impl(const std::vector<std::string>& robot_sn_vec, const std::vector<std::string>& whitelist);
  ~Impl();

  void Init();
  void Start(const std::vector<std::shared_ptr<MotionControlCmds>>& records);
  void Stop();
  void SetRobotMaxContactWrench(uint32_t idx, const std::array<double, kCartDoF>& max_wrench);
  void SetNullSpacePostures(uint32_t idx, const std::vector<double>& ref_positions);

  // One 1 ms cycle of robot i (task thread): the owner's cycle around
  // StepRobot.
  void StepTask(std::size_t i);
  void StepRobot(std::size_t i);

  zum::Robot& At(const char* op, uint32_t idx) const {
    detail::CheckIndex(detail::OpTag(kDeviceCls, op), idx, robots.size());
    return *robots[idx];
  }

  // Before the robots: claimed before each robot connects, released after
  // the robots go.
  std::vector<vyt_client::RobotClaim> claims;
  std::vector<RobotPtr> robots;
  std::vector<zum::RobotInfo> infos;
  // Written only by Start while no task of this controller exists.
  std::vector<std::shared_ptr<MotionControlCmds>> cmds;
  std::vector<std::unique_ptr<Slot>> slots;
  void (*stream_probe)(std::size_t, const CartesianCommand&, bool) = nullptr;
  // Last, so that it goes first: no step runs once the records go.
  detail::ControlLoop core;
};

DeviceTeleopLan::Impl::Impl(const std::vector<std::string>& robot_sn_vec,
                            const std::vector<std::string>& whitelist) {
  detail::ConnectController(kDeviceCls, whitelist, [&](const std::string& tag, detail::LogLevelGuard& level) {
    vyt_client::RefuseRepeatedRobots(robot_sn_vec, tag);
    level.Set(spdlog::level::err);
    for (const auto& sn : robot_sn_vec) {
      claims.emplace_back(sn, tag);  // one driver per robot in this process
      robots.push_back(std::make_shared<zum::Robot>(sn, whitelist, false, false));
      infos.push_back(robots.back()->info());
      slots.push_back(std::make_unique<Slot>());
    }
    level.Restore();
  });
  std::vector<detail::LoopFlags::Driven> driven;
  for (std::size_t i = 0; i < robots.size(); ++i) driven.push_back({robots[i].get(), "robot [" + std::to_string(i) + "]"});
  core.Drive(detail::ClassTag(kDeviceCls), driven);
}

DeviceTeleopLan::Impl::~Impl() {
  detail::TearDownController(robots, core.loop, detail::ClassTag(kDeviceCls));
}

void DeviceTeleopLan::Impl::Init() {
  const std::string tag = detail::OpTag(kDeviceCls, "Init");
  // A running teleoperation is stopped as Stop does, logged once.
  detail::StopBeforeReinit(core, tag, [this] { Stop(); });
  detail::BringUpSpec spec;
  spec.tag = tag;
  spec.opening = " Enabling connected robots ...";
  std::vector<std::vector<RobotPtr>> groups;
  for (const auto& r : robots) groups.push_back({r});
  spec.timing = core.settings.timing;
  detail::BringUp(groups, spec);
  core.CompleteInit(tag);
}

void DeviceTeleopLan::Impl::Start(const std::vector<std::shared_ptr<MotionControlCmds>>& records) {
  const std::string tag = detail::OpTag(kDeviceCls, "Start");
  // Refused untouched while running: the records are not replaced under the
  // loop either.
  detail::CheckStartable(core, tag, detail::kAlreadyStartedStop);
  if (records.size() != robots.size()) {
    throw std::logic_error(tag +
                           " Number of MotionControlCmds does not match number of connected robots");
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!records[i]) {
      throw std::invalid_argument(tag + " Input parameter [cmds] holds a null record at index [" +
                                  std::to_string(i) + "]");
    }
  }
  detail::LogLevelGuard level(spdlog::level::warn);
  // Ctrl-C or a failure: the loop and the robots are stopped before it goes on.
  const auto prepare = [&] {
    for (std::size_t i = 0; i < robots.size(); ++i) {
      detail::NamingRobot(infos[i].serial_number,
                          [&] { robots[i]->SwitchMode(zum::Mode::RT_CARTESIAN_MOTION_FORCE); });
    }
    for (std::size_t i = 0; i < robots.size(); ++i) {
      std::array<double, kCartDoF> K;
      for (std::size_t k = 0; k < kCartDoF; ++k) {
        K[k] = infos[i].K_x_nom[k] * kDefaultCartStiffnessRatio[k];
      }
      detail::NamingRobot(infos[i].serial_number,
                          [&] { robots[i]->SetCartesianImpedance(K, kDefaultCartDampingRatio); });
    }
  };
  detail::StartLanLoop(core, tag, robots, level, prepare, [&](detail::TaskLoop& loop) {
    // The new loop replaces the previous one only after that one ended, so
    // no task reads the old list when it is replaced.
    cmds = records;
    loop.AddPairTasks(robots.size(), [this](std::size_t i) { StepTask(i); });
  });
}

void DeviceTeleopLan::Impl::Stop() { core.Stop(robots); }

void DeviceTeleopLan::Impl::SetRobotMaxContactWrench(
    uint32_t idx, const std::array<double, kCartDoF>& max_wrench) {
  const std::string tag = detail::OpTag(kDeviceCls, "SetRobotMaxContactWrench");
  if (!core.started.load()) throw std::logic_error(tag + detail::kNotStarted);
  detail::CheckIndex(tag, idx, robots.size());
  // NaN and infinities (which the robot would take as no limit at all).
  for (double v : max_wrench) {
    if (!std::isfinite(v)) throw std::invalid_argument(tag + detail::OutsideRange("max_wrench"));
  }
  detail::Translate(tag, detail::kTranslateAll, [&] {
    robots[idx]->SetMaxContactWrench(max_wrench);
    spdlog::info("{} Set remote robot max contact wrench: [{},{},{},{},{},{}]", tag, max_wrench[0],
                 max_wrench[1], max_wrench[2], max_wrench[3], max_wrench[4], max_wrench[5]);
  });
}

void DeviceTeleopLan::Impl::SetNullSpacePostures(uint32_t idx,
                                                 const std::vector<double>& ref_positions) {
  const std::string tag = detail::OpTag(kDeviceCls, "SetNullSpacePostures");
  if (!core.started.load()) throw std::logic_error(tag + detail::kNotStarted);
  detail::CheckIndex(tag, idx, robots.size());
  detail::Translate(tag, detail::kTranslateInvalidArgument | detail::kTranslateRuntimeError,
                    [&] { robots[idx]->SetNullSpacePosture(ref_positions); });
}

void DeviceTeleopLan::Impl::StepTask(std::size_t i) {
  core.Cycle(i, [&] { StepRobot(i); });
}

void DeviceTeleopLan::Impl::StepRobot(std::size_t i) {
  // A halted loop (a failing step clears both flags) stays idle while the
  // caller brings the robots up again: Init alone does not wake it.
  if (!core.initialized.load() || !core.started.load()) return;
  zum::Robot& robot = *robots[i];
  Slot& slot = *slots[i];
  if (core.Rearmed(slot.armed)) {
    slot.watch.set_bound_ns(core.settings.stale_sample_bound_ns);
    slot.watch.Reset();
    slot.hold.holding = false;
    slot.holding.store(false, std::memory_order_relaxed);
  }
  ReadCartesianInput(robot, slot.rt, slot.input);
  // Stale samples are never followed: a robot silent for longer than the
  // bound halts the loop before anything is streamed.
  if (slot.watch.Update(slot.input.samples, slot.input.arrival_ns, vyt_client::MonotonicNowNs())) {
    detail::ThrowStaleHalt(detail::ClassTag(kDeviceCls), infos[i].serial_number, slot.watch, slot.rt,
                           "robot [" + std::to_string(i) + "]");
  }
  CartesianCommand& cmd = slot.command;
  PrepareDeviceCommand(slot.input, infos[i].DoF, *cmds[i], i, infos[i].serial_number, cmd);
  // A record the robot could only follow by a jump, or faster than any
  // operator moves it, is never streamed: the robot holds where it is until
  // the record comes back to its TCP and within those speeds.
  DeviceRecordGap gap;
  switch (HoldIfTargetJumps(slot.input.tcp_pose, slot.hold, cmd, &gap)) {
    case DeviceHoldChange::kStarted:
      slot.holding.store(true, std::memory_order_relaxed);
      if (slot.hold.too_fast) {
        spdlog::warn(
            "[korvel::vyt::DeviceTeleopLan] MotionControlCmds [{}] asks robot [{}] for {:.2f} m/s and "
            "{:.2f} rad/s, faster than 0.90 m/s or 1.80 rad/s; the robot holds where it is until the "
            "record's velocity comes back within them",
            i, infos[i].serial_number, gap.speed_mps, gap.speed_rads);
      } else {
        spdlog::warn(
            "[korvel::vyt::DeviceTeleopLan] MotionControlCmds [{}] lies {:.1f} mm and {:.3f} rad "
            "from the TCP pose of robot [{}], further than it may travel in 50 ms; the robot "
            "holds where it is until the record comes back to its TCP pose",
            i, gap.distance_m * 1000.0, gap.angle_rad, infos[i].serial_number);
      }
      break;
    case DeviceHoldChange::kEnded:
      slot.holding.store(false, std::memory_order_relaxed);
      if (slot.hold.too_fast) {
        spdlog::info(
            "[korvel::vyt::DeviceTeleopLan] MotionControlCmds [{}] is back within the speeds robot [{}] "
            "may follow, the robot follows it again",
            i, infos[i].serial_number);
      } else {
        spdlog::info(
            "[korvel::vyt::DeviceTeleopLan] MotionControlCmds [{}] is back at the TCP pose of robot "
            "[{}], the robot follows it again",
            i, infos[i].serial_number);
      }
      break;
    case DeviceHoldChange::kNone:
      break;
  }
  if (stream_probe) stream_probe(i, cmd, false);
  robot.StreamCartesianMotionForce(cmd.pose, cmd.wrench, cmd.velocity, cmd.acceleration);
  if (stream_probe) stream_probe(i, cmd, true);
}

// ---------------------------------------------------------------------------
// Public class

DeviceTeleopLan::DeviceTeleopLan(const std::vector<std::string>& robot_sn_vec,
                                 const std::vector<std::string>& network_interface_whitelist)
    : impl_(std::make_unique<Impl>(robot_sn_vec, network_interface_whitelist)) {}

DeviceTeleopLan::~DeviceTeleopLan() = default;

void DeviceTeleopLan::Init() { impl_->Init(); }

void DeviceTeleopLan::Start(const std::vector<std::shared_ptr<MotionControlCmds>>& cmds) {
  impl_->Start(cmds);
}

void DeviceTeleopLan::Stop() { impl_->Stop(); }

void DeviceTeleopLan::SetRobotMaxContactWrench(uint32_t idx,
                                               const std::array<double, kCartDoF>& max_wrench) {
  impl_->SetRobotMaxContactWrench(idx, max_wrench);
}

void DeviceTeleopLan::SetNullSpacePostures(uint32_t idx, const std::vector<double>& ref_positions) {
  impl_->SetNullSpacePostures(idx, ref_positions);
}

zum::RobotStates DeviceTeleopLan::robot_states(uint32_t idx) const {
  return impl_->At("robot_states", idx).states();
}

bool DeviceTeleopLan::fault(uint32_t idx) const { return impl_->At("fault", idx).fault(); }

bool DeviceTeleopLan::stopped(uint32_t idx) const {
  return detail::Stopped(impl_->core, kDeviceCls, idx, impl_->robots.size());
}

bool DeviceTeleopLan::any_fault() const {
  for (const auto& r : impl_->robots) {
    if (r->fault()) return true;
  }
  return false;
}

std::array<bool, kIOPorts> DeviceTeleopLan::digital_inputs(uint32_t idx) const {
  return impl_->At("digital_inputs", idx).digital_inputs();
}

std::shared_ptr<zum::Robot> DeviceTeleopLan::instance(uint32_t idx) const {
  detail::CheckIndex(detail::OpTag(kDeviceCls, "instance"), idx, impl_->robots.size());
  return impl_->robots[idx];
}

std::vector<bool> DeviceTeleopLan::ClearFault(uint32_t timeout_sec) {
  std::vector<bool> out;
  for (const auto& r : impl_->robots) out.push_back(detail::ClearedOrNoFault(*r, timeout_sec));
  return out;
}

// ---------------------------------------------------------------------------
// Internal seam

namespace detail {

using DeviceSeam = TestSeam<DeviceTeleopLan>;

ControlLoop& DeviceSeam::Loop(const DeviceTeleopLan& c) { return c.impl_->core; }
void DeviceSeam::Step(DeviceTeleopLan& c, uint32_t idx) {
  auto& impl = *c.impl_;
  impl.core.Guarded([&impl, idx] { impl.StepRobot(idx); });
}
std::size_t DeviceSeam::Records(const DeviceTeleopLan& c) { return c.impl_->cmds.size(); }
void DeviceSeam::SetStreamProbe(DeviceTeleopLan& c, void (*probe)(std::size_t, const CartesianCommand&, bool)) {
  c.impl_->stream_probe = probe;
}
bool DeviceSeam::Holding(const DeviceTeleopLan& c, uint32_t idx) { return c.impl_->slots.at(idx)->holding.load(); }

}  // namespace detail

}  // namespace vyt
}  // namespace korvel
