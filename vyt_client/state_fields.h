// The Cartesian fields that the robot client's real-time record, the laws'
// input records and a states copy name alike, copied in one place (internal
// header). Plain assignments of fixed-size arrays: no allocation.
#pragma once

namespace korvel {
namespace vyt_client {

// TCP pose and velocity and the filtered external wrench in the world frame.
template <class From, class To>
void CopyTcpMotionAndWrench(const From& from, To& to) {
  to.tcp_pose = from.tcp_pose;
  to.tcp_velocity = from.tcp_velocity;
  to.ext_wrench_in_world = from.ext_wrench_in_world;
}

// Those, the flange pose, and the raw external wrenches (world and TCP
// frames).
template <class From, class To>
void CopyPosesAndWrenches(const From& from, To& to) {
  CopyTcpMotionAndWrench(from, to);
  to.flange_pose = from.flange_pose;
  to.ext_wrench_in_world_raw = from.ext_wrench_in_world_raw;
  to.ext_wrench_in_tcp_raw = from.ext_wrench_in_tcp_raw;
}

}  // namespace vyt_client
}  // namespace korvel
