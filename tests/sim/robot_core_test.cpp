// The simulated controller's logic without DDS: state machine, refusals,
// dynamics and the timeliness rule, driven in simulated time.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/sim/core_driver.h"
#include "sim/robot_core.h"
#include "sim/timeliness.h"
#include "zum/robot_types.h"
#include "zum/zum_impl/kdl_model.h"

namespace {

using korvel::sim::EventRecord;
using korvel::sim::MotionCommand;
using korvel::sim::PublishedState;
using korvel::sim::RecordedRequest;
using korvel::sim::Reply;
using korvel::sim::RobotConfig;
using korvel::sim::RobotCore;
using korvel::sim::TimelinessMonitor;

RobotConfig Config(const std::string& serial = "Lyra7-C1") {
  RobotConfig c;
  c.serial_number = serial;
  return c;
}

struct Driver : korvel_sim_test::CoreDriver {
  using CoreDriver::CoreDriver;

  MotionCommand Joint(uint64_t seq, const std::vector<double>& q) {
    MotionCommand c;
    c.sequence_num = seq;
    for (double v : q) c.position.push_back(static_cast<float>(v));
    return c;
  }

};

// --- status and state machine ------------------------------------------------

TEST(SimCore, PowerOnEnableAndEstop) {
  Driver d(Config());
  d.Run(5);
  auto s = d.core.Status();
  EXPECT_EQ(s.safety_state, 72);
  EXPECT_EQ(s.system_state, 4);
  EXPECT_EQ(s.ctrl_mode, 1);
  EXPECT_FALSE(s.safety_inputs[7]);

  // Enable: brake release first, READY a few hundred ms later, one event.
  ASSERT_TRUE(d.Call(1).success);
  d.Run(1);
  EXPECT_EQ(d.core.Status().safety_state, 24);
  d.Run(250);
  EXPECT_EQ(d.core.Status().safety_state, 12);
  ASSERT_FALSE(d.all_events.empty());
  EXPECT_EQ(d.all_events.back().description, "Robot enabled");

  // E-stop: input 7, CAT 1 stop, IDLE; enabling is refused until released;
  // released, the robot stays not enabled until procedure 1.
  ASSERT_TRUE(d.Call(7, {5}).success);
  d.core.PressEstop();
  d.Run(2);
  s = d.core.Status();
  EXPECT_TRUE(s.safety_inputs[7]);
  EXPECT_EQ(s.safety_state, 72);
  EXPECT_EQ(s.ctrl_mode, 1);
  EXPECT_FALSE(d.Call(1).success);
  d.core.ReleaseEstop();
  d.Run(300);
  EXPECT_EQ(d.core.Status().safety_state, 72);
  EXPECT_FALSE(d.core.Status().safety_inputs[7]);
  d.Enable();
}

TEST(SimCore, FaultClearsAfterDelayUnlessSticky) {
  Driver d(Config());
  d.Enable();
  d.core.RaiseFault(false);
  d.Run(1);
  EXPECT_EQ(d.core.Status().system_state, 15);
  EXPECT_FALSE(d.Call(1).success) << "enable is refused in a fault";
  EXPECT_FALSE(d.Call(7, {5}).success) << "mode switch is refused in a fault";

  d.core.SetClearFaultDelay(0.2);
  ASSERT_TRUE(d.Call(2).success);  // answered at once
  d.Run(150);
  EXPECT_EQ(d.core.Status().system_state, 15);
  d.Run(100);
  EXPECT_EQ(d.core.Status().system_state, 4);

  // A fault raised in manual mode is FAULT_MANUAL and clears to STOPPED_MANUAL.
  d.core.SetManual(true);
  d.core.RaiseFault(false);
  EXPECT_EQ(d.core.Status().system_state, 13);
  ASSERT_TRUE(d.Call(2).success);
  d.Run(250);
  EXPECT_EQ(d.core.Status().system_state, 2);
  d.core.SetManual(false);

  // Sticky: procedure 2 succeeds but the fault stays.
  d.core.RaiseFault(true);
  ASSERT_TRUE(d.Call(2).success);
  d.Run(2000);
  EXPECT_EQ(d.core.Status().system_state, 15);
}

// Status for every hook, as the robot client derives it.
TEST(SimCore, HooksPublishTheStatusTable) {
  struct Row {
    const char* name;
    void (*hook)(RobotCore&);
    int16_t safety;
    int system_or_any;  // -1: any
    bool estop_input;
  };
  const Row rows[] = {
      {"power-on", [](RobotCore&) {}, 72, 4, false},
      {"estop", [](RobotCore& c) { c.PressEstop(); }, 72, 4, true},
      {"manual", [](RobotCore& c) { c.SetManual(true); }, 12, 2, false},
      {"reduced", [](RobotCore& c) { c.SetReduced(true); }, 10, -1, false},
      {"recovery", [](RobotCore& c) { c.SetRecovery(true, 3, 0.2); }, 9, -1, false},
      {"fault", [](RobotCore& c) { c.RaiseFault(false); }, 12, 15, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Driver d(Config());
    if (std::string(row.name) != "power-on" && std::string(row.name) != "estop") d.Enable();
    row.hook(d.core);
    d.Run(2);
    const auto s = d.core.Status();
    EXPECT_EQ(s.safety_state, row.safety);
    if (row.system_or_any >= 0) {
      EXPECT_EQ(s.system_state, row.system_or_any);
    }
    EXPECT_EQ(s.safety_inputs[7], row.estop_input);
    EXPECT_EQ(s.ctrl_mode, 1);
  }
}

// --- procedure 7 ---------------------------------------------------------------

TEST(SimCore, ModeRefusalTable) {
  struct Row {
    const char* model;
    const char* state;  // "disabled", "ready", "reduced", "recovery", "estop"
    int mode;
    bool accepted;
  };
  const Row rows[] = {
      {"Lyra7", "disabled", 5, false}, {"Lyra7", "estop", 1, false},   {"Lyra7", "ready", 0, false},
      {"Lyra7", "ready", 13, false},   {"Lyra7", "ready", -1, false},  {"Lyra7", "ready", 12, false},
      {"Lyra7", "ready", 1, true},     {"Lyra7", "ready", 2, true},    {"Lyra7", "ready", 5, true},
      {"Lyra7", "ready", 11, true},    {"Lyra7", "reduced", 3, true},  {"Lyra7", "recovery", 12, true},
      {"Lyra7", "recovery", 5, false}, {"Tern3", "ready", 2, false},   {"Tern3", "ready", 6, false},
      {"Tern3", "ready", 1, true},     {"Tern3", "ready", 7, true},    {"Lyra7", "manual", 5, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.model) + " " + row.state + " mode " + std::to_string(row.mode));
    RobotConfig c = Config(std::string(row.model) + "-M1");
    if (std::string(row.model) == "Tern3") c.dof_m = 3;
    Driver d(c);
    const std::string st = row.state;
    if (st != "disabled" && st != "estop") d.Enable();
    if (st == "estop") d.core.PressEstop();
    if (st == "reduced") d.core.SetReduced(true);
    if (st == "recovery") d.core.SetRecovery(true, 1, 0.1);
    if (st == "manual") d.core.SetManual(true);
    const size_t events_before = d.core.EventsPublished().size();
    const Reply r = d.Call(7, {row.mode});
    EXPECT_EQ(r.success, row.accepted);
    d.Run(1);
    if (row.accepted) {
      EXPECT_EQ(d.out.ctrl_mode, row.mode);
    } else {
      EXPECT_EQ(d.core.EventsPublished().size(), events_before + 1) << "a refusal raises one event";
      EXPECT_EQ(d.core.EventsPublished().back().level, 2);
    }
  }
}

// --- procedures ------------------------------------------------------------------

TEST(SimCore, ProcedureRepliesCarryWhatTheClientReads) {
  Driver d(Config());
  Reply r = d.Call(3);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.strings, std::vector<std::string>{"v1.8"});
  d.core.SetProtocolVersion("v1.7");
  EXPECT_EQ(d.Call(3).strings.at(0), "v1.7");

