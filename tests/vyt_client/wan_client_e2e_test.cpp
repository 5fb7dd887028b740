// A transparent WAN pair in two processes over loopback TCP, through a relay
// that injects a one-way delay: this process runs the follower side (TCP
// server), korvel_vyt_wan_peer the leader side (TCP client); both robots are
// simulated in a third process. The follower's cycle is stepped on the test's
// own thread, so that the test reads the client's cycle data without racing
// it.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <vector>
#include <memory>
#include <string>
#include <thread>

#include "sim/tcp_relay.h"
#include "tests/common/sim.h"
#include "tests/robot/robot_test_util.h"
#include "vyt_client/data_stream_over_wan.h"
#include "vyt_client/transparent_wan_client.h"
#include "tests/common/bounds.h"

using korvel::vyt_client::DataStreamOverWAN;
using korvel::vyt_client::TransparentWANClient;
using korvel_test::Thrown;
using namespace std::chrono_literals;

namespace {

// Steps `client` every 1 ms on this thread for `ms` milliseconds, or until
// `until` holds.
template <class Pred>
bool StepUntil(TransparentWANClient& client, std::chrono::milliseconds ms, Pred until) {
  auto next = std::chrono::steady_clock::now();
  const auto end = next + ms;
  while (std::chrono::steady_clock::now() < end) {
    next += 1ms;
    std::this_thread::sleep_until(next);
    client.Step();
    if (until()) return true;
  }
  return false;
}

void StepFor(TransparentWANClient& client, std::chrono::milliseconds ms) {
  StepUntil(client, ms, [] { return false; });
}

double Latency(TransparentWANClient& client) {
  double ms = 0.0;
  client.CheckTeleopConnectionLatency(ms);
  return ms;
}

// Ten readings of the average, 200 ms apart while stepping. Everything that
// disturbs this shared VM (host pauses, other test processes) only adds
// delay, so the smallest reading is the one to compare; the spread tells how
// quiet the machine was.
struct Readings {
  double low = 0.0;
  double spread = 0.0;
};

// A reading of 0 is no average at all: the client drops its average when
// the peer's samples stop for longer than the stall bound, which a host
// pause of this VM can cause. Such readings are skipped; up to 30 are taken
// to find ten.
Readings SteadyLatency(TransparentWANClient& client) {
  std::vector<double> readings;
  for (int i = 0; i < 30 && readings.size() < 10; ++i) {
    StepFor(client, 200ms);
    const double ms = Latency(client);
    if (ms > 0.0) readings.push_back(ms);
  }
  if (readings.size() < 10) {
    ADD_FAILURE() << "only " << readings.size() << " of 30 readings held an average";
    return {};
  }
  std::sort(readings.begin(), readings.end());
  return {readings.front(), readings[7] - readings.front()};
}

}  // namespace

