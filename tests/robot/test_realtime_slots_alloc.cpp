// The robot client's receive path into the real-time record allocates
// nothing: valid samples and samples whose pose is no valid pose (which are
// not recorded), published on this thread with the allocation counter armed
// (no other thread runs in this executable). Its notes are off here (the
// level is err): they are rare lines, formatted only when written.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cmath>

#include "zum/zum_impl/realtime_states_sub.h"
// Last: it defines the allocator's entry points that the headers above
// declare.
#include "harness/alloc_counter.h"

TEST(RealtimeStateRecordAlloc, PublishAndReadAllocateNothing) {
  korvel::zum_impl::RealtimeStateSlots slots;
  slots.SetName("SN-ALLOC");
  korvel_hyb_msgs::msg::AllBasicStreamData msg;
  msg.joint().link_position().resize(7);
  msg.joint().link_velocity().resize(7);
  msg.joint().torque_ext().resize(7);
  msg.cartesian().tcp_pose() = {0.4f, 0, 0.5f, 1, 0, 0, 0};
  msg.cartesian().flange_pose() = {0.4f, 0, 0.4f, 1, 0, 0, 0};
  korvel::zum_impl::RtRobotStates r;
  const auto level = spdlog::get_level();
  spdlog::set_level(spdlog::level::err);
  g_allocations = 0;
  g_armed = true;
  int followed = 0;
  for (int k = 0; k < 3000; ++k) {
    // Every third sample carries a zero, NaN or doubled TCP orientation.
    const int kind = k % 9;
    msg.cartesian().tcp_pose()[3] = kind == 2 ? 0.0f : kind == 5 ? std::nanf("") : kind == 8 ? 2.0f : 1.0f;
    msg.cartesian().tcp_pose()[0] = static_cast<float>(k);
    if (slots.Publish(msg)) ++followed;
    slots.Read(r);
  }
  g_armed = false;
  spdlog::set_level(level);
  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_EQ(followed, 2000);
  EXPECT_EQ(r.samples, 2000u);
  EXPECT_EQ(r.refused_samples, 1u);  // the last one (k = 2999: kind 2)
  EXPECT_EQ(r.tcp_pose[0], 2998.0);
}