  r = d.Call(6);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.strings.at(0), "v1.8");
  EXPECT_EQ(r.ints, (std::vector<int32_t>{0, 7, 7, 1}));
  ASSERT_EQ(r.floats.size(), 28u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_GT(r.floats[i], r.floats[7 + i]) << "q_max above q_min, joint " << i;
  }
  for (float f : r.floats) EXPECT_NE(f, 0.0f);
  // The limits come from the URDF (joint 4: -1.0 .. 2.7, velocity 2.4, effort 60).
  EXPECT_FLOAT_EQ(r.floats[3], 2.7f);
  EXPECT_FLOAT_EQ(r.floats[7 + 3], -1.0f);
  EXPECT_FLOAT_EQ(r.floats[14 + 3], 2.4f);
  EXPECT_FLOAT_EQ(r.floats[21 + 3], 60.0f);

  d.core.OverrideInfoReply(true, {-1, 7, 6, 0}, {});
  r = d.Call(6);
  EXPECT_EQ(r.ints, (std::vector<int32_t>{-1, 7, 6, 0}));
  EXPECT_TRUE(r.floats.empty());

  // URDF in pieces of at most 255 characters.
  r = d.Call(5);
  ASSERT_TRUE(r.success);
  std::string urdf;
  for (const auto& s : r.strings) {
    EXPECT_LE(s.size(), 255u);
    urdf += s;
  }
  EXPECT_EQ(urdf, korvel::sim::DefaultUrdf());

  // Digital outputs: 18 values, -1 leaves a port.
  std::vector<int32_t> outs(18, -1);
  outs[0] = 1;
  outs[17] = 1;
  ASSERT_TRUE(d.Call(8, outs).success);
  outs.assign(18, -1);
  outs[0] = 0;
  ASSERT_TRUE(d.Call(8, outs).success);
  auto s = d.core.Status();
  EXPECT_EQ(s.digital_outputs[0], 0);
  EXPECT_EQ(s.digital_outputs[17], 1);
  EXPECT_FALSE(d.Call(8, {1, 0}).success);
  EXPECT_FALSE(d.Call(8, std::vector<int32_t>(18, 2)).success);

  // Mode-gated flags and unknown procedures.
  EXPECT_TRUE(d.Call(13, {1}).success);
  EXPECT_TRUE(d.Call(82, {0}).success);
  EXPECT_FALSE(d.Call(20, {50}).success) << "velocity scale only in modes 7 and 8";
  EXPECT_FALSE(d.Call(9, {1}).success) << "brake only on the medical model";
  EXPECT_FALSE(d.Call(999).success);
  EXPECT_FALSE(d.Call(14, {2}).success);
}

