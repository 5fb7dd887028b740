// Helpers of the transparent clients' and controllers' fault tests: one
// simulated robot per process (korvel_sim_robot, scripted through its
// standard input), so that one robot can be killed (SIGKILL) or paused
// (SIGSTOP / SIGCONT) while the other runs on. The including test defines
// KORVEL_SIM_ROBOT_EXE.
#pragma once

#include <signal.h>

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

#include "tests/robot/log_capture.h"
#include "tests/robot/robot_test_util.h"
#include "zum/robot.h"
#include "zum/zum_impl/realtime_states_sub.h"

namespace korvel_fault_test {

using namespace std::chrono_literals;

// One simulated robot in a process of its own. Late commands are never
// flagged (these tests are not about that rule).
class SimRobotProcess {
 public:
  explicit SimRobotProcess(const std::string& serial, const std::vector<std::string>& options = {})
      : serial_(serial), proc_(Argv(serial, options)) {
    // A write to a child that was killed must not kill the test.
    signal(SIGPIPE, SIG_IGN);
    if (proc_.ReadUntil("ready", 30s).empty()) throw std::runtime_error("the simulator did not start");
  }
  ~SimRobotProcess() {
    if (paused_) Continue();
    if (!killed_) {
      try {
        proc_.WriteLine("quit");
      } catch (...) {
      }
    }
    proc_.Stop(5000ms);
  }
  SimRobotProcess(const SimRobotProcess&) = delete;
  SimRobotProcess& operator=(const SimRobotProcess&) = delete;

  const std::string& serial() const { return serial_; }

  std::string Cmd(const std::string& line) {
    if (killed_ || paused_) return "";
    proc_.WriteLine(line);
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      const std::string reply = proc_.ReadLine(30s);
      if (reply.rfind("ok", 0) == 0 || reply.rfind("error", 0) == 0) return reply;
    }
    return "";
  }
  std::map<std::string, std::string> Status() { return korvel_test::ParseKeyValues(Cmd("status")); }
  long Commands() { return std::stol(Status()["commands"]); }
  int Mode() { return std::stoi(Status()["mode"]); }
  // The TCP position the simulator publishes.
  Eigen::Vector3d Tcp() {
    const std::string tcp = Status()["tcp"];
    std::vector<double> v;
    std::stringstream in(tcp);
    std::string item;
    while (std::getline(in, item, ',')) v.push_back(std::stod(item));
    if (v.size() < 3) throw std::runtime_error("no TCP in the status of " + serial_);
    return {v[0], v[1], v[2]};
  }

  void Kill() {
    kill(proc_.pid(), SIGKILL);
    killed_ = true;
  }
  void Pause() {
    kill(proc_.pid(), SIGSTOP);
    paused_ = true;
  }
  void Continue() {
    kill(proc_.pid(), SIGCONT);
    paused_ = false;
  }

 private:
  static std::vector<std::string> Argv(const std::string& serial, const std::vector<std::string>& options) {
    std::vector<std::string> argv{KORVEL_SIM_ROBOT_EXE, "--whitelist", "127.0.0.1", "--robot", serial,
                                  "--late-commands", "off"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }

  std::string serial_;
  korvel_test::ChildProcess proc_;
  bool killed_ = false;
  bool paused_ = false;
};

// What the robot client's record says of a robot now.
inline korvel::zum_impl::RtRobotStates Record(korvel::zum::Robot& robot) {
  korvel::zum_impl::RtRobotStates s;
  korvel::zum_impl::ReadRealtimeStates(robot, s);
  return s;
}

inline double TcpSpeed(korvel::zum::Robot& robot) {
  const auto s = Record(robot);
  return std::sqrt(s.tcp_velocity[0] * s.tcp_velocity[0] + s.tcp_velocity[1] * s.tcp_velocity[1] +
                   s.tcp_velocity[2] * s.tcp_velocity[2]);
}

// The captured lines at `level` that start with `prefix`.
inline std::vector<std::string> LinesStartingWith(korvel_test::LogCapture& log, const std::string& prefix,
                                                  spdlog::level::level_enum level = spdlog::level::off) {
  std::vector<std::string> out;
  for (const auto& l : log.Lines()) {
    if (l.second.rfind(prefix, 0) == 0 && (level == spdlog::level::off || l.first == level)) out.push_back(l.second);
  }
  return out;
}

inline int LinesContaining(korvel_test::LogCapture& log, const std::string& part) {
  int n = 0;
  for (const auto& l : log.Lines()) n += l.second.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// Prints the captured warnings and errors (for a failing test).
inline void PrintWarnings(korvel_test::LogCapture& log) {
  for (const auto& l : log.Lines()) {
    if (l.first >= spdlog::level::warn) std::printf("  log: %s\n", l.second.c_str());
  }
}

// Median and largest of a list of figures.
inline std::pair<double, double> MedianMax(std::vector<double> v) {
  if (v.empty()) return {0.0, 0.0};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.back()};
}

}  // namespace korvel_fault_test
