// The check of a robot's own sample in the 1 ms step of every controller:
// one table of the six controllers against the faults a robot's sample may
// carry. Each controller's step is run as its code runs it, on its input
// records, without robots or a scheduler: the check it calls, then (when the
// check passes) its law. A bad sample must halt the step, name the robot
// and the field, and leave no value that is not finite in anything written
// to a robot or sent to a peer.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vyt/cartesian_law.h"
#include "vyt/device_command.h"
#include "vyt/joint_law.h"
#include "vyt_client/client_support.h"
#include "vyt_client/sample_check.h"
#include "vyt_client/state_fields.h"

namespace {

namespace jl = korvel::vyt::joint_law;
namespace kv = korvel::vyt_client;
using korvel::vyt::CartesianCommand;
using korvel::vyt::CartesianRobotInput;
using korvel::vyt::CartesianRobotLimits;
using korvel::zum::Mode;
using korvel::zum::RtRobotStates;

constexpr std::size_t kDoF = 7;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const std::string kSoundSn = "Lyra7-SCK1";  // the other robot of a pair
const std::string kBadSn = "Lyra7-SCK2";    // the robot whose sample is spoilt

// A sound sample: 7 joints near zero at rest, a TCP and a flange pose with a
// unit orientation, a small wrench.
RtRobotStates Sample(Mode mode) {
  RtRobotStates r;
  r.mode = mode;
  r.operational = true;
  r.samples = 1;
  r.n_link_position = r.n_link_velocity = r.n_torque_ext = kDoF;
  for (std::size_t j = 0; j < kDoF; ++j) {
    r.link_position[j] = 0.1 * static_cast<double>(j);
    r.link_velocity[j] = 0.01;
    r.torque_ext[j] = 0.5;
  }
  r.tcp_pose = {0.4, 0.0, 0.5, 1, 0, 0, 0};
  r.flange_pose = {0.4, 0.0, 0.6, 1, 0, 0, 0};
  r.ext_wrench_in_world = {1, 2, 3, 0.1, 0.2, 0.3};
  return r;
}

template <class Values>
bool AllFinite(const Values& v) {
  for (double x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// What one cycle of a controller's step did with a spoilt sample.
struct Outcome {
  std::string halt;              // the text of the step's halt ("": none)
  bool wrote_non_finite = false; // a command or the peer's message holds a value that is not finite
};

template <class Fn>
std::string HaltOf(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The joint controllers' law settings: inertia shaping on every joint, so an
// external torque that is not finite would become an acceleration command.
jl::PairSettings ShapedSettings() {
  jl::PairSettings s;
  for (std::size_t j = 0; j < kDoF; ++j) {
    s.shaping_on[j] = true;
    s.shaping_value[j] = 2.0;
  }
  return s;
}

jl::JointLimits JointLimits() {
  jl::JointLimits lim;
  lim.n = kDoF;
  for (std::size_t j = 0; j < kDoF; ++j) {
    lim.q_min[j] = -3.0;
    lim.q_max[j] = 3.0;
    lim.dq_max[j] = 2.0;
  }
  return lim;
}

bool CommandFinite(const jl::RobotCommand& c) { return AllFinite(c.target) && AllFinite(c.vel) && AllFinite(c.acc); }
bool CommandFinite(const CartesianCommand& c) {
  return AllFinite(c.pose) && AllFinite(c.wrench) && AllFinite(c.velocity) && AllFinite(c.acceleration);
}

// The Cartesian steps' input record, as ReadCartesianInput fills it.
CartesianRobotInput CartesianInput(const RtRobotStates& rt) {
  CartesianRobotInput in;
  in.mode = rt.mode;
  in.operational = rt.operational;
  in.n_link_velocity = rt.n_link_velocity;
  in.link_velocity = rt.link_velocity;
  kv::CopyTcpMotionAndWrench(rt, in);
  in.samples = rt.samples;
  return in;
}

CartesianRobotLimits CartesianLimits(const std::string& sn) {
  CartesianRobotLimits lim;
  lim.sn = sn;
  lim.dof = kDoF;
  lim.dq_max.assign(kDoF, 2.0);
  return lim;
}

korvel::vyt::InertiaShaping ShapedAxes() {
  korvel::vyt::InertiaShaping s;
  for (auto& axis : s) axis = {true, 2.0};
  return s;
}

// One cycle of each controller's step on a pair (or one robot) whose second
// (or only) robot reports `bad`.
Outcome JointLanStep(const RtRobotStates& bad) {
  const RtRobotStates a = Sample(Mode::RT_JOINT_IMPEDANCE);
  const jl::JointLimits lim = JointLimits();
  jl::PairCommands cmd;
  cmd.Resize(kDoF);
  Outcome out;
  out.halt = HaltOf([&] {
    jl::CheckPairSamples(a, bad, kDoF, kSoundSn, kBadSn);
    jl::StepPair(a, bad, lim, lim, ShapedSettings(), true, cmd);
  });
  out.wrote_non_finite = !CommandFinite(cmd.a) || !CommandFinite(cmd.b);
  return out;
}

// JointTeleopWAN's step as written out here, in its order: check, the
// peer's message, law. That the controller's own step makes the check is
// shown on its own step against a simulated robot
// (joint_wan_controller_test.cpp, LockStepBadRobotSample...).
Outcome JointWanStep(const RtRobotStates& bad) {
  // The peer's newest sample, sound; this side's message to the peer is
  // filled from its robot's sample after the check, as the step does.
  const RtRobotStates peer = Sample(Mode::RT_JOINT_IMPEDANCE);
  std::vector<double> to_peer_q(kDoF, 0.0), to_peer_dq(kDoF, 0.0);
  jl::RobotCommand cmd;
  cmd.Resize(kDoF);
  Outcome out;
  out.halt = HaltOf([&] {
    jl::CheckSideSample(bad, kDoF, kBadSn);
    std::copy(bad.link_position.begin(), bad.link_position.begin() + kDoF, to_peer_q.begin());
    std::copy(bad.link_velocity.begin(), bad.link_velocity.begin() + kDoF, to_peer_dq.begin());
    jl::StepWithPeer(bad, jl::SampleOf(peer), JointLimits(), ShapedSettings(), true, cmd);
  });
  out.wrote_non_finite = !CommandFinite(cmd) || !AllFinite(to_peer_q) || !AllFinite(to_peer_dq);
  return out;
}

Outcome CartesianLanStep(const RtRobotStates& bad) {
  const CartesianRobotInput a = CartesianInput(Sample(Mode::RT_CARTESIAN_MOTION_FORCE));
  const CartesianRobotInput b = CartesianInput(bad);
  korvel::vyt::CartesianPairTargets targets;
  targets.first = a.tcp_pose;
  targets.second = a.tcp_pose;
  CartesianCommand ca, cb;
  Outcome out;
  out.halt = HaltOf([&] {
    korvel::vyt::StepCartesianPair(a, b, CartesianLimits(kSoundSn), CartesianLimits(kBadSn), true, ShapedAxes(),
                                   targets, ca, cb);
  });
  out.wrote_non_finite = !CommandFinite(ca) || !CommandFinite(cb);
  return out;
}

Outcome DeviceStep(const RtRobotStates& bad) {
  const CartesianRobotInput in = CartesianInput(bad);
  auto record = std::make_shared<korvel::vyt::MotionControlCmds>();
  record->zero();
  CartesianCommand cmd;
  korvel::vyt::DeviceHold hold;
  Outcome out;
  out.halt = HaltOf([&] {
    korvel::vyt::PrepareDeviceCommand(in, kDoF, *record, 0, kBadSn, cmd);
    korvel::vyt::HoldIfTargetJumps(in.tcp_pose, hold, cmd);
  });
  out.wrote_non_finite = !CommandFinite(cmd);
  return out;
}

// The transparent clients check their robots' records before the law runs
// (nothing is computed, streamed or sent when the check fails; the WAN
// side's message to its peer then carries zeros).
Outcome TransparentLanStep(const RtRobotStates& bad) {
  const RtRobotStates leader = Sample(Mode::RT_CARTESIAN_MOTION_FORCE);
  const kv::RobotUnderCheck pair[] = {{kv::ViewOf(leader), kv::TransparentSampleNeeds(kDoF)},
                                      {kv::ViewOf(bad), kv::TransparentSampleNeeds(kDoF)}};
  Outcome out;
  if (const kv::SampleFault f = kv::CheckRobotSamples(pair, 2, kv::StatusOrder::kOperationalFirst)) {
    out.halt = kv::SampleHaltText("[korvel::vyt::TransparentCartesianTeleopLAN]", kv::kTransparentLanHaltTexts, f,
                                  f.robot == 0 ? kSoundSn : kBadSn);
  }
  return out;
}

Outcome TransparentWanStep(const RtRobotStates& bad) {
  const kv::RobotUnderCheck robot[] = {{kv::ViewOf(bad), kv::TransparentSampleNeeds(kDoF)}};
  Outcome out;
  if (const kv::SampleFault f = kv::CheckRobotSamples(robot, 1, kv::StatusOrder::kOperationalFirst)) {
    out.halt =
        kv::SampleHaltText("[korvel::vyt::TransparentCartesianTeleopWAN]", kv::kTransparentWanHaltTexts, f, kBadSn);
  }
  return out;
}

enum class Family { kJoint, kCartesian, kTransparent };

struct Controller {
  const char* name;
  std::string tag;
  Family family;
  Mode mode;                                       // the mode its loop sets
  std::string mode_text;                           // its own text for a mode mismatch, after the tag
  std::string unsound_text;                        // its text for a sample it cannot follow
  std::function<Outcome(const RtRobotStates&)> step;
};

struct Fault {
  const char* name;
  // Spoils a sound sample as the controller's family reads it; the field
  // the halt must name.
  std::function<std::string(RtRobotStates&, Family)> spoil;
};

TEST(RobotSampleCheck, EveryControllerHaltsOnABadSampleNamingTheRobotAndWritesNothingNotFinite) {
  const std::string step_mode = " Control mode mismatch, please reinitialize and start again.";
  const std::string step_unsound = " Robot states cannot be followed, please reinitialize and start again.";
  const Controller controllers[] = {
      {"JointTeleopLAN", "[korvel::vyt::JointTeleopLAN]", Family::kJoint, Mode::RT_JOINT_IMPEDANCE, step_mode,
       step_unsound, JointLanStep},
      {"JointTeleopWAN", "[korvel::vyt::JointTeleopWAN]", Family::kJoint, Mode::RT_JOINT_IMPEDANCE, step_mode,
       step_unsound, JointWanStep},
      {"CartesianTeleopLAN", "[korvel::vyt::CartesianTeleopLAN]", Family::kCartesian,
       Mode::RT_CARTESIAN_MOTION_FORCE, step_mode, step_unsound, CartesianLanStep},
      {"DeviceTeleopLan", "[korvel::vyt::DeviceTeleopLan]", Family::kCartesian, Mode::RT_CARTESIAN_MOTION_FORCE,
       step_mode, step_unsound, DeviceStep},
      {"TransparentCartesianTeleopLAN", "[korvel::vyt::TransparentCartesianTeleopLAN]", Family::kTransparent,
       Mode::RT_CARTESIAN_MOTION_FORCE, " Control mode mismatch.", " Robot states cannot be followed.",
       TransparentLanStep},
      {"TransparentCartesianTeleopWAN", "[korvel::vyt::TransparentCartesianTeleopWAN]", Family::kTransparent,
       Mode::RT_CARTESIAN_MOTION_FORCE, " Control mode mismatch.", " Robot states cannot be followed.",
       TransparentWanStep},
  };
  // A position: a joint's (joint steps, transparent law), the TCP's
  // (Cartesian steps, which read no joint position). An external torque: a
  // joint's (joint steps), the wrench's moment (Cartesian and transparent).
  const Fault faults[] = {
      {"a NaN position",
       [](RtRobotStates& r, Family f) {
         if (f == Family::kCartesian) {
           r.tcp_pose[1] = kNaN;
           return std::string("[tcp_pose] value [1] nan, which is not finite");
         }
         r.link_position[3] = kNaN;
         return std::string("[link_position] value [3] nan, which is not finite");
       }},
      {"an infinite velocity",
       [](RtRobotStates& r, Family) {
         r.link_velocity[5] = kInf;
         return std::string("[link_velocity] value [5] inf, which is not finite");
       }},
      {"a NaN external torque",
       [](RtRobotStates& r, Family f) {
         if (f == Family::kJoint) {
           r.torque_ext[2] = kNaN;
           return std::string("[torque_ext] value [2] nan, which is not finite");
         }
         r.ext_wrench_in_world[4] = kNaN;
         return std::string("[ext_wrench_in_world] value [4] nan, which is not finite");
       }},
      {"a short sample",
       [](RtRobotStates& r, Family f) {
         if (f == Family::kCartesian) {
           r.n_link_velocity = 6;
           return std::string("6 values of [link_velocity] instead of its DoF [7]");
         }
         r.n_link_position = 6;
         return std::string("6 values of [link_position] instead of its DoF [7]");
       }},
      {"a wrong mode",
       [](RtRobotStates& r, Family) {
         r.mode = Mode::IDLE;
         return std::string("mode IDLE instead of ");
       }},
  };
  for (const Controller& c : controllers) {
    // A sound sample passes.
    const Outcome sound = c.step(Sample(c.mode));
    EXPECT_EQ(sound.halt, "") << c.name;
    EXPECT_FALSE(sound.wrote_non_finite) << c.name;
    for (const Fault& f : faults) {
      SCOPED_TRACE(std::string(c.name) + ", " + f.name);
      RtRobotStates bad = Sample(c.mode);
      const std::string what = f.spoil(bad, c.family);
      const Outcome out = c.step(bad);
      const bool mode = bad.mode != c.mode;
      // The controller's own text first, then the robot and what it reports.
      const std::string start = c.tag + (mode ? c.mode_text : c.unsound_text) + " Robot [" + kBadSn + "] reports ";
      EXPECT_EQ(out.halt.rfind(start, 0), 0u) << out.halt;
      EXPECT_NE(out.halt.find(what), std::string::npos) << out.halt;
      EXPECT_FALSE(out.wrote_non_finite);
    }
  }
}

// The check itself: the order of its findings, the fields a step asks for,
// and the text of each kind of fault.
TEST(RobotSampleCheck, FindingsInOrderAndTheirTexts) {
  using Kind = kv::SampleFaultKind;
  const kv::SampleNeeds joint = jl::JointSampleNeeds(kDoF);
  kv::SampleNeeds poses = kv::TransparentSampleNeeds(kDoF);
  struct Case {
    const char* name;
    std::function<void(RtRobotStates& a, RtRobotStates& b)> spoil;
    kv::SampleNeeds needs;
    kv::StatusOrder order;
    Kind kind;
    int robot;
    std::string text;  // after the tag and the texts of kStepHaltTexts
  };
  const std::string unsound = " Robot states cannot be followed, please reinitialize and start again.";
  const std::vector<Case> cases = {
      {"sound", [](RtRobotStates&, RtRobotStates&) {}, joint, kv::StatusOrder::kModeFirst, Kind::kOk, -1, ""},
      {"B's mode before A's operational flag",
       [](RtRobotStates& a, RtRobotStates& b) {
         a.operational = false;
         b.mode = Mode::IDLE;
       },
       joint, kv::StatusOrder::kModeFirst, Kind::kModeMismatch, 1,
       " Control mode mismatch, please reinitialize and start again. Robot [B] reports mode IDLE instead of "
       "RT_JOINT_IMPEDANCE: another program may be driving this robot; make sure that only one program drives it"},
      {"operational first: A's flag before B's mode",
       [](RtRobotStates& a, RtRobotStates& b) {
         a.operational = false;
         b.mode = Mode::IDLE;
       },
       joint, kv::StatusOrder::kOperationalFirst, Kind::kNotOperational, 0,
       " One or more robots is not operational, please reinitialize and start again. Robot [A] is not operational"},
      {"B's length before A's values",
       [](RtRobotStates& a, RtRobotStates& b) {
         a.link_velocity[0] = kNaN;
         b.n_torque_ext = 8;
       },
       joint, kv::StatusOrder::kModeFirst, Kind::kShortSample, 1,
       unsound + " Robot [B] reports 8 values of [torque_ext] instead of its DoF [7]"},
      {"a negative infinity, its index",
       [](RtRobotStates&, RtRobotStates& b) { b.torque_ext[6] = -kInf; }, joint, kv::StatusOrder::kModeFirst,
       Kind::kNotFinite, 1, unsound + " Robot [B] reports [torque_ext] value [6] -inf, which is not finite"},
      {"a value beyond the DoF is not read",
       [](RtRobotStates& a, RtRobotStates&) { a.link_position[kDoF] = kNaN; }, joint, kv::StatusOrder::kModeFirst,
       Kind::kOk, -1, ""},
      {"a field the step does not read is not checked",
       [](RtRobotStates& a, RtRobotStates&) { a.tcp_velocity[0] = kNaN; }, joint, kv::StatusOrder::kModeFirst,
       Kind::kOk, -1, ""},
      {"a flange orientation that is no rotation",
       [](RtRobotStates& a, RtRobotStates&) { a.flange_pose = {0, 0, 0, 0.5, 0, 0, 0}; }, poses,
       kv::StatusOrder::kOperationalFirst, Kind::kNoRotation, 0,
       unsound + " Robot [A] reports a [flange_pose] orientation that is no rotation (quaternion norm 0.5000)"},
      {"a zero TCP orientation",
       [](RtRobotStates&, RtRobotStates& b) { b.tcp_pose = {0.4, 0, 0.5, 0, 0, 0, 0}; }, poses,
       kv::StatusOrder::kOperationalFirst, Kind::kNoRotation, 1,
       unsound + " Robot [B] reports a [tcp_pose] orientation that is no rotation (quaternion norm 0.0000)"},
      // The tolerance is 1e-3 of the norm: just inside it on either side
      // passes, just outside it halts.
      {"within the quaternion tolerance", [](RtRobotStates& a, RtRobotStates&) { a.tcp_pose[3] = 1.0009; },
       poses, kv::StatusOrder::kOperationalFirst, Kind::kOk, -1, ""},
      {"within the quaternion tolerance, below 1", [](RtRobotStates& a, RtRobotStates&) { a.tcp_pose[3] = 0.9991; },
       poses, kv::StatusOrder::kOperationalFirst, Kind::kOk, -1, ""},
      {"within the quaternion tolerance, spread over the components",
       [](RtRobotStates&, RtRobotStates& b) {
         const double c = 0.5 * (1.0 + 0.9e-3);
         b.flange_pose = {0.4, 0, 0.6, c, c, c, c};
       },
       poses, kv::StatusOrder::kOperationalFirst, Kind::kOk, -1, ""},
      {"just beyond the quaternion tolerance", [](RtRobotStates& a, RtRobotStates&) { a.tcp_pose[3] = 1.0011; },
       poses, kv::StatusOrder::kOperationalFirst, Kind::kNoRotation, 0,
       unsound + " Robot [A] reports a [tcp_pose] orientation that is no rotation (quaternion norm 1.0011)"},
      {"just below the quaternion tolerance", [](RtRobotStates& a, RtRobotStates&) { a.tcp_pose[3] = 0.9989; },
       poses, kv::StatusOrder::kOperationalFirst, Kind::kNoRotation, 0,
       unsound + " Robot [A] reports a [tcp_pose] orientation that is no rotation (quaternion norm 0.9989)"},
      {"just beyond the quaternion tolerance, spread over the components",
       [](RtRobotStates&, RtRobotStates& b) {
         const double c = 0.5 * (1.0 + 1.1e-3);
         b.flange_pose = {0.4, 0, 0.6, c, c, c, c};
       },
       poses, kv::StatusOrder::kOperationalFirst, Kind::kNoRotation, 1,
       unsound + " Robot [B] reports a [flange_pose] orientation that is no rotation (quaternion norm 1.0011)"},
      {"a scaled orientation where the step takes it as its rotation",
       [](RtRobotStates& a, RtRobotStates&) { a.tcp_pose[3] = 2.0; },
       korvel::vyt::CartesianSampleNeeds(kDoF), kv::StatusOrder::kModeFirst, Kind::kOk, -1, ""},
      {"more joints than a record holds",
       [](RtRobotStates&, RtRobotStates&) {}, jl::JointSampleNeeds(korvel::zum::kRtMaxJoints + 1),
       kv::StatusOrder::kModeFirst, Kind::kShortSample, 0,
       unsound + " Robot [A] has [17] joints, more than the 16 a real-time state record holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtRobotStates a = Sample(c.needs.mode), b = Sample(c.needs.mode);
    c.spoil(a, b);
    const kv::RobotUnderCheck pair[] = {{kv::ViewOf(a), c.needs}, {kv::ViewOf(b), c.needs}};
    const kv::SampleFault f = kv::CheckRobotSamples(pair, 2, c.order);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.robot, c.robot);
    if (f) {
      EXPECT_EQ(kv::SampleHaltText("[T]", kv::kStepHaltTexts, f, f.robot == 0 ? "A" : "B"), "[T]" + c.text);
    }
  }
}

}  // namespace