TEST(SimCore, BrakeOnTheMedicalModelNeedsAStillArm) {
  Driver d(Config("Lyra7Med-B1"));
  EXPECT_TRUE(d.Call(9, {1}).success);
  EXPECT_TRUE(d.core.Status().brake_engaged);
  EXPECT_TRUE(d.Call(9, {0}).success);
  d.Enable();
  d.core.SetNeverStops(true);
  d.Run(20);
  EXPECT_FALSE(d.Call(9, {1}).success) << "moving";
}

// --- motion ------------------------------------------------------------------------

TEST(SimCore, PositionModeTracksAndIgnoresBadCommands) {
  Driver d(Config());
  d.Enable();
  ASSERT_TRUE(d.Call(7, {5}).success);
  std::vector<double> q = d.core.Status().q;
  const double q0 = q[0];
  // 500 ms ramp of joint 1 by 0.25 rad, one command per slot.
  uint64_t seq = 0;
  for (int i = 1; i <= 500; ++i) {
    q[0] = q0 + 0.25 * i / 500.0;
    ASSERT_TRUE(d.core.OnMotionCommand(d.Joint(++seq, q)));
    d.Run(1);
  }
  d.Run(200);
  EXPECT_NEAR(d.core.Status().q[0], q0 + 0.25, 1e-3);
  EXPECT_NEAR(d.core.Status().q[1], q[1], 1e-6);

  // Non-increasing sequence numbers, wrong sizes: ignored, counted, one event each kind.
  const auto before = d.core.Status();
  EXPECT_FALSE(d.core.OnMotionCommand(d.Joint(seq, q)));
  EXPECT_FALSE(d.core.OnMotionCommand(d.Joint(seq - 5, q)));
  EXPECT_FALSE(d.core.OnMotionCommand(d.Joint(seq + 1, {0.1, 0.2})));
  const auto after = d.core.Status();
  EXPECT_EQ(after.commands_rejected, before.commands_rejected + 3);
  EXPECT_EQ(after.commands_accepted, before.commands_accepted);

  // After a mode switch the sequence restarts at 1.
  ASSERT_TRUE(d.Call(7, {1}).success);
  ASSERT_TRUE(d.Call(7, {5}).success);
  EXPECT_TRUE(d.core.OnMotionCommand(d.Joint(1, q)));

  // IDLE brings the arm to rest within about 100 ms.
  for (int i = 0; i < 200; ++i) {
    q[0] -= 0.001;
    d.core.OnMotionCommand(d.Joint(2 + i, q));
    d.Run(1);
  }
  EXPECT_GT(std::fabs(d.core.Status().dq[0]), 0.5);
  ASSERT_TRUE(d.Call(7, {1}).success);
  d.Run(120);
  for (double v : d.core.Status().dq) EXPECT_LE(std::fabs(v), 0.017);
  EXPECT_FALSE(d.core.OnMotionCommand(d.Joint(1000, q))) << "IDLE takes no commands";
}

