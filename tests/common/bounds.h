// The settings record of a test that sets only the safety bounds of a
// controller or a transparent client (their one settings seam): how long a
// robot's samples may stop (the transparent LAN follower's where it differs)
// and how long the peer's messages may (0: the product's bound).
#pragma once

#include <cstdint>

#include "vyt_client/control_loop.h"

namespace korvel_test {

inline korvel::vyt_client::frame::LoopSettings Bounds(int64_t robot_ns, int64_t follower_ns = 0,
                                                      int64_t peer_ns = 0) {
  korvel::vyt_client::frame::LoopSettings s;
  s.stale_sample_bound_ns = robot_ns;
  s.follower_stale_sample_bound_ns = follower_ns;
  s.peer_stall_bound_ns = peer_ns;
  return s;
}

}  // namespace korvel_test
