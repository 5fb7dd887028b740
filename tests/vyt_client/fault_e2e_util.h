// Helpers of the transparent clients' and controllers' fault tests: one
// simulated robot per process (tests/common/sim.h), so that one robot can be
// killed (SIGKILL) or paused (SIGSTOP / SIGCONT) while the other runs on, and
// the captured log lines. The including test defines KORVEL_SIM_ROBOT_EXE.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "tests/common/sim.h"
#include "tests/robot/log_capture.h"
#include "tests/robot/robot_test_util.h"
#include "zum/robot.h"
#include "zum/zum_impl/realtime_states_sub.h"

namespace korvel_test {

// One simulated robot in a process of its own (late commands never flagged:
// these tests are not about that rule).
class SimRobotProcess : public Sim {
 public:
  explicit SimRobotProcess(const std::string& serial, const std::vector<std::string>& options = {})
      : Sim(OneRobot{serial, options}) {}
  // The TCP position the simulator publishes.
  Eigen::Vector3d Tcp() {
    const std::vector<double> v = Sim::Tcp();
    if (v.size() < 3) throw std::runtime_error("no TCP in the status of " + serial());
    return {v[0], v[1], v[2]};
  }
};

// What the robot client's record says of a robot now.
inline korvel::zum_impl::RtRobotStates Record(korvel::zum::Robot& robot) {
  korvel::zum_impl::RtRobotStates s;
  korvel::zum::ReadRealtimeStates(robot, s);
  return s;
}

inline double TcpSpeed(korvel::zum::Robot& robot) {
  const auto s = Record(robot);
  return std::sqrt(s.tcp_velocity[0] * s.tcp_velocity[0] + s.tcp_velocity[1] * s.tcp_velocity[1] +
                   s.tcp_velocity[2] * s.tcp_velocity[2]);
}

// The captured lines at `level` that start with `prefix`.
inline std::vector<std::string> LinesStartingWith(LogCapture& log, const std::string& prefix,
                                                  spdlog::level::level_enum level = spdlog::level::off) {
  std::vector<std::string> out;
  for (const auto& l : log.Lines()) {
    if (l.second.rfind(prefix, 0) == 0 && (level == spdlog::level::off || l.first == level)) out.push_back(l.second);
  }
  return out;
}

inline int LinesContaining(LogCapture& log, const std::string& part) {
  int n = 0;
  for (const auto& l : log.Lines()) n += l.second.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// Prints the captured warnings and errors (for a failing test).
inline void PrintWarnings(LogCapture& log) {
  for (const auto& l : log.Lines()) {
    if (l.first >= spdlog::level::warn) std::printf("  log: %s\n", l.second.c_str());
  }
}

}  // namespace korvel_test