TEST(SimCore, ImpedanceModeDeflectsUnderExternalLoad) {
  Driver d(Config());
  d.Enable();
  ASSERT_TRUE(d.Call(7, {3}).success);
  // Stiffness 1000 Nm/rad and damping ratio 0.7 on every joint.
  std::vector<float> kz(7, 1000.0f);
  kz.insert(kz.end(), 7, 0.7f);
  ASSERT_TRUE(d.Call(71, {}, kz).success);
  const std::vector<double> target = d.core.Status().q;
  uint64_t seq = 0;
  auto hold = [&](int ms) {
    for (int i = 0; i < ms; ++i) {
      d.core.OnMotionCommand(d.Joint(++seq, target));
      d.Run(1);
    }
  };
  hold(100);
  std::vector<double> tau(7, 0.0);
  tau[1] = 20.0;
  d.core.SetExternalJointTorque(tau);
  hold(1500);
  // Static deflection = tau / K = 0.02 rad on joint 2 only.
  const auto s = d.core.Status();
  EXPECT_NEAR(s.q[1] - target[1], 0.02, 0.002);
  EXPECT_NEAR(s.q[0] - target[0], 0.0, 1e-4);

  // A wrench at the TCP deflects by J^T w / K.
  d.core.ClearExternal();
  hold(1500);
  EXPECT_NEAR(d.core.Status().q[1], target[1], 1e-3);
  korvel::zum_impl::KdlModel model(korvel::sim::DefaultUrdf(), Eigen::Vector3d(0, 0, -9.81));
  std::vector<double> zero(7, 0.0);
  model.Update(target.data(), zero.data());
  const Eigen::MatrixXd j = model.J(model.link_index("flange"));
  Eigen::Matrix<double, 6, 1> w;
  w << 0, 0, -30, 0, 0, 0;
  const Eigen::VectorXd expect = j.transpose() * w / 1000.0;
  d.core.SetExternalWrench({0, 0, -30, 0, 0, 0});
  hold(2000);
  const auto s2 = d.core.Status();
  for (int i = 0; i < 7; ++i) EXPECT_NEAR(s2.q[static_cast<size_t>(i)] - target[static_cast<size_t>(i)], expect(i), 2e-3);
  EXPECT_GT(std::fabs(s2.q[1] - target[1]), 0.005) << "the load moves the arm visibly";
}

TEST(SimCore, NrtAndRecoveryMovesRespectTheirLimits) {
  Driver d(Config());
  d.Enable();
  const auto info = d.Call(6);
  const double q_max3 = info.floats[3];
  d.core.SetRecovery(true, 3, 0.3);
  d.Run(1);
  EXPECT_NEAR(d.core.Status().q[3], q_max3 + 0.3, 1e-6);
  ASSERT_TRUE(d.Call(7, {12}).success);
  MotionCommand c = d.Joint(1, d.core.Status().q);
  c.position[3] = static_cast<float>(q_max3 - 0.18);
  c.max_vel.assign(7, 0.18f);
  c.max_acc.assign(7, 0.5f);
  ASSERT_TRUE(d.core.OnMotionCommand(c));
  double peak = 0.0;
  for (int i = 0; i < 6000; ++i) {
    d.Run(1);
    peak = std::max(peak, std::fabs(d.core.Status().dq[3]));
  }
  const auto s = d.core.Status();
  EXPECT_NEAR(s.q[3], q_max3 - 0.18, 1e-4);
  EXPECT_LE(peak, 0.18f + 1e-9);
  EXPECT_GT(peak, 0.17);
  EXPECT_EQ(s.ctrl_mode, 12) << "stays in AUTO_RECOVERY";
  for (double v : s.dq) EXPECT_LE(std::fabs(v), 0.017);
}

