// Joint WAN teleoperation end to end: two sides in two processes
// (korvel_joint_wan_side), each with its own simulated robot (korvel_sim_robot,
// another process), over loopback TCP. One pair of sides walks through the
// whole life of a link, since every TCP discovery costs seconds here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvel_test_util.h"
#include "tests/common/sim.h"
#include "sim/tcp_relay.h"
#include "vyt/joint_teleop_wan.h"

using korvel_test::ParseKeyValues;
using korvel_test::Numbers;
using Process = korvel_test::ChildProcess;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const char kPostureB[] = "0.2,0.5,0.1,1.1,0.1,0.8,0.2";

using Sim = korvel_test::Sim;

korvel::vyt::NetworkCfg Cfg(bool server, unsigned port) {
  korvel::vyt::NetworkCfg cfg;
  cfg.is_tcp_server = server;
  cfg.public_ipv4_address = "127.0.0.1";
  cfg.listening_port = port;
  cfg.lan_interface_whitelist = {"127.0.0.1"};
  cfg.wan_interface_whitelist = {"127.0.0.1"};
  return cfg;
}

// Neither test is about a lost robot or a stalled peer: a busy host that
// starves a simulator or a side for a few hundred ms must not halt or
// uncouple them (test seams; the default bounds are tested in
// korvel_test_joint_wan_controller and korvel_test_joint_wan_faults).
void RelaxFaultBounds(Process& side) {
  ASSERT_EQ(side.Command("robotbound 10000"), "ok");
  ASSERT_EQ(side.Command("peerbound 10000"), "ok");
}

// What a side logged so far, for a failure's message.
std::string SideLog(Process& side, const char* name) {
  side.CountLines("");  // reads what is waiting
  std::string out = std::string(name) + " side's log:\n";
  for (const auto& l : side.lines()) {
    if (l.find("JointTeleopWAN") != std::string::npos) out += "  " + l + "\n";
  }
  return out;
}

double MaxDiff(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

}  // namespace

