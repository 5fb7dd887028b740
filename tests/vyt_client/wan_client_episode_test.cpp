// The transparent WAN client's episodes with its peer, stepped by count on a
// clock the test advances (1 ms per step), its samples handed to the link by
// the test (no peer process: nobody else sends on the link's port). What is
// checked is the client's own bound and rules, not the constants it is
// built from:
//   - a peer that stops is noticed after 100 ms of steps, not later;
//   - after a stall, or this site's own hold-up beyond that bound, the pair
//     is engaged again only by the leader's operator: a follower waits for
//     the leader's samples to go without the flag and carry it again, a
//     leader for Engage(true);
//   - a participant followed after the peer was gone never engages a
//     follower before this site's Start, nor keeps a leader engaged.
// Each robot runs in a simulator process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/common/bounds.h"
#include "tests/vyt_client/fault_e2e_util.h"
#include "vyt_client/data_stream_over_wan.h"
#include "vyt_client/transparent_wan_client.h"

using korvel::vyt_client::DataStreamOverWAN;
using korvel::vyt_client::TransparentWANClient;
using korvel_test::SimRobotProcess;
using namespace std::chrono_literals;

namespace {

const std::string kTag = "[korvel::vyt::TransparentCartesianTeleopWAN]";
constexpr int64_t kMs = 1'000'000;
// Not what these tests are about: the robot's samples are watched with a
// bound no busy host reaches.
constexpr int64_t kRelaxedNs = 10'000'000'000;

// The step clock the test advances, and a fixed wall clock (the peer's
// stamps carry the same time: no delay).
std::atomic<int64_t> g_now_ns{0};
int64_t TestNowNs() { return g_now_ns.load(); }
constexpr int64_t kWallMs = 1'700'000'000'000;
int64_t TestWallMs() { return kWallMs; }

korvel::vyt::NetworkCfg Cfg(uint32_t port) {
  korvel::vyt::NetworkCfg cfg;
  cfg.is_tcp_server = true;
  cfg.public_ipv4_address = "127.0.0.1";
  cfg.listening_port = port;
  cfg.lan_interface_whitelist = {"127.0.0.1"};
  cfg.wan_interface_whitelist = {"127.0.0.1"};
  return cfg;
}

DataStreamOverWAN::Message Sample(bool engage) {
  DataStreamOverWAN::Message m;
  m.engage(engage);
  m.milliseconds_since_epoch(kWallMs);
  return m;
}

// One site of the pair with the product's peer bound, stepped by the test.
struct Site {
  Site(korvel::vyt::Role role, const std::string& leader, const std::string& follower, uint32_t port)
      : link(std::make_shared<DataStreamOverWAN>(0, Cfg(port))),
        client(std::make_unique<TransparentWANClient>(std::make_pair(leader, follower), 0, link, role, Cfg(port))) {
    client->SetOperationalPollPeriodForTest(0.5);
    client->Configure(korvel_test::Bounds(kRelaxedNs));
    client->instance()->SetTimelinessFailureLimit(1000000);
    client->SetWallClockForTest(&TestWallMs);
    client->SetMonotonicClockForTest(&TestNowNs);
    g_now_ns.store(korvel::vyt_client::MonotonicNowNs());
  }
  // One step, `advance_ms` after the previous one on the step clock, at
  // about the wall clock's 1 ms pace (the robot's samples keep coming), with
  // the peer's sample `peer` when given.
  void Step(const DataStreamOverWAN::Message* peer, int64_t advance_ms = 1) {
    next += 1ms;
    std::this_thread::sleep_until(next);
    if (peer) link->DeliverForTest(*peer);
    g_now_ns.fetch_add(advance_ms * kMs);
    client->Step();
  }
  // `n` steps with `peer` each time; stops early once `until` holds.
  // Returns the steps taken.
  template <class F>
  int StepsUntil(int n, const DataStreamOverWAN::Message* peer, F until) {
    for (int i = 1; i <= n; ++i) {
      Step(peer);
      if (until()) return i;
    }
    return n + 1;
  }
  int StepsFor(int n, const DataStreamOverWAN::Message* peer) {
    return StepsUntil(n, peer, [] { return false; });
  }

  std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now();
  std::shared_ptr<DataStreamOverWAN> link;
  std::unique_ptr<TransparentWANClient> client;  // goes before its link
};

}  // namespace