TEST(SimCore, NeverStopsHookKeepsIdleMoving) {
  Driver d(Config());
  d.Enable();
  d.core.SetNeverStops(true);
  d.Run(800);
  const auto s = d.core.Status();
  EXPECT_GT(std::fabs(s.dq[0]), 0.017);
  d.core.SetNeverStops(false);
  d.Run(150);
  EXPECT_LE(std::fabs(d.core.Status().dq[0]), 0.017);
}

// --- timeliness ---------------------------------------------------------------------

TEST(SimTimeliness, RuleFlagsOncePerWindow) {
  TimelinessMonitor m;
  m.Reset();
  // Nothing counts before the first command.
  for (int i = 0; i < 5000; ++i) EXPECT_FALSE(m.Slot(0));
  // One command per slot: never.
  for (int i = 0; i < 5000; ++i) EXPECT_FALSE(m.Slot(1));
  // Late commands made up for within the window: never.
  for (int i = 0; i < 5000; ++i) EXPECT_FALSE(m.Slot(i % 10 == 9 ? 10 : 0));
  // 19 missing slots in a window: never; the 20th flags.
  m.Reset();
  m.Slot(1);
  int flagged_at = -1;
  for (int i = 0; i < 100 && flagged_at < 0; ++i) {
    if (m.Slot(i % 2)) flagged_at = i;
  }
  EXPECT_EQ(flagged_at, 38) << "the 20th slot without a command raises the flag";
  // Commands every second slot: one flag per 2000 slots.
  int flags = 0;
  for (int i = 0; i < 6000; ++i) flags += m.Slot(i % 2) ? 1 : 0;
  EXPECT_EQ(flags, 3);

  // The limit is the robot's setting: 5 slots flag sooner, "off" never.
  for (int limit : {5, 0}) {
    m.SetMissLimit(limit);
    m.Reset();
    m.Slot(1);
    int at = -1;
    for (int i = 0; i < 6000 && at < 0; ++i) {
      if (m.Slot(0)) at = i;
    }
    EXPECT_EQ(at, limit == 0 ? -1 : limit - 1) << "limit " << limit;
  }
}

TEST(SimTimeliness, ForcedFlagsAndLostSlots) {
  Driver d(Config());
  d.core.ForceTimelinessFailures(4, 10);
  EXPECT_EQ(d.Run(100), 4);
  EXPECT_EQ(d.core.Status().timeliness_flags, 4u);

  // A stalled loop catches up many slots in one tick: the forced flags of
  // those slots are not merged into one sample, each still flags a sample.
  d.core.ForceTimelinessFailures(5, 20);
  d.events.clear();
  d.core.Tick(150, false, d.out, d.events);
  int stalled = d.out.timeliness_failed ? 1 : 0;
  stalled += d.Run(20);
  EXPECT_EQ(stalled, 5);
  EXPECT_EQ(d.core.Status().timeliness_flags, 9u);

  // Streaming at half the rate in a real-time mode: flagged once per window.
  d.Enable();
  ASSERT_TRUE(d.Call(7, {5}).success);
  const std::vector<double> q = d.core.Status().q;
  int flags = 0;
  uint64_t seq = 0;
  for (int i = 0; i < 4100; ++i) {
    if (i % 2 == 0) d.core.OnMotionCommand(d.Joint(++seq, q));
    flags += d.Run(1);
  }
  EXPECT_EQ(flags, 3);
  // Slots the simulator itself lost (a stall) are not judged.
  flags = 0;
  for (int i = 0; i < 3000; ++i) flags += d.Run(1, false);
  EXPECT_EQ(flags, 0);
  // In IDLE nothing is judged.
  ASSERT_TRUE(d.Call(7, {1}).success);
  EXPECT_EQ(d.Run(3000), 0);
}