TEST(TransparentWanPair, LatencyWatchDisengagesAndReengagesAcrossProcesses) {
  const std::string tok = korvel_test::UniqueToken();
  const std::string leader = "Lyra7-TWANL" + tok, follower = "Lyra7-TWANF" + tok;
  constexpr uint32_t kPort = 17540;
  // Late commands are never flagged: this test is not about that rule.
  korvel_test::Sim sim({"--robot", leader, "--late-commands", "off", "--robot", follower, "--late-commands", "off"});

  // The server listens on 127.0.0.1 and advertises 127.0.0.2, where the
  // relay listens (see sim/tcp_relay.h).
  korvel::sim::TcpRelay relay({"127.0.0.2", static_cast<uint16_t>(kPort), "127.0.0.1", static_cast<uint16_t>(kPort)});
  korvel::vyt::NetworkCfg cfg;
  cfg.is_tcp_server = true;
  cfg.public_ipv4_address = "127.0.0.2";
  cfg.listening_port = kPort;
  cfg.lan_interface_whitelist = {"127.0.0.1"};
  cfg.wan_interface_whitelist = {"127.0.0.1"};
  auto link = std::make_shared<DataStreamOverWAN>(0, cfg);
  auto client = std::make_unique<TransparentWANClient>(std::make_pair(leader, follower), 0, link,
                                                       korvel::vyt::WAN_TELEOP_FOLLOWER, cfg);
  EXPECT_EQ(client->instance()->info().serial_number, follower);
  // This loaded test host holds a healthy robot's or peer's samples up for
  // longer than the stale bounds now and then; this test is not about that.
  client->Configure(korvel_test::Bounds(10'000'000'000, 0, 10'000'000'000));
  EXPECT_EQ(Thrown([&] { client->Engage(true); }),
            "logic_error: [korvel::vyt::TransparentCartesianTeleopWAN::Engage] Start has not been triggered yet");
  for (double bad : {0.0, 350.5, std::nan("")}) {
    EXPECT_NE(Thrown([&] { client->SetTeleopLatencyLimit(bad); }).rfind("invalid_argument: ", 0), std::string::npos);
  }
  client->SetTeleopLatencyLimit(350.0);
  client->SetTeleopLatencyLimit(200.0);

  // Before the first leader sample the delay is the wall-clock time itself:
  // the follower stays disengaged and the query says no.
  StepFor(*client, 50ms);
  double ms = 0.0;
  EXPECT_FALSE(client->CheckTeleopConnectionLatency(ms));
  EXPECT_FALSE(client->is_engaged());
  korvel_test::LineProcess peer({KORVEL_WAN_PEER_EXE, "--role", "leader", "--server", "0", "--address", "127.0.0.2",
                                 "--port", std::to_string(kPort), "--idx", "0", "--pair", leader, follower});

  ASSERT_EQ(peer.Cmd("init").rfind("ok", 0), 0u);
  ASSERT_EQ(peer.Cmd("start").rfind("ok", 0), 0u);
  ASSERT_EQ(peer.Cmd("engage 1").rfind("ok", 0), 0u);
  // TCP discovery takes seconds; then the leader's engagement and wrench
  // arrive.
  ASSERT_TRUE(StepUntil(*client, 20000ms, [&] { return client->is_engaged(); }));
  StepFor(*client, 500ms);
  EXPECT_TRUE(client->is_engaged());
  const Readings base = SteadyLatency(*client);
  // The operator's push on the leader robot (sensor zeroed by Init) arrives
  // as the peer wrench. Short pushes: the leader's body moves with it.
  auto push_arrives = [&] {
    EXPECT_EQ(sim.Cmd(leader + " wrench 2 0 0 0 0 0").rfind("ok", 0), 0u);
    const bool seen = StepUntil(*client, 1000ms, [&] { return std::fabs(client->peer_wrench_value()[0] - 2.0) < 0.4; });
    EXPECT_EQ(sim.Cmd(leader + " external clear").rfind("ok", 0), 0u);
    return seen;
  };
  EXPECT_TRUE(push_arrives());
  EXPECT_TRUE(client->CheckTeleopConnectionLatency(ms)) << ms;

  // 30 ms more each way: the average follows within 2 ms.
  relay.SetDelay(korvel::sim::TcpRelay::kBoth, 30.0);
  StepFor(*client, 600ms);
  const Readings delayed = SteadyLatency(*client);
  // On a quiet machine the average moves by the injected 30 ms within 2 ms.
  // A loaded host adds its own queueing to either reading, so there only the
  // bound it cannot break is checked: every sample now spends at least 30 ms
  // in the relay.
  const bool quiet = base.spread < 1.0 && delayed.spread < 1.0;
  if (quiet) {
    EXPECT_NEAR(delayed.low - base.low, 30.0, 2.0)
        << "base " << base.low << " (spread " << base.spread << ") delayed " << delayed.low << " (spread "
        << delayed.spread << ")";
  } else {
    EXPECT_GE(delayed.low, 29.5) << "base " << base.low << " (spread " << base.spread << ") delayed "
                                 << delayed.low << " (spread " << delayed.spread << ")";
  }
  EXPECT_TRUE(client->is_engaged());

  // Above the limit: the follower disengages and drops the leader's wrench
  // in every cycle.
  client->SetTeleopLatencyLimit(20.0);
  StepFor(*client, 100ms);
  bool held = true;
  StepUntil(*client, 300ms, [&] {
    for (double v : client->peer_wrench_value()) held = held && v == 0.0;
    held = held && !client->is_engaged();
    return false;
  });
  EXPECT_TRUE(held);
  // Recovery: fresh leader samples within the limit engage it again. The
  // limit goes back to 200 ms: a gap of 20 ms in the leader's stream, which a
  // busy host makes now and then, would drop the average again.
  relay.SetDelay(korvel::sim::TcpRelay::kBoth, 0.0);
  client->SetTeleopLatencyLimit(200.0);
  ASSERT_TRUE(StepUntil(*client, 3000ms, [&] { return client->is_engaged(); }));
  EXPECT_TRUE(push_arrives());

  // The follower side goes away while the leader keeps sending.
  client.reset();
  link.reset();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(korvel_test::ParticipantCount(0), 0u);
}