// The follower (not started: its engagement mirrors the leader's flag all
// the same).
TEST(TransparentWanEpisodes, AFollowerNoticesAStallWithinItsBoundAndWaitsForANewEngagement) {
  const std::string tok = korvel_test::UniqueToken();
  const std::string leader = "Lyra7-TWANEL" + tok, follower = "Lyra7-TWANEF" + tok;
  SimRobotProcess fsim(follower);
  korvel_test::LogCapture log;
  Site site(korvel::vyt::WAN_TELEOP_FOLLOWER, leader, follower, 17530);
  TransparentWANClient& client = *site.client;
  const auto engaged_sample = Sample(true), released_sample = Sample(false);
  const auto engaged = [&] { return client.is_engaged(); };

  ASSERT_LE(site.StepsUntil(50, &engaged_sample, engaged), 1);
  site.StepsFor(200, &engaged_sample);
  ASSERT_TRUE(client.is_engaged());
  EXPECT_EQ(korvel_test::LinesContaining(log, "No sample from the peer for"), 0);

  // The leader stops: noticed after 100 ms of steps, not before, not later.
  const int steps = site.StepsUntil(3000, nullptr, [&] { return !client.is_engaged(); });
  std::printf("[ figures ] the follower disengaged %d steps (1 ms each) after the leader's last sample\n", steps);
  EXPECT_GE(steps, 100);
  EXPECT_LE(steps, 102);
  const std::string stall = kTag + " No sample from the peer for ";
  const auto lines = korvel_test::LinesStartingWith(log, stall, spdlog::level::err);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ms, ID:0; the leader's wrench is ignored and this follower disengaged until the leader "
                          "engages again"),
            std::string::npos)
      << lines[0];
  double ms = 0.0;
  EXPECT_FALSE(client.CheckTeleopConnectionLatency(ms));

  // Back, still engaged on its side: the follower does not go on where the
  // engagement was left.
  EXPECT_EQ(site.StepsUntil(300, &engaged_sample, engaged), 301);
  EXPECT_EQ(log.Count(kTag + " Samples from the peer again, ID:0", spdlog::level::info), 1);
  // The leader's operator engages again: its samples go without the flag,
  // then carry it.
  site.Step(&released_sample);
  EXPECT_FALSE(client.is_engaged());
  EXPECT_EQ(site.StepsUntil(5, &engaged_sample, engaged), 1);
  EXPECT_EQ(korvel_test::LinesStartingWith(log, stall).size(), 1u) << "said once";

  // This site held up for 150 ms: the leader saw it silent; it waits for a
  // new engagement as well (said once).
  log.Clear();
  site.Step(&engaged_sample, 150);
  EXPECT_FALSE(client.is_engaged());
  EXPECT_EQ(site.StepsUntil(300, &engaged_sample, engaged), 301);
  const auto held =
      korvel_test::LinesStartingWith(log, kTag + " This site was held up for 150 ms, longer than the peer waits for "
                                                 "its samples, ID:0; this follower disengaged until the leader engages "
                                                 "again",
                                     spdlog::level::err);
  EXPECT_EQ(held.size(), 1u);
  site.Step(&released_sample);
  EXPECT_EQ(site.StepsUntil(5, &engaged_sample, engaged), 1);
  // A hold-up within the bound changes nothing.
  site.Step(&engaged_sample, 90);
  EXPECT_EQ(site.StepsUntil(100, &engaged_sample, [&] { return !client.is_engaged(); }), 101);

  // The peer is given up and another participant followed: whatever it
  // sends, the follower stays disengaged until this site's own Start.
  log.Clear();
  site.link->DeliverForTest(engaged_sample, true);
  site.Step(nullptr);
  EXPECT_FALSE(client.is_engaged());
  EXPECT_EQ(log.Count(kTag + " The peer that was followed is gone; another participant on the link is followed "
                             "now, ID:0; this follower disengaged and stays so until this site's Start or Init",
                      spdlog::level::warn),
            1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(site.StepsUntil(100, &released_sample, engaged), 101);
    EXPECT_EQ(site.StepsUntil(100, &engaged_sample, engaged), 101);
  }
  client.Init(true);
  client.Start();
  EXPECT_EQ(site.StepsUntil(5, &engaged_sample, engaged), 1);
  client.Stop();
  if (HasFailure()) korvel_test::PrintWarnings(log);
}

// The leader (started and engaged by its operator).
TEST(TransparentWanEpisodes, ALeaderDisengagesOnAStallOrAChangeOfPeerUntilItsOperatorEngages) {
  const std::string tok = korvel_test::UniqueToken();
  const std::string leader = "Lyra7-TWANGL" + tok, follower = "Lyra7-TWANGF" + tok;
  SimRobotProcess lsim(leader);
  korvel_test::LogCapture log;
  Site site(korvel::vyt::WAN_TELEOP_LEADER, leader, follower, 17531);
  TransparentWANClient& client = *site.client;
  const auto follower_sample = Sample(false);
  client.Init(true);
  client.Start();
  client.Engage(true);
  site.StepsFor(300, &follower_sample);
  ASSERT_TRUE(client.is_engaged());

  // The follower stops: the leader disengages after 100 ms of steps.
  const int steps = site.StepsUntil(3000, nullptr, [&] { return !client.is_engaged(); });
  EXPECT_GE(steps, 100);
  EXPECT_LE(steps, 102);
  EXPECT_EQ(korvel_test::LinesStartingWith(log, kTag + " No sample from the peer for ", spdlog::level::err).size(),
            1u);
  EXPECT_EQ(korvel_test::LinesContaining(log, "ID:0; the follower's wrench is ignored and this leader disengaged "
                                              "until Engage"),
            1);
  site.StepsFor(300, &follower_sample);
  EXPECT_FALSE(client.is_engaged()) << "engaged again without its operator";
  client.Engage(true);
  site.StepsFor(10, &follower_sample);
  EXPECT_TRUE(client.is_engaged());

  // Held up for 150 ms: disengaged, said once.
  site.Step(&follower_sample, 150);
  EXPECT_FALSE(client.is_engaged());
  EXPECT_EQ(korvel_test::LinesContaining(log, "This site was held up for 150 ms"), 1);
  client.Engage(true);
  site.StepsFor(10, &follower_sample);
  EXPECT_TRUE(client.is_engaged());

  // Another participant followed: disengaged until Engage.
  site.link->DeliverForTest(follower_sample, true);
  site.Step(nullptr);
  EXPECT_FALSE(client.is_engaged());
  EXPECT_EQ(korvel_test::LinesContaining(log, "ID:0; this leader disengaged and its wrench is ignored until Engage"),
            1);
  site.StepsFor(100, &follower_sample);
  EXPECT_FALSE(client.is_engaged());
  client.Engage(true);
  site.StepsFor(10, &follower_sample);
  EXPECT_TRUE(client.is_engaged());
  client.Stop();
  if (HasFailure()) korvel_test::PrintWarnings(log);
}
