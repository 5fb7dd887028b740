// The transparent controllers' refusals that come before any robot is
// connected: pair counts, network settings and every pair's port, the index
// check of every operation, and controllers built without pairs. No robot is
// needed; the loop runs on plain threads (internal seam), so no construction
// waits for the real-time scheduler.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/robot/log_capture.h"
#include "tests/robot/robot_test_util.h"
#include "vyt/detail/test_seam.h"
#include "vyt/transparent_cartesian_teleop_lan.h"
#include "vyt/transparent_cartesian_teleop_wan.h"

using korvel::vyt::AxisLock;
using korvel::vyt::NetworkCfg;
using korvel::vyt::TransparentCartesianTeleopLAN;
using korvel::vyt::TransparentCartesianTeleopWAN;
using korvel_test::Thrown;
using LanSeam = korvel::vyt::detail::TestSeam<TransparentCartesianTeleopLAN>;
using WanSeam = korvel::vyt::detail::TestSeam<TransparentCartesianTeleopWAN>;
// The tasks on plain threads that start at once (not the >= 4 s of the
// real-time scheduler).
const korvel::vyt::detail::FrameTiming kPlain =
    korvel::vyt::detail::TimingWith(korvel::vyt::detail::LoopTiming::kPlainThreads);

namespace {

const std::string kLanIdx =
    "invalid_argument: [korvel::vyt::TransparentCartesianTeleopLAN] Input parameter [idx] is outside the valid range";
const std::string kWanIdx =
    "invalid_argument: [korvel::vyt::TransparentCartesianTeleopWAN] Input parameter [idx] is outside the valid range";

class TransparentChecks : public ::testing::Test {
 protected:
};

NetworkCfg Cfg(uint32_t port, bool server) {
  NetworkCfg cfg;
  cfg.is_tcp_server = server;
  cfg.public_ipv4_address = "127.0.0.1";
  cfg.listening_port = port;
  cfg.lan_interface_whitelist = {"127.0.0.1"};
  cfg.wan_interface_whitelist = {"127.0.0.1"};
  return cfg;
}

// The links' participants: in their own processes, none in this one.
size_t LinkParticipants() {
  return korvel_test::ParticipantCount(0) + korvel_test::ParticipantCount(1) +
         korvel_test::ChildProcessCount("korvel_wan_link");
}

}  // namespace

TEST_F(TransparentChecks, PairCountAndSettingsAreRefusedBeforeAnyConnection) {
  const std::vector<std::pair<std::string, std::string>> three(3, {"Lyra7-TCL1", "Lyra7-TCL2"});
  korvel_test::LogCapture log;
  const auto level = spdlog::get_level();
  EXPECT_EQ(Thrown([&] { auto c = LanSeam::Make(kPlain, three, korvel_test::Loopback()); }),
            "invalid_argument: [korvel::vyt::TransparentCartesianTeleopLAN] size of robot_pairs_sn is: 3, exceeds "
            "the allowed robot pairs: 2");
  EXPECT_EQ(Thrown([&] { auto c = WanSeam::Make(kPlain, three, korvel::vyt::WAN_TELEOP_LEADER, Cfg(17300, true)); }),
            "invalid_argument: [korvel::vyt::TransparentCartesianTeleopWAN] size of robot_pairs_sn is: 3, exceeds "
            "the allowed robot pairs: 2");
  // The banner comes first, before the refusal.
  const auto lines = log.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[1].second.find("Korvel VYT v1.5"), std::string::npos);

  EXPECT_EQ(Thrown([] {
              auto c = LanSeam::Make(kPlain, {{"Lyra7-TCL1", "Lyra7-TCL2"}}, {"127.0.0.1", "10.0.0.256"});
            }),
            "invalid_argument: [korvel::vyt::TransparentCartesianTeleopLAN] Invalid IPv4 address in "
            "network_interface_whitelist.");
  // Without pairs too: the whitelist is the controller's, not its clients'.
  EXPECT_EQ(Thrown([] { auto c = LanSeam::Make(kPlain, {}, {"not-an-ip"}); }),
            "invalid_argument: [korvel::vyt::TransparentCartesianTeleopLAN] Invalid IPv4 address in "
            "network_interface_whitelist.");
  EXPECT_EQ(spdlog::get_level(), level);

  const std::vector<std::pair<std::string, std::string>> one{{"Lyra7-TCW1", "Lyra7-TCW2"}};
  const std::vector<std::pair<std::string, std::string>> two{{"Lyra7-TCW1", "Lyra7-TCW2"},
                                                             {"Lyra7-TCW3", "Lyra7-TCW4"}};
  // The default settings: empty address, port 0.
  EXPECT_EQ(Thrown([&] { auto c = WanSeam::Make(kPlain, one, korvel::vyt::WAN_TELEOP_LEADER); }),
            "invalid_argument: [korvel::vyt::TransparentCartesianTeleopWAN] Invalid public IPv4 address.");
  // Pair 1 would listen on 65536: refused before pair 0's link exists.
  EXPECT_EQ(Thrown([&] { auto c = WanSeam::Make(kPlain, two, korvel::vyt::WAN_TELEOP_LEADER, Cfg(65535, true)); }),
            "invalid_argument: [korvel::vyt::TransparentCartesianTeleopWAN] Invalid listening_port.");
  EXPECT_EQ(LinkParticipants(), 0u);
  NetworkCfg bad_wan = Cfg(17301, true);
  bad_wan.wan_interface_whitelist = {"localhost"};
  EXPECT_EQ(Thrown([&] { auto c = WanSeam::Make(kPlain, two, korvel::vyt::WAN_TELEOP_LEADER, bad_wan); }),
            "invalid_argument: [korvel::vyt::TransparentCartesianTeleopWAN] Invalid IPv4 address in "
            "wan_interface_whitelist.");
  EXPECT_EQ(LinkParticipants(), 0u);
}

