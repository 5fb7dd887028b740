// The robot client's real-time state record as the joint controllers' steps
// read it: whole samples under a concurrent writer, and the operational
// status it derives. (The joint law itself: joint_law_test.cpp.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "zum/zum_impl/realtime_states_sub.h"

// A writer publishing samples as fast as it can and readers that check every
// record they get is one whole sample (no mix of two), never older than the
// one it got before.
TEST(RealtimeStateRecord, ReadersNeverSeeATornSample) {
  korvel::zum_impl::RealtimeStateSlots slots;
  korvel::zum_impl::RtRobotStates first;
  slots.Read(first);
  EXPECT_EQ(first.samples, 0u);
  EXPECT_EQ(first.n_link_position, 0u);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    korvel_hyb_msgs::msg::AllBasicStreamData msg;
    msg.joint().link_position().resize(7);
    msg.joint().link_velocity().resize(7);
    msg.joint().torque_ext().resize(7);
    msg.system_status().system_state(4);
    msg.system_status().safety_state(12);
    msg.cartesian().tcp_pose()[3] = 1.0f;  // poses a robot sends: unit orientations
    msg.cartesian().flange_pose()[3] = 1.0f;
    // A publish every 2 us or so: far faster than a robot's 1 kHz, still
    // racing every read, and k stays well below 2^24, where a float stops
    // counting by one.
    float k = 0;
    while (!stop.load() && k < 8e6f) {
      const auto next = std::chrono::steady_clock::now() + std::chrono::microseconds(2);
      while (std::chrono::steady_clock::now() < next) {
      }
      k += 1;
      for (int j = 0; j < 7; ++j) {
        msg.joint().link_position()[j] = k + j;
        msg.joint().link_velocity()[j] = k;
        msg.joint().torque_ext()[j] = -k;
      }
      msg.cartesian().tcp_pose()[0] = k;
      slots.Publish(msg);
    }
  });
  korvel::zum_impl::RtRobotStates r;
  uint64_t last = 0, reads = 0, advanced = 0;
  // At least 300 ms and 1000 new samples read (a busy host may hold the
  // writer up for long); at most 20 s.
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300) ||
         (advanced < 1000 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))) {
    slots.Read(r);
    ++reads;
    if (r.samples == 0) continue;
    ASSERT_EQ(r.n_link_position, 7u);
    const double k = r.link_velocity[0];
    for (int j = 0; j < 7; ++j) {
      ASSERT_EQ(r.link_position[j], k + j);
      ASSERT_EQ(r.link_velocity[j], k);
      ASSERT_EQ(r.torque_ext[j], -k);
    }
    ASSERT_EQ(r.tcp_pose[0], k);
    ASSERT_EQ(static_cast<double>(r.samples), k);  // one sample: count and data agree
    ASSERT_GE(r.samples, last);
    if (r.samples > last) ++advanced;
    last = r.samples;
    EXPECT_TRUE(r.operational);
    EXPECT_FALSE(r.fault);
  }
  stop = true;
  writer.join();
  EXPECT_GE(advanced, 1000u) << reads;
}

TEST(RealtimeStateRecord, OperationalStatusDerivation) {
  using korvel::zum::OperationalStatus;
  using korvel::zum_impl::DeriveOperationalStatus;
  EXPECT_EQ(DeriveOperationalStatus(4, 12, false), OperationalStatus::READY);
  EXPECT_EQ(DeriveOperationalStatus(5, 136, false), OperationalStatus::READY);
  EXPECT_EQ(DeriveOperationalStatus(4, 10, false), OperationalStatus::REDUCED);
  EXPECT_EQ(DeriveOperationalStatus(2, 12, false), OperationalStatus::MANUAL_MODE);
  EXPECT_EQ(DeriveOperationalStatus(14, 12, false), OperationalStatus::FAULT);
  EXPECT_EQ(DeriveOperationalStatus(4, 72, true), OperationalStatus::ESTOP_NOT_RELEASED);
  EXPECT_EQ(DeriveOperationalStatus(4, 72, false), OperationalStatus::NOT_ENABLED);
}
