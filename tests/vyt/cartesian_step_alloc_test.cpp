// The Cartesian and device cycles allocate nothing: the law of a pair (its
// target-jump guard included), the sample-age watch, and the device command
// copy, check and hold, stepped on this thread with the allocation counter
// armed (no other thread runs in this executable).
#include <gtest/gtest.h>

#include <memory>

#include "harness/alloc_counter.h"
#include "vyt/cartesian_law.h"
#include "vyt/device_command.h"
#include "vyt_client/fault_guards.h"

namespace {

using korvel::vyt::CartesianCommand;
using korvel::vyt::CartesianPairTargets;
using korvel::vyt::CartesianRobotInput;
using korvel::vyt::CartesianRobotLimits;

TEST(CartesianStepAlloc, CART_030_NoHeapAllocationPerCycle) {
  CartesianRobotInput a, b;
  CartesianRobotLimits la, lb;
  for (auto* in : {&a, &b}) {
    in->mode = korvel::zum::Mode::RT_CARTESIAN_MOTION_FORCE;
    in->operational = true;
    in->tcp_pose = {0.4, 0, 0.5, 1, 0, 0, 0};
    in->ext_wrench_in_world = {1, 2, 3, 0.1, 0.2, 0.3};
  }
  a.n_link_velocity = 7;
  b.n_link_velocity = 6;
  la.dof = 7;
  lb.dof = 6;
  la.dq_max.assign(7, 2.0);
  lb.dq_max.assign(6, 2.0);
  korvel::vyt::InertiaShaping shaping{};
  shaping[2] = {true, 2.0};
  korvel::vyt::SharedInertiaShaping shared;
  shared.Store(shaping);
  CartesianPairTargets targets;
  CartesianCommand ca, cb, cd;
  auto record = std::make_shared<korvel::vyt::MotionControlCmds>();
  record->zero();
  korvel::vyt::DeviceHold hold;
  korvel::vyt_client::SampleAgeWatch watch_a, watch_b;

  const std::string kSn = "Lyra7-D1";

  g_allocations = 0;
  g_armed = true;
  for (int cycle = 0; cycle < 1000; ++cycle) {
    a.link_velocity[cycle % 7] = (cycle % 3 == 0) ? 1.95 : 0.1;  // the guard trips now and then
    // Every 50th cycle the second robot's pose is 0.1 m off: both hold.
    b.tcp_pose[0] = cycle % 50 == 0 ? 0.5 : 0.4;
    const int64_t now = korvel::vyt_client::MonotonicNowNs();
    watch_a.Update(static_cast<uint64_t>(cycle), now, now);
    watch_b.Update(7, now - 1000000, now);
    shared.TryLoad(shaping);
    korvel::vyt::StepCartesianPair(a, b, la, lb, cycle % 2 == 0, shaping, targets, ca, cb);
    korvel::vyt::PrepareDeviceCommand(a, 7, *record, 0, kSn, cd);
    // The zero()'d record (the origin) is a jump from this TCP now and then.
    korvel::vyt::HoldIfTargetJumps(cycle % 3 == 0 ? a.tcp_pose : cd.pose, hold, cd);
  }
  g_armed = false;
  EXPECT_EQ(g_allocations.load(), 0);
}

}  // namespace
