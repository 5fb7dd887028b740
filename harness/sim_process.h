// Simulated robots in a child process (korvel_sim_robot), scripted through
// its line commands: each command line gets one reply line, "ok ..." or
// "error ...". The including target defines KORVEL_SIM_ROBOT_EXE.
//
//   SimProcess sim({"--robot", a, "--robot", b});   // several robots
//   sim.Cmd(a + " estop press");
//   SimProcess own(SimProcess::OneRobot{c, {"--q-init", "..."}});
//   own.Cmd("estop press");                           // to robot c
//
// A process that hosts one robot of its own (SimProcess::OneRobot) addresses
// every command to that robot, never flags late commands (a busy host cannot
// keep the pace that rule asks) and can be killed (SIGKILL) or paused
// (SIGSTOP / SIGCONT) while other robots run on.
#pragma once

#include <signal.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness/child_process.h"

namespace korvel_test {

// How a simulator process is started and waited for.
struct SimWaits {
  // Hang guards only: a sanitizer build on a busy host takes tens of seconds
  // to bring several robots up, and seconds to answer or to shut down.
  std::chrono::milliseconds ready = std::chrono::seconds(90);
  std::chrono::milliseconds reply = std::chrono::seconds(30);
  std::chrono::milliseconds quit = std::chrono::seconds(30);
};

class SimProcess {
 public:
  // One simulator hosting the robots of `args` ("--robot SERIAL [option...]"
  // ...), on loopback only. Throws std::runtime_error when it does not print
  // its ready line.
  explicit SimProcess(const std::vector<std::string>& args, SimWaits waits = {})
      : SimProcess(std::string(), Argv(args), waits) {}

  // Simulator arguments with "--late-commands off" after every robot, for
  // the tests that are not about the late-command rule (a busy host trips it).
  static std::vector<std::string> NoLateLimit(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < args.size(); ++i) {
      out.push_back(args[i]);
      if (args[i] == "--robot" && i + 1 < args.size()) {
        out.push_back(args[++i]);
        out.push_back("--late-commands");
        out.push_back("off");
      }
    }
    return out;
  }

  // One robot, `serial`, in a process of its own; commands go to it.
  static std::vector<std::string> OneRobotArgs(const std::string& serial,
                                               const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{"--robot", serial, "--late-commands", "off"};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }
  struct OneRobot {
    std::string serial;
    std::vector<std::string> options;
  };
  explicit SimProcess(const OneRobot& one, SimWaits waits = {})
      : SimProcess(one.serial, Argv(OneRobotArgs(one.serial, one.options)), waits) {}

  ~SimProcess() {
    if (paused_) Continue();
    if (!killed_ && !quit_) proc_.SendLine("quit");
    proc_.Stop(waits_.quit);
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // The robot of a one-robot process ("" for a process of several).
  const std::string& serial() const { return serial_; }

  // One command line (to the one robot when there is one); its reply line,
  // "" on time-out or from a killed or paused process (nothing is sent to
  // one). Any thread may send commands (one at a time).
  std::string Cmd(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (killed_ || paused_) return "";
    return proc_.Command(serial_.empty() ? line : serial_ + " " + line, waits_.reply);
  }
  // The reply starts with "ok".
  bool Accepted(const std::string& line, std::string* reply = nullptr) {
    const std::string r = Cmd(line);
    if (reply != nullptr) *reply = r;
    return r.rfind("ok", 0) == 0;
  }

  // The "status" query's fields; of `serial` in a process of several.
  std::map<std::string, std::string> Status(const std::string& serial = "") {
    return ParseKeyValues(Cmd(serial.empty() ? "status" : serial + " status"));
  }
  int Mode(const std::string& serial = "") { return std::stoi(Status(serial)["mode"]); }
  // Motion commands the robot has accepted.
  long Commands(const std::string& serial = "") { return std::stol(Status(serial)["commands"]); }
  // Joint positions and the TCP pose as the simulator published them last.
  std::vector<double> Q(const std::string& serial = "") { return Numbers(Status(serial)["q"]); }
  std::vector<double> Tcp(const std::string& serial = "") { return Numbers(Status(serial)["tcp"]); }
  // The command count once nothing more arrives (the same over 300 ms; at
  // most about 10 s): on a busy host, commands sent earlier may still be on
  // their way.
  long SettledCommands(const std::string& serial = "") {
    long last = Commands(serial);
    for (int k = 0; k < 33; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const long now = Commands(serial);
      if (now == last) break;
      last = now;
    }
    return last;
  }
  // Recorded requests of procedure `id`.
  int Requests(const std::string& serial, int id) {
    return std::stoi(ParseKeyValues(Cmd(serial + " requests " + std::to_string(id)))["count"]);
  }

  // Ends the process ("quit", then waits); its exit code.
  int Quit() {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    if (!killed_ && !paused_) proc_.Command("quit", waits_.reply);
    return proc_.Stop(waits_.quit);
  }
  // Kills the process (SIGKILL): every robot it hosts goes silent at once.
  // False when the signal could not be sent.
  bool Kill() { return Signal(SIGKILL, &killed_, true); }
  // Pauses (SIGSTOP) and continues (SIGCONT) the whole process.
  bool Pause() { return Signal(SIGSTOP, &paused_, true); }
  bool Continue() { return Signal(SIGCONT, &paused_, false); }

 private:
  SimProcess(const std::string& serial, const std::vector<std::string>& argv, SimWaits waits)
      : serial_(serial), waits_(waits), proc_(argv) {
    if (proc_.ReadUntil("ready", waits_.ready).empty()) throw std::runtime_error("the simulator did not start");
  }
  bool Signal(int sig, bool* flag, bool value) {
    std::lock_guard<std::mutex> lock(mutex_);
    *flag = value;
    return proc_.Signal(sig);
  }
  static std::vector<std::string> Argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KORVEL_SIM_ROBOT_EXE, "--whitelist", "127.0.0.1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::mutex mutex_;
  std::string serial_;
  SimWaits waits_;
  ChildProcess proc_;
  bool killed_ = false;
  bool paused_ = false;
  bool quit_ = false;
};

}  // namespace korvel_test
