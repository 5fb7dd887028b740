// TransparentCartesianTeleopWAN end to end: this process runs the follower
// site (TCP server), korvel_transparent_wan_side the leader site (TCP
// client), both robots are simulated in a third process, and every byte of
// the link goes through a relay that adds a known one-way delay. The tasks
// run on plain threads (internal seam).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/tcp_relay.h"
#include "tests/common/sim.h"
#include "tests/robot/log_capture.h"
#include "tests/robot/robot_test_util.h"
#include "vyt/detail/controller_frame.h"
#include "vyt/detail/test_seam.h"
#include "vyt/transparent_cartesian_teleop_wan.h"
#include "vyt_client/transparent_wan_client.h"
#include "tests/common/bounds.h"

using korvel::vyt::TransparentCartesianTeleopWAN;
using Seam = korvel::vyt::detail::TestSeam<TransparentCartesianTeleopWAN>;
using korvel_test::Thrown;
using korvel_test::WaitFor;
using namespace std::chrono_literals;

namespace {

double Latency(const TransparentCartesianTeleopWAN& c, bool* connected = nullptr) {
  double ms = 0.0;
  const bool ok = c.CheckTeleopConnectionLatency(0, ms);
  if (connected) *connected = ok;
  return ms;
}

}  // namespace

TEST(TransparentWanController, LatencyThroughADelayingRelayLimitRoleAndEngage) {
  const std::string tok = korvel_test::UniqueToken();
  const std::string leader = "Lyra7-TCWL" + tok, follower = "Lyra7-TCWF" + tok;
  constexpr uint32_t kPort = 17320;
  constexpr double kDelayMs = 40.0;  // injected, each way
  // Late commands are never flagged: this test is not about that rule.
  korvel_test::Sim sim({"--robot", leader, "--late-commands", "off", "--robot", follower, "--late-commands", "off"});

  // The server listens on 127.0.0.1 and advertises 127.0.0.2, where the
  // relay listens (see sim/tcp_relay.h).
  korvel::sim::TcpRelay relay({"127.0.0.2", static_cast<uint16_t>(kPort), "127.0.0.1", static_cast<uint16_t>(kPort)});
  relay.SetDelay(korvel::sim::TcpRelay::kBoth, kDelayMs);
  korvel::vyt::NetworkCfg cfg;
  cfg.is_tcp_server = true;
  cfg.public_ipv4_address = "127.0.0.2";
  cfg.listening_port = kPort;
  cfg.lan_interface_whitelist = {"127.0.0.1"};
  cfg.wan_interface_whitelist = {"127.0.0.1"};
  auto ctrl = Seam::Make(korvel::vyt::detail::TimingWith(korvel::vyt::detail::LoopTiming::kPlainThreads),
                         std::vector<std::pair<std::string, std::string>>{{leader, follower}},
                         korvel::vyt::WAN_TELEOP_FOLLOWER, cfg);
  Seam::Client(*ctrl, 0)->SetOperationalPollPeriodForTest(0.05);
  // This loaded test host holds a healthy robot's or peer's samples up for
  // longer than the stale bounds now and then; this test is not about that.
  Seam::Configure(*ctrl, korvel_test::Bounds(10'000'000'000, 0, 10'000'000'000));
  EXPECT_EQ(ctrl->instance(0)->info().serial_number, follower);
  EXPECT_EQ(Seam::Link(*ctrl, 0)->publish_topic(), "korvel_vyt/transparent_cart_teleop_wan/server_tx");
  EXPECT_TRUE(ctrl->stopped(0));
  EXPECT_FALSE(ctrl->fault(0));
  EXPECT_EQ(ctrl->digital_inputs(0).size(), 18u);

  // Before the peer: no sample of the peer, not connected.
  bool connected = true;
  Latency(*ctrl, &connected);
  EXPECT_FALSE(connected);

  // The latency limit's range; a refused value leaves the limit alone.
  for (double bad : {0.0, -1.0, 350.5, std::nan("")}) {
    const std::string text = Thrown([&] { ctrl->SetTeleopLatencyLimit(0, bad); });
    EXPECT_EQ(text.rfind("invalid_argument: [korvel::vyt::TransparentCartesianTeleopWAN::SetTeleopLatencyLimit] ", 0), 0u)
        << text;
  }
  EXPECT_EQ(Seam::Client(*ctrl, 0)->latency_limit_ms.load(), 200.0);
  ctrl->SetTeleopLatencyLimit(0, 350.0);
  ctrl->SetTeleopLatencyLimit(0);
  EXPECT_EQ(Seam::Client(*ctrl, 0)->latency_limit_ms.load(), 200.0);

  // Engage: not before Start, and never on the follower site.
  EXPECT_EQ(Thrown([&] { ctrl->Engage(0, true); }),
            "logic_error: [korvel::vyt::TransparentCartesianTeleopWAN::Engage] Start has not been triggered yet");
  EXPECT_EQ(Thrown([&] { ctrl->Start(); }),
            "logic_error: [korvel::vyt::TransparentCartesianTeleopWAN::Start] Initialization sequence has not been "
            "triggered yet");
  EXPECT_EQ(Thrown([&] { ctrl->SetMaxContactWrench(0, {}); }),
            "logic_error: [korvel::vyt::TransparentCartesianTeleopWAN::SetMaxContactWrench] Teleoperation control "
            "loop is not started yet");

  korvel_test::LineProcess peer({KORVEL_TRANSPARENT_WAN_SIDE, "--role", "leader", "--server", "0", "--address", "127.0.0.2", "--port",
                std::to_string(kPort), "--pair", leader, follower});
  // TCP discovery takes seconds; then the leader's samples arrive, each
  // stamped at least kDelayMs before it is read here (same clock). The
  // figure is the one read with the connection: a busy host may drop the
  // delayed link for a while right after (it connects again).
  double ms = 0.0;
  ASSERT_TRUE(WaitFor(
      [&] {
        bool ok = false;
        ms = Latency(*ctrl, &ok);
        return ok;
      },
      60s));
  EXPECT_GE(ms, kDelayMs - 1.0) << "injected " << kDelayMs;
  std::printf("[ figures ] latency reported by the follower site: %.1f ms, injected one-way: %.1f ms\n", ms, kDelayMs);
  // The other direction has its own channel and can come up later.
  std::string leader_view;
  EXPECT_TRUE(WaitFor(
      [&] {
        leader_view = peer.Cmd("latency 0");
        return leader_view.rfind("ok latency connected=1 ms=", 0) == 0;
      },
      30s))
      << leader_view;
  std::printf("[ figures ] leader site: %s\n", leader_view.c_str());

  // A limit below the injected delay: never connected, whatever the host
  // does (the mean cannot fall below the injected delay).
  ctrl->SetTeleopLatencyLimit(0, kDelayMs / 2);
  EXPECT_TRUE(WaitFor(
      [&] {
        bool ok = true;
        Latency(*ctrl, &ok);
        return !ok;
      },
      5s));
  ctrl->SetTeleopLatencyLimit(0, 350.0);

  // Both sites run; the leader's engage flag reaches the follower site.
  ASSERT_EQ(peer.Cmd("init").rfind("ok", 0), 0u);
  ASSERT_EQ(peer.Cmd("start").rfind("ok", 0), 0u);
  ctrl->Init();
  ctrl->Start();
  EXPECT_FALSE(ctrl->stopped(0));
  EXPECT_EQ(Thrown([&] { ctrl->Engage(0, true); }),
            "logic_error: [korvel::vyt::TransparentCartesianTeleopWAN::Engage] Current role is not 'leader' !");
  ASSERT_EQ(peer.Cmd("engage 0 1").rfind("ok", 0), 0u);
  EXPECT_TRUE(WaitFor([&] { return Seam::Client(*ctrl, 0)->is_engaged(); }, 10s));
  ctrl->SetMaxContactWrench(0, {100, 100, 100, 20, 20, 20});
  const std::string bad_posture = Thrown([&] { ctrl->SetNullSpacePosture(0, {0.0}); });
  EXPECT_EQ(bad_posture.rfind("invalid_argument: [korvel::vyt::TransparentCartesianTeleopWAN::SetNullSpacePosture] ", 0),
            0u)
      << bad_posture;

  // Stop: this site's robot stops, the link keeps measuring (its next
  // measurement is waited for: a busy host may drop the delayed link for a
  // while, which then connects again).
  ctrl->Stop();
  EXPECT_TRUE(ctrl->stopped(0));
  double after_stop_ms = 0.0;
  EXPECT_TRUE(WaitFor(
      [&] {
        bool ok = false;
        after_stop_ms = Latency(*ctrl, &ok);
        return ok;
      },
      60s))
      << "the link no longer measures after Stop";
  EXPECT_GE(after_stop_ms, kDelayMs - 1.0);
  // A robot without fault is not asked: cleared, with no time to wait.
  EXPECT_EQ(ctrl->ClearFault(0), std::vector<bool>{true});
  ASSERT_EQ(peer.Cmd("stop").rfind("ok", 0), 0u);
}