TEST(JointWanE2E, TwoSidesCoupleGuardAndHold) {
  const std::string tok = korvel_test::UniqueToken();
  const std::string sa = "Lyra7-JWANA" + tok;  // the server side's robot
  const std::string sb = "Lyra7-JWANB" + tok;  // the client side's robot
  const std::string big = "Lyra7-JWANBIG" + tok;
  // B's joint speed limit is low enough for a hand to trip the guard.
  Sim sim({"--robot", sa, "--late-commands", "off", "--robot", sb, "--late-commands", "off", "--q-init", kPostureB,
           "--dq-max", "0.5,0.5,0.5,0.5,0.5,0.5,0.5", "--robot", big, "--dof-e", "1"});

  // A robot with more joints than the message carries is refused.
  try {
    korvel::vyt::JointTeleopWAN wan(big, Cfg(true, 17730));
    FAIL() << "an 8-joint robot was accepted";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("[korvel::vyt::JointTeleopWAN] Robot ["), std::string::npos) << e.what();
  }

  Process server, client;
  ASSERT_TRUE(server.Start({KORVEL_JWAN_SIDE, "ctrl", sa, "server", "17731"}));
  ASSERT_TRUE(client.Start({KORVEL_JWAN_SIDE, "ctrl", sb, "client", "17731"}));
  ASSERT_NE(server.ReadUntil("ready", seconds(60)), "");
  ASSERT_NE(client.ReadUntil("ready", seconds(60)), "");
  RelaxFaultBounds(server);
  RelaxFaultBounds(client);

  // The server side starts alone: no peer, so it streams nothing.
  ASSERT_EQ(server.Command("init"), "ok");
  ASSERT_EQ(server.Command("sync none"), "ok");
  ASSERT_EQ(server.Command("start"), "ok");
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(ParseKeyValues(server.Command("status"))["connected"], "0");
  EXPECT_EQ(sim.Commands(sa), 0) << "a side that is not connected streamed to its robot";

  // The client side syncs to the server's robot: it returns once more than
  // 50 messages have arrived, with its robot at the server robot's pose.
  ASSERT_EQ(client.Command("init"), "ok");
  const std::vector<double> qa = sim.Q(sa);
  EXPECT_GT(MaxDiff(sim.Q(sb), qa), 0.1);
  ASSERT_EQ(client.Command("sync remote", seconds(120)), "ok");
  auto cs = ParseKeyValues(client.Command("status"));
  EXPECT_EQ(cs["connected"], "1");
  EXPECT_GT(std::stol(cs["received"]), 50);
  EXPECT_LT(MaxDiff(sim.Q(sb), qa), 0.02) << "client robot not at the server robot's pose";
  EXPECT_EQ(client.CountLines("[korvel::vyt::JointTeleopWAN] Connected to the remote robot"), 1);

  ASSERT_EQ(client.Command("start"), "ok");
  ASSERT_TRUE(korvel_test::WaitFor([&] { return ParseKeyValues(server.Command("status"))["connected"] == "1"; },
                                    seconds(20), milliseconds(20)));
  ASSERT_TRUE(korvel_test::WaitFor([&] { return sim.Commands(sa) > 50 && sim.Commands(sb) > 50; }, seconds(20), milliseconds(20)));
  EXPECT_EQ(server.CountLines("[korvel::vyt::JointTeleopWAN] Connected to the remote robot"), 1);

  // Activation on the client side couples both.
  ASSERT_EQ(client.Command("activate 1"), "ok");
  ASSERT_TRUE(korvel_test::WaitFor([&] { return ParseKeyValues(server.Command("status"))["activated"] == "1"; },
                                    seconds(10), milliseconds(20)));

  // A hand moves the server's robot; the client's robot follows. Slowly:
  // B's joints are limited to 0.5 rad/s, so a coupled target that leaps by
  // more than 0.0225 rad (90 % of 0.5 rad/s for 50 ms) plus what A's
  // velocity explains over at most 250 ms is refused as a jump, and a busy
  // host may hold a side back for a few hundred ms.
  const double q2 = sim.Q(sa)[2];
  ASSERT_EQ(sim.Cmd(sa + " hand_joint 2 ramp " + std::to_string(q2 + 0.3) + " 0.05").rfind("ok", 0), 0u);
  EXPECT_TRUE(korvel_test::WaitFor([&] { return std::fabs(sim.Q(sb)[2] - (q2 + 0.25)) < 0.05; }, seconds(30), milliseconds(20)))
      << "client robot joint 2 at " << sim.Q(sb)[2] << ", server robot at " << sim.Q(sa)[2] << "\n"
      << SideLog(server, "server") << SideLog(client, "client");
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_LT(MaxDiff(sim.Q(sa), sim.Q(sb)), 0.05);

  // A fast hand on the client's robot trips its guard; the server side is
  // deactivated by the client's next message.
  ASSERT_EQ(sim.Cmd(sb + " hand_joint 4 sine 0.25 2").rfind("ok", 0), 0u);
  EXPECT_TRUE(korvel_test::WaitFor([&] { return ParseKeyValues(server.Command("status"))["activated"] == "0"; },
                                    seconds(10), milliseconds(20)));
  EXPECT_EQ(ParseKeyValues(client.Command("status"))["activated"], "0");
  EXPECT_GE(client.CountLines("One or more joints exceeded 90% of joint velocity limit"), 1);
  ASSERT_EQ(sim.Cmd(sb + " hand_joint off").rfind("ok", 0), 0u);
  ASSERT_EQ(sim.Cmd(sa + " hand_joint off").rfind("ok", 0), 0u);
  std::this_thread::sleep_for(milliseconds(1500));

  // Coupled again, the server side stops: its last message keeps coming and
  // the client's robot holds where it is.
  ASSERT_EQ(server.Command("activate 1"), "ok");
  ASSERT_TRUE(korvel_test::WaitFor([&] { return ParseKeyValues(client.Command("status"))["activated"] == "1"; },
                                    seconds(10), milliseconds(20)));
  std::this_thread::sleep_for(milliseconds(1000));
  ASSERT_EQ(server.Command("stop"), "ok");
  std::this_thread::sleep_for(milliseconds(300));
  auto before = ParseKeyValues(client.Command("status"));
  const std::vector<double> qb = sim.Q(sb);
  std::this_thread::sleep_for(milliseconds(700));
  auto after = ParseKeyValues(client.Command("status"));
  // About 700 at 1 kHz less what the best-effort link drops; a side that went
  // silent gives none.
  EXPECT_GT(std::stol(after["received"]) - std::stol(before["received"]), 10) << "the stopped side went silent";
  EXPECT_EQ(after["activated"], "1");
  EXPECT_LT(MaxDiff(sim.Q(sb), qb), 0.01) << "client robot did not hold";
  EXPECT_EQ(sim.Status(sa)["mode"], "1") << "the stopped side's robot is not IDLE";
  EXPECT_EQ(ParseKeyValues(client.Command("status"))["fault"], "0");

  EXPECT_EQ(client.Command("stop"), "ok");
  EXPECT_EQ(client.Command("quit"), "ok quit");
  EXPECT_EQ(server.Command("quit"), "ok quit");
  EXPECT_EQ(client.Stop(seconds(20)), 0);
  EXPECT_EQ(server.Stop(seconds(20)), 0);
  EXPECT_EQ(server.CountLines(">>>>> Korvel VYT exited <<<<<"), 1);
}

