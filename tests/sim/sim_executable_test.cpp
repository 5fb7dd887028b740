// The korvel_sim_robot executable: command line, ready line, line commands on
// standard input, and clean exits, with a bare client in this process.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/child_process.h"
#include "sim/line_commands.h"
#include "sim_test_client.h"

namespace {

using sim_test::TestClient;
using sim_test::UniqueSerial;
using std::chrono::milliseconds;

// The simulator executable with `args`. Its replies are read line by line:
// a command's reply is the very next line it prints. The waits are bounds
// only: under ThreadSanitizer the simulator takes far longer to start.
class Child : public korvel_test::ChildProcess {
 public:
  explicit Child(std::vector<std::string> args) {
    args.insert(args.begin(), KORVEL_SIM_ROBOT_EXE);
    Start(args);
  }
  void Send(const std::string& line) { ASSERT_TRUE(SendLine(line)); }
  std::string ReadLine() { return ChildProcess::ReadLine(milliseconds(60000)); }
  std::string ReadAll() { return ChildProcess::ReadAll(milliseconds(60000)); }
  std::string Command(const std::string& line) {
    Send(line);
    return ReadLine();
  }
  // Exit status, or -1 when the child has not exited within 30 s.
  int Wait() { return ChildProcess::Wait(milliseconds(30000)); }
};

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

TEST(SimExecutable, ScriptedFromStandardInput) {
  const std::string a = UniqueSerial();
  const std::string b = UniqueSerial("Orca7");
  std::string b_underscore = b;
  b_underscore[b.find('-')] = '_';
  Child child({"--robot", a, "--robot", b_underscore, "--no-ft", "--version", "v1.7"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLine(), "ready " + a + " " + b);

  TestClient client(a);
  ASSERT_TRUE(client.WaitForRobot());
  EXPECT_EQ(child.Command(a + " wait_client 10000"), "ok wait_client");
  ASSERT_TRUE(client.WaitForSample(
      [](const auto& st, const auto& s) {
        return st.system_status().ctrl_mode() == 1 && s.system_status().safety_state() == 72;
      },
      milliseconds(3000)));

  // Commands without a serial go to every robot; queries need one.
  EXPECT_EQ(child.Command("estop press"), "ok estop");
  EXPECT_TRUE(client.WaitForSample([](const auto&, const auto& s) { return s.system_status().safety_inputs()[7]; },
                                   milliseconds(3000)));
  EXPECT_TRUE(StartsWith(child.Command("status"), "error"));
  const std::string status_b = child.Command(b + " status");
  EXPECT_TRUE(StartsWith(status_b, "ok status serial=" + b + " ")) << status_b;
  EXPECT_NE(status_b.find(" estop=1 "), std::string::npos) << status_b;
  EXPECT_EQ(child.Command(a + " estop release"), "ok estop");
  EXPECT_TRUE(client.WaitForSample(
      [](const auto&, const auto& s) { return !s.system_status().safety_inputs()[7]; }, milliseconds(3000)));

  // Per-robot settings from the command line: robot b has no sensor and reports v1.7.
  TestClient client_b(b);
  ASSERT_TRUE(client_b.WaitForRobot());
  auto reply = std::make_unique<zum_msgs::msg::RPCReply>();
  ASSERT_TRUE(client_b.Call(3, *reply));
  EXPECT_EQ(reply->string_container().at(0), "v1.7");
  ASSERT_TRUE(client_b.Call(6, *reply));
  EXPECT_EQ(reply->int_container().at(3), 0);
  ASSERT_TRUE(client.Call(3, *reply));
  EXPECT_EQ(reply->string_container().at(0), "v1.8");
  EXPECT_EQ(child.Command(a + " requests 3"), "ok requests count=1 ids=3");

  // Reply faults and raw states through the script.
  EXPECT_EQ(child.Command(a + " reply fail 1 3"), "ok reply");
  ASSERT_TRUE(client.Call(3, *reply));
  EXPECT_FALSE(reply->success());
  EXPECT_EQ(child.Command(a + " safety_state 40"), "ok safety_state");
  EXPECT_TRUE(client.WaitForSample([](const auto&, const auto& s) { return s.system_status().safety_state() == 40; },
                                   milliseconds(3000)));

  // Link loss through the script.
  EXPECT_EQ(child.Command(a + " link lost"), "ok link");
  std::this_thread::sleep_for(milliseconds(100));
  const uint64_t n = client.states_count();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(client.states_count(), n);
  EXPECT_EQ(child.Command(a + " link up"), "ok link");
  EXPECT_TRUE(korvel_test::WaitFor([&] { return client.states_count() > n; }, milliseconds(3000)));

  // Errors are answered, not fatal.
  EXPECT_TRUE(StartsWith(child.Command("no_such_command"), "error"));
  EXPECT_TRUE(StartsWith(child.Command(a + " wrench 1 2"), "error"));
  EXPECT_TRUE(StartsWith(child.Command(a + " recovery on 99"), "error"));
  child.Send("# a comment gets no reply");
  child.Send("");
  EXPECT_EQ(child.Command("quit"), "ok quit");
  EXPECT_EQ(child.Wait(), 0);
}

// The operator's hand scripted on standard input moves a 7-joint and a
// 6-joint arm in joint impedance, and what it applies goes out on the wire
// as the external torque and the force-torque reading.
TEST(SimExecutable, OperatorHandsThroughStandardInput) {
  const std::string a = "Lyra7-SIMH" + korvel_test::UniqueToken();
  const std::string b = "Lyra7-SIMH" + korvel_test::UniqueToken();
  Child child({"--robot", a, "--robot", b, "--dof-m", "6"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLine(), "ready " + a + " " + b);
  TestClient client_a(a), client_b(b);
  ASSERT_TRUE(client_a.WaitForRobot());
  ASSERT_TRUE(client_b.WaitForRobot());
  for (TestClient* c : {&client_a, &client_b}) {
    ASSERT_TRUE(c->Ok(1));  // enable
    ASSERT_TRUE(c->WaitForSample([](const auto&, const auto& s) { return s.system_status().safety_state() == 12; },
                                 milliseconds(5000)));
    ASSERT_TRUE(c->Ok(7, {3}));  // RT_JOINT_IMPEDANCE, holding where it is
  }
  // Joint 1 of a (nominal 6000 N m/rad) and joint 6 of b (1500 N m/rad),
  // each pulled 0.2 rad by a hand as stiff as the joint: half way.
  const std::string hold_a = child.Command(a + " hands");
  EXPECT_TRUE(StartsWith(hold_a, "ok hands held=0,0,0,0,0,0,0 ")) << hold_a;
  EXPECT_EQ(child.Command(a + " hand_joint 0 ramp 0.2 1 6000"), "ok hand_joint");
  EXPECT_EQ(child.Command(b + " hand_joint 5 ramp 0.2 1 1500"), "ok hand_joint");
  EXPECT_TRUE(client_a.WaitForSample(
      [](const auto&, const auto& s) {
        const auto& j = s.joint();
        return j.link_position().size() == 7 && std::fabs(j.link_position()[0] - 0.1) < 1e-3 &&
               std::fabs(j.torque_ext()[0] - 600.0) < 6.0 && std::fabs(j.link_velocity()[0]) < 1e-3;
      },
      milliseconds(10000)));
  EXPECT_TRUE(client_b.WaitForSample(
      [](const auto&, const auto& s) {
        const auto& j = s.joint();
        return j.link_position().size() == 6 && std::fabs(j.link_position()[5] - 0.1) < 1e-3 &&
               std::fabs(j.torque_ext()[5] - 150.0) < 1.5 && std::fabs(j.link_velocity()[5]) < 1e-3;
      },
      milliseconds(10000)));
  // The TCP hand on b, held 2 cm above its TCP: 20 N along world z on the
  // sensor (in TCP axes, so its length is what can be checked here).
  EXPECT_EQ(child.Command(b + " hand_joint off"), "ok hand_joint");
  // Released, the joint springs back: the TCP is read once the arm is still
  // again, or the hand would be placed relative to a passing pose.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(client_b.WaitForSample(
      [](const auto&, const auto& s) {
        double fastest = 0.0;
        for (double v : s.joint().link_velocity()) fastest = std::max(fastest, std::fabs(v));
        return fastest < 1e-4;
      },
      milliseconds(10000)));
  const std::string status = child.Command(b + " status");
  const size_t at = status.find(" tcp=");
  ASSERT_NE(at, std::string::npos) << status;
  const std::vector<double> tcp = korvel::sim::ParseNumberList(status.substr(at + 5, status.find(' ', at + 5) - at - 5));
  ASSERT_EQ(tcp.size(), 7u);
  EXPECT_EQ(child.Command(b + " hand_cart hold " + std::to_string(tcp[0]) + " " + std::to_string(tcp[1]) + " " +
                          std::to_string(tcp[2] + 0.02) + " 1000"),
            "ok hand_cart");
  // The arm is in joint impedance and gives way, so the pull settles below
  // 20 N: at rest the sensor reads the spring's force, K times the distance
  // from the TCP to the held point.
  const double held[3] = {tcp[0], tcp[1], tcp[2] + 0.02};
  EXPECT_TRUE(client_b.WaitForSample(
      [&](const auto&, const auto& s) {
        const auto& c = s.cartesian();
        const auto& f = c.ft_sensor_raw();
        const auto& p = c.tcp_pose();
        const auto& v = c.tcp_velocity();
        const double speed = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        const double dx = held[0] - p[0], dy = held[1] - p[1], dz = held[2] - p[2];
        const double spring = 1000.0 * std::sqrt(dx * dx + dy * dy + dz * dz);
        const double felt = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
        return speed < 1e-4 && spring > 1.0 && std::fabs(felt - spring) < 0.5;
      },
      milliseconds(10000)));
  EXPECT_TRUE(StartsWith(child.Command(b + " hand_joint 6 hold"), "error"));
  EXPECT_EQ(child.Command("quit"), "ok quit");
  EXPECT_EQ(child.Wait(), 0);
}

TEST(SimExecutable, EndOfInputAndSignalsExitCleanly) {
  {
    Child child({"--robot", UniqueSerial()});
    ASSERT_TRUE(child.started());
    EXPECT_TRUE(StartsWith(child.ReadLine(), "ready "));
    child.CloseInput();
    EXPECT_EQ(child.Wait(), 0);
  }
  {
    Child child({"--robot", UniqueSerial()});
    ASSERT_TRUE(child.started());
    EXPECT_TRUE(StartsWith(child.ReadLine(), "ready "));
    kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
  }
}

// Standard input that never ends a line (a device of zeros): one error
// line, nothing more however much comes, and SIGTERM still ends the
// simulator with its usual status.
TEST(SimExecutable, EndlessInputLineIsOneBadLineAndSigtermEndsIt) {
  const std::string sn = UniqueSerial();
  korvel_test::ChildProcess child(
      {"/bin/sh", "-c", std::string("exec '") + KORVEL_SIM_ROBOT_EXE + "' --robot " + sn + " < /dev/zero"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLine(milliseconds(60000)), "ready " + sn);
  const std::string bad = child.ReadLine(milliseconds(30000));
  EXPECT_TRUE(StartsWith(bad, "error line longer than 65536 bytes")) << bad;
  // Megabytes more of the same line: no further reply.
  EXPECT_EQ(child.ReadLine(milliseconds(1500)), "");
  ASSERT_TRUE(child.Signal(SIGTERM));
  EXPECT_EQ(child.Wait(milliseconds(30000)), 0);
}

// Names compared against `pattern`'s first group in a source file of sim/.
std::set<std::string> NamesInSource(const std::string& file, const std::string& pattern) {
  std::ifstream source(std::string(KORVEL_SIM_SOURCE_DIR) + "/" + file);
  std::stringstream text;
  text << source.rdbuf();
  const std::string code = text.str();
  const std::regex re(pattern);
  std::set<std::string> names;
  for (std::sregex_iterator it(code.begin(), code.end(), re), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

// --help (wherever it stands) prints every option the simulator takes and
// every line command of the table, and exits 0 without starting a robot.
TEST(SimExecutable, HelpListsOptionsAndLineCommands) {
  const std::set<std::string> options = NamesInSource("sim_robot_main.cpp", "a == \"(--[a-z-]+)\"");
  ASSERT_GT(options.size(), 15u);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"--robot", UniqueSerial(), "--help"}, {"--bogus", "--help"}}) {
    SCOPED_TRACE(args.back());
    Child child(args);
    ASSERT_TRUE(child.started());
    const std::string help = child.ReadAll();
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_NE(help.rfind("ready ", 0), 0u);  // no robot started, nothing listened
    EXPECT_EQ(help.find("\nready "), std::string::npos);
    for (const std::string& option : options) EXPECT_NE(help.find("  " + option + " "), std::string::npos) << option;
    EXPECT_NE(help.find("  --help, -h "), std::string::npos);
    for (const korvel::sim::LineCommandHelp& c : korvel::sim::LineCommandTable()) {
      EXPECT_NE(help.find("  " + std::string(c.usage)), std::string::npos) << c.usage;
    }
  }
}

// The "help" line command keeps to one reply line, and a serial number that
// this process does not serve is named in the reply.
TEST(SimExecutable, HelpCommandAndCommandsForAnotherRobot) {
  const std::string a = UniqueSerial();
  Child child({"--robot", a});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLine(), "ready " + a);
  const std::string help = child.Command("help");
  EXPECT_TRUE(StartsWith(help, "ok help estop press|release ; ")) << help;
  EXPECT_NE(help.find(" ; hand_cart off ; "), std::string::npos) << help;
  EXPECT_EQ(child.Command(a + " help").substr(0, 8), "ok help ");
  EXPECT_EQ(child.Command("Lyra7-ELSEWHERE1 status"), "error no robot Lyra7-ELSEWHERE1");
  EXPECT_EQ(child.Command("Lyra7_ELSEWHERE1 estop press"), "error no robot Lyra7_ELSEWHERE1");
  EXPECT_EQ(child.Command("bogus"), "error unknown command bogus");
  EXPECT_TRUE(StartsWith(child.Command(a + " status"), "ok status serial=" + a + " "));
  EXPECT_EQ(child.Command("quit"), "ok quit");
  EXPECT_EQ(child.Wait(), 0);
}

TEST(SimExecutable, BadArgumentsFail) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--robot"}, {"--dof-m", "7"}, {"--robot", UniqueSerial(), "--bogus"},
           {"--robot", UniqueSerial(), "--q-max", "1,x"}}) {
    Child child(args);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.Wait(), 2);
  }
  // A robot that cannot start (serial without a separator): status 1.
  Child child({"--robot", "NoSeparator"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.Wait(), 1);
}

}  // namespace