TEST_F(TransparentChecks, BadRoleFailsAfterEveryLinkWasOpenedAndClosesThem) {
  const std::vector<std::pair<std::string, std::string>> two{{"Lyra7-TCW5", "Lyra7-TCW6"},
                                                             {"Lyra7-TCW7", "Lyra7-TCW8"}};
  uint32_t port = 17302;  // two ports per controller: 17302 to 17307
  for (auto role : {korvel::vyt::LAN_TELEOP, korvel::vyt::UNKNOWN_ROLE, static_cast<korvel::vyt::Role>(7)}) {
    SCOPED_TRACE(static_cast<int>(role));
    EXPECT_EQ(Thrown([&] { auto c = WanSeam::Make(kPlain, two, role, Cfg(port, true)); }),
              "invalid_argument: [korvel::vyt::TransparentCartesianTeleopWAN] Invalid role provided.");
    EXPECT_EQ(LinkParticipants(), 0u);
    port += 2;
  }
}

// Without pairs the WAN controller refuses what it refuses with pairs, with
// the same texts: network settings first, then the role; nothing is opened
// and no loop is made.
TEST_F(TransparentChecks, WanWithoutPairsChecksSettingsAndRole) {
  NetworkCfg bad_port = Cfg(17308, true);
  bad_port.listening_port = 0;
  NetworkCfg bad_lan = Cfg(17308, true);
  bad_lan.lan_interface_whitelist = {"127.0.0.1", "10.0.0.256"};
  struct Row {
    const char* name;
    korvel::vyt::Role role;
    NetworkCfg cfg;
    const char* text;
  };
  const Row rows[] = {
      {"default settings", korvel::vyt::WAN_TELEOP_LEADER, NetworkCfg(), "Invalid public IPv4 address."},
      {"port 0", korvel::vyt::WAN_TELEOP_FOLLOWER, bad_port, "Invalid listening_port."},
      {"bad LAN whitelist", korvel::vyt::WAN_TELEOP_LEADER, bad_lan,
       "Invalid IPv4 address in lan_interface_whitelist."},
      {"settings before the role", korvel::vyt::UNKNOWN_ROLE, NetworkCfg(), "Invalid public IPv4 address."},
      {"unknown role", korvel::vyt::UNKNOWN_ROLE, Cfg(17308, true), "Invalid role provided."},
      {"LAN role", korvel::vyt::LAN_TELEOP, Cfg(17308, true), "Invalid role provided."},
      {"no such role", static_cast<korvel::vyt::Role>(7), Cfg(17308, false), "Invalid role provided."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Thrown([&] { auto c = WanSeam::Make(kPlain, {}, row.role, row.cfg); }),
              std::string("invalid_argument: [korvel::vyt::TransparentCartesianTeleopWAN] ") + row.text);
    EXPECT_EQ(LinkParticipants(), 0u);
  }
  // Sound settings and role: built, idling without pairs.
  auto ok = WanSeam::Make(kPlain, {}, korvel::vyt::WAN_TELEOP_FOLLOWER, Cfg(17308, false));
  EXPECT_TRUE(ok->ClearFault(0).empty());
}