// The same coupling through a relay that delays every byte by 20 ms each
// way (the server advertises 127.0.0.2, where the relay listens).
TEST(JointWanE2E, CouplingThroughTwentyMillisecondDelay) {
  const std::string tok = korvel_test::UniqueToken();
  const std::string sa = "Lyra7-JWANRA" + tok;
  const std::string sb = "Lyra7-JWANRB" + tok;
  Sim sim({"--robot", sa, "--late-commands", "off", "--robot", sb, "--late-commands", "off", "--q-init", kPostureB});
  korvel::sim::TcpRelay::Options options;
  options.listen_address = "127.0.0.2";
  options.listen_port = 17735;
  options.target_address = "127.0.0.1";
  options.target_port = 17735;
  korvel::sim::TcpRelay relay(options);
  relay.SetDelay(korvel::sim::TcpRelay::kBoth, 20.0);

  Process server, client;
  ASSERT_TRUE(server.Start({KORVEL_JWAN_SIDE, "ctrl", sa, "server", "17735", "127.0.0.2"}));
  ASSERT_TRUE(client.Start({KORVEL_JWAN_SIDE, "ctrl", sb, "client", "17735", "127.0.0.2"}));
  ASSERT_NE(server.ReadUntil("ready", seconds(60)), "");
  ASSERT_NE(client.ReadUntil("ready", seconds(60)), "");
  RelaxFaultBounds(server);
  RelaxFaultBounds(client);
  ASSERT_EQ(server.Command("init"), "ok");
  ASSERT_EQ(server.Command("sync none"), "ok");
  ASSERT_EQ(server.Command("start"), "ok");
  ASSERT_EQ(client.Command("init"), "ok");
  ASSERT_EQ(client.Command("sync remote", seconds(120)), "ok");
  EXPECT_LT(MaxDiff(sim.Q(sb), sim.Q(sa)), 0.02);
  ASSERT_EQ(client.Command("start"), "ok");
  ASSERT_EQ(client.Command("activate 1"), "ok");
  ASSERT_TRUE(korvel_test::WaitFor([&] { return ParseKeyValues(server.Command("status"))["activated"] == "1"; },
                                    seconds(10), milliseconds(20)));

  // The hand on the client's robot this time: the server's robot follows.
  // Slowly, as in the test above: a busy host that holds one side back
  // makes the next target leap by the hand's motion meanwhile, and the
  // target-jump guard takes the leap for trailing only as far as the peer's
  // velocity explains it over 250 ms, plus 0.09 rad for these 2 rad/s
  // joints: at 0.05 rad/s a side may be held up for 2 s before the pair
  // uncouples.
  const double q1 = sim.Q(sb)[1];
  ASSERT_EQ(sim.Cmd(sb + " hand_joint 1 ramp " + std::to_string(q1 + 0.3) + " 0.05").rfind("ok", 0), 0u);
  EXPECT_TRUE(korvel_test::WaitFor([&] { return std::fabs(sim.Q(sa)[1] - (q1 + 0.25)) < 0.05; }, seconds(30), milliseconds(20)))
      << "server robot joint 1 at " << sim.Q(sa)[1] << ", client robot at " << sim.Q(sb)[1] << " (from " << q1
      << ")\n" << SideLog(server, "server") << SideLog(client, "client");
  ASSERT_EQ(sim.Cmd(sb + " hand_joint off").rfind("ok", 0), 0u);
  EXPECT_EQ(ParseKeyValues(server.Command("status"))["fault"], "0");
  EXPECT_EQ(ParseKeyValues(client.Command("status"))["fault"], "0");
  const auto stats = relay.stats();
  EXPECT_GT(stats.forward_bytes, 10000u);
  EXPECT_GT(stats.backward_bytes, 10000u);

  EXPECT_EQ(client.Command("quit"), "ok quit");
  EXPECT_EQ(server.Command("quit"), "ok quit");
  EXPECT_EQ(client.Stop(seconds(20)), 0);
  EXPECT_EQ(server.Stop(seconds(20)), 0);
}
