// Helpers of the controller tests: a simulated-robot process scripted
// through its standard input, exception-text capture, and polling waits.
#pragma once

#include <chrono>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/robot/robot_test_util.h"

namespace korvel_vyt_test {

using namespace std::chrono_literals;

// One simulator process hosting the given robots (korvel_sim_robot).
class SimProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& args) : proc_(Argv(args)) {
    // A hang guard only: a sanitizer build on a busy host may take longer
    // than 20 s to bring its robots up.
    if (proc_.ReadUntil("ready", std::chrono::seconds(60)).empty()) {
      throw std::runtime_error("the simulator did not start");
    }
  }
  ~SimProcess() {
    Cmd("quit");
    proc_.Stop(std::chrono::milliseconds(5000));
  }

  std::string Cmd(const std::string& line) {
    proc_.WriteLine(line);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      const std::string reply = proc_.ReadLine(10s);
      if (reply.rfind("ok", 0) == 0 || reply.rfind("error", 0) == 0) return reply;
    }
    return "";
  }
  void Ok(const std::string& line) {
    const std::string reply = Cmd(line);
    EXPECT_EQ(reply.rfind("ok", 0), 0u) << line << " -> " << reply;
  }
  std::map<std::string, std::string> Status(const std::string& serial) {
    return korvel_test::ParseKeyValues(Cmd(serial + " status"));
  }
  int Mode(const std::string& serial) { return std::stoi(Status(serial)["mode"]); }
  long Commands(const std::string& serial) { return std::stol(Status(serial)["commands"]); }
  // Joint positions as the simulator published them last.
  std::vector<double> Q(const std::string& serial) { return Numbers(Status(serial)["q"]); }

  static std::vector<double> Numbers(const std::string& csv) {
    std::vector<double> v;
    std::stringstream ss(csv);
    std::string item;
    while (std::getline(ss, item, ',')) {
      if (!item.empty()) v.push_back(std::stod(item));
    }
    return v;
  }

 private:
  static std::vector<std::string> Argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KORVEL_SIM_ROBOT_EXE, "--whitelist", "127.0.0.1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  korvel_test::ChildProcess proc_;
};

// "<type>: <text>" of what `f` throws; "none" when it returns.
template <class F>
std::string Thrown(F&& f) {
  return korvel_test::Thrown(std::forward<F>(f));
}

// Polls `pred` every 10 ms until it holds or `timeout` passes.
template <class P>
bool WaitFor(P&& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

inline double MaxAbsDiff(const std::vector<double>& a, const std::vector<double>& b) {
  double m = a.size() == b.size() ? 0.0 : 1e9;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

}  // namespace korvel_vyt_test