// The test hook of the state stream's joint fields: the next COUNT samples
// (or every one until it is turned off) report one field's last joint as
// NaN or infinite, or one value short; the other fields and the arm are
// left alone, and the sample after the last spoilt one is whole again.
TEST(SimCore, SpoiltJointFieldsAreOnlyReported) {
  using korvel::sim::JointField;
  using korvel::sim::JointSpoil;
  struct Case {
    const char* name;
    JointField field;
    JointSpoil how;
  };
  const Case cases[] = {
      {"NaN position", JointField::kLinkPosition, JointSpoil::kNaN},
      {"infinite velocity", JointField::kLinkVelocity, JointSpoil::kInfinite},
      {"short external torques", JointField::kTorqueExt, JointSpoil::kShort},
      {"short positions", JointField::kLinkPosition, JointSpoil::kShort},
  };
  auto field_of = [](PublishedState& out, JointField f) -> std::vector<double>& {
    return f == JointField::kLinkPosition ? out.q : f == JointField::kLinkVelocity ? out.dq : out.tau_ext;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d(Config());
    d.Enable();
    d.Run(1);
    const std::vector<double> q = d.out.q;
    ASSERT_EQ(q.size(), 7u);
    d.core.SpoilJointField(c.field, c.how, 2);
    for (int k = 0; k < 3; ++k) {
      d.Run(1);
      const std::vector<double>& got = field_of(d.out, c.field);
      if (k == 2) {
        EXPECT_EQ(got.size(), 7u) << "whole again";
        for (double v : got) EXPECT_TRUE(std::isfinite(v));
        continue;
      }
      if (c.how == JointSpoil::kShort) {
        ASSERT_EQ(got.size(), 6u) << k;
      } else {
        ASSERT_EQ(got.size(), 7u) << k;
        EXPECT_EQ(std::isnan(got[6]), c.how == JointSpoil::kNaN) << k;
        EXPECT_EQ(std::isinf(got[6]), c.how == JointSpoil::kInfinite) << k;
      }
      for (std::size_t j = 0; j < 6; ++j) EXPECT_TRUE(std::isfinite(got[j])) << k;
      // The other joint fields stay whole.
      for (JointField other : {JointField::kLinkPosition, JointField::kLinkVelocity, JointField::kTorqueExt}) {
        if (other == c.field) continue;
        EXPECT_EQ(field_of(d.out, other).size(), 7u) << k;
      }
    }
    d.core.SpoilJointField(c.field, c.how, -1);
    d.Run(20);
    EXPECT_EQ(field_of(d.out, c.field).size(), c.how == JointSpoil::kShort ? 6u : 7u) << "forever";
    d.core.SpoilJointField(c.field, c.how, 0);  // off
    d.Run(1);
    EXPECT_EQ(field_of(d.out, c.field).size(), 7u);
    const std::vector<double> now = d.core.Status().q;
    for (std::size_t j = 0; j < 7; ++j) EXPECT_NEAR(now[j], q[j], 1e-6) << "the arm did not move";
  }
}

TEST(SimCore, ConfigurationIsChecked) {
  RobotConfig c = Config("Lyra7Bad");
  EXPECT_THROW(RobotCore{c}, std::invalid_argument);
  c = Config("Lyra7-1-2");
  EXPECT_THROW(RobotCore{c}, std::invalid_argument);
  c = Config();
  c.q_max = {1, 2, 3};
  EXPECT_THROW(RobotCore{c}, std::invalid_argument);
  c = Config();
  c.dof_e = 1;  // URDF still has 7 joints: it fits the arm joints
  RobotCore with_axis(c);
  EXPECT_TRUE(with_axis.has_kinematics());
  EXPECT_EQ(with_axis.dof(), 8);
  c = Config();
  c.dof_m = 6;  // the 7-joint URDF does not fit: served, but no kinematics
  c.urdf = korvel::sim::DefaultUrdf();
  RobotCore mismatch(c);
  EXPECT_FALSE(mismatch.has_kinematics());
  c.urdf.clear();  // without a URDF six arm joints get the 6-joint arm
  RobotCore arm6(c);
  EXPECT_TRUE(arm6.has_kinematics());
  EXPECT_EQ(korvel::sim::NormaliseSerial("Ly ra7_A 1"), "Lyra7-A1");
  EXPECT_EQ(korvel::sim::TopicSuffixOf("Lyra7-A1"), "Lyra7_A1");
  EXPECT_EQ(korvel::sim::ModelIndexOf("Lyra7Med"), 5);
  EXPECT_EQ(korvel::sim::ModelIndexOf("Unknown"), 0);
}

}  // namespace
