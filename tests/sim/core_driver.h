// Drives a simulated robot's core directly, in simulated time: ticks and
// requests without DDS or threads.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/robot_core.h"
#include "sim/sim_types.h"

namespace korvel_sim_test {

struct CoreDriver {
  explicit CoreDriver(korvel::sim::RobotConfig c) : core(std::move(c)) {}

  // Advances `ms` slots, one tick each; returns the number of samples flagged
  // late. `events` holds the last tick's events, `all_events` every one.
  int Run(int ms, bool count = true) {
    int flags = 0;
    for (int i = 0; i < ms; ++i) {
      events.clear();
      core.Tick(1, count, out, events);
      if (out.timeliness_failed) ++flags;
      for (auto& e : events) all_events.push_back(e);
    }
    return flags;
  }

  korvel::sim::Reply Call(const korvel::sim::RecordedRequest& r) {
    korvel::sim::Reply reply;
    bool switched = false;
    core.HandleRequest(r, reply, switched);
    EXPECT_EQ(reply.id, r.id);
    return reply;
  }

  korvel::sim::Reply Call(uint16_t id, std::vector<int32_t> ints = {}, std::vector<float> floats = {},
                          std::vector<std::string> strings = {}) {
    korvel::sim::RecordedRequest r;
    r.id = id;
    r.ints = std::move(ints);
    r.floats = std::move(floats);
    r.strings = std::move(strings);
    return Call(r);
  }

  // Enabled: brake released and READY.
  void Enable() {
    ASSERT_TRUE(Call(1).success);
    Run(300);
    ASSERT_EQ(core.Status().safety_state, 12);
  }

  void Mode(int m) { ASSERT_TRUE(Call(7, {m}).success) << "mode " << m; }

  korvel::sim::RobotCore core;
  korvel::sim::PublishedState out;
  std::vector<korvel::sim::EventRecord> events, all_events;
};

}  // namespace korvel_sim_test