// Every operation that takes a pair index refuses one beyond the pairs with
// the class-tagged text, before it does anything else.
TEST_F(TransparentChecks, EmptyControllersIdleAndRefuseEveryIndex) {
  korvel_test::LogCapture log;
  auto lan_owner = LanSeam::Make(kPlain, {}, korvel_test::Loopback());
  TransparentCartesianTeleopLAN& lan = *lan_owner;
  lan.Init();
  lan.Start();
  lan.Stop();
  EXPECT_FALSE(lan.any_fault());
  EXPECT_TRUE(lan.ClearFault(0).empty());

  AxisLock lock;
  const std::vector<std::function<void()>> lan_ops = {
      [&] { lan.InitWithIdx(0); },
      [&] { lan.StartWithIdx(0); },
      [&] { lan.StopWithIdx(0); },
      [&] { lan.Engage(0, true); },
      [&] { lan.stopped(0); },
      [&] { lan.fault(0); },
      [&] { lan.digital_inputs(0); },
      [&] { lan.robot_states(0); },
      [&] { lan.instances(0); },
      [&] { lan.SetFollowerCartStiff(0, 0.5); },
      [&] { lan.SetFollowerCartStiff(0, std::array<double, 6>{}); },
      [&] { lan.SetRepulsiveForce(0, {0, 0, 1}); },
      [&] { lan.SetAxisLockCmd(0, lock); },
      [&] { lan.GetAxisLockState(0); },
      [&] { lan.GetAxisLockState(0, lock); },
      [&] { lan.SetLeaderNullSpacePosture(0, {}); },
      [&] { lan.SetFollowerNullSpacePosture(0, {}); },
      [&] { lan.SetLeaderMaxContactWrench(0, {}); },
      [&] { lan.SetFollowerMaxContactWrench(0, {}); },
      [&] { lan.SetWrenchFeedbackScalingFactor(4294967295u, 1.0); },
  };
  log.Clear();
  for (std::size_t i = 0; i < lan_ops.size(); ++i) EXPECT_EQ(Thrown(lan_ops[i]), kLanIdx) << "operation " << i;
  // Nothing was logged by a refused operation.
  EXPECT_TRUE(log.Lines().empty());

  auto wan_owner = WanSeam::Make(kPlain, {}, korvel::vyt::WAN_TELEOP_LEADER, Cfg(17309, true));
  TransparentCartesianTeleopWAN& wan = *wan_owner;
  wan.Init();
  wan.Start();
  wan.Stop();
  EXPECT_TRUE(wan.ClearFault(0).empty());
  double latency = -1;
  const std::vector<std::function<void()>> wan_ops = {
      [&] { wan.InitWithIdx(0); },
      [&] { wan.StartWithIdx(0); },
      [&] { wan.StopWithIdx(0); },
      [&] { wan.Engage(0, true); },
      [&] { wan.stopped(0); },
      [&] { wan.fault(0); },
      [&] { wan.digital_inputs(0); },
      [&] { wan.robot_states(0); },
      [&] { wan.instance(0); },
      [&] { wan.SetNullSpacePosture(0, {}); },
      [&] { wan.SetMaxContactWrench(0, {}); },
      [&] { wan.CheckTeleopConnectionLatency(0, latency); },
      // The index before the range checks.
      [&] { wan.SetTeleopLatencyLimit(0, 0.0); },
      [&] { wan.SetTeleopLatencyLimit(0, std::nan("")); },
  };
  log.Clear();
  for (std::size_t i = 0; i < wan_ops.size(); ++i) EXPECT_EQ(Thrown(wan_ops[i]), kWanIdx) << "operation " << i;
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(latency, -1);
}
