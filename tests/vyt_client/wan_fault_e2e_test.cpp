// The transparent WAN client under faults, across processes: this process
// runs the follower site (TCP server), stepped on the test's own thread;
// the other site is korvel_vyt_wan_peer, either a real leader site or a
// foreign client that sends whatever wrench it is told; each robot runs in a
// simulator process of its own (tests/vyt_client/fault_e2e_util.h).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/tcp_relay.h"
#include "tests/vyt_client/fault_e2e_util.h"
#include "vyt_client/data_stream_over_wan.h"
#include "vyt_client/fault_guards.h"
#include "vyt_client/transparent_law.h"
#include "vyt_client/transparent_wan_client.h"
#include "tests/common/bounds.h"

using korvel::vyt_client::DataStreamOverWAN;
using korvel::vyt_client::TransparentWANClient;
using korvel_test::SimRobotProcess;
using namespace std::chrono_literals;

namespace {

const std::string kTag = "[korvel::vyt::TransparentCartesianTeleopWAN]";
// This loaded test host holds a healthy robot's or peer's samples up for
// longer than the bounds now and then: what a test does not take away is
// watched with this bound, and what it takes away gets the real bound just
// before it goes.
constexpr int64_t kRelaxedNs = 10'000'000'000;

// The other side of the link (korvel_vyt_wan_peer) with `args`.
std::vector<std::string> PeerArgv(std::vector<std::string> args) {
  args.insert(args.begin(), KORVEL_WAN_PEER_EXE);
  return args;
}

// What the peer process printed so far (its log lines included): a line it
// does not know makes it answer, and what came before the answer is read.
std::string PeerOutput(korvel_test::LineProcess& peer) {
  peer.Cmd("print");
  std::string out = "peer output:\n";
  for (const auto& l : peer.lines()) out += "  " + l + "\n";
  return out;
}

korvel::vyt::NetworkCfg ServerCfg(const std::string& public_address, uint32_t port) {
  korvel::vyt::NetworkCfg cfg;
  cfg.is_tcp_server = true;
  cfg.public_ipv4_address = public_address;
  cfg.listening_port = port;
  cfg.lan_interface_whitelist = {"127.0.0.1"};
  cfg.wan_interface_whitelist = {"127.0.0.1"};
  return cfg;
}

// The follower site of these tests (TCP server on `address`:`port`), stepped
// by the test: watches relaxed, the robot never refuses late commands, and
// the largest latency limit (a slow host, a sanitizer build, delays the
// link's samples by a few hundred ms now and then).
struct FollowerSite {
  FollowerSite(const std::string& leader, const std::string& follower, const std::string& address, uint32_t port)
      : link(std::make_shared<DataStreamOverWAN>(0, ServerCfg(address, port))),
        client(std::make_unique<TransparentWANClient>(std::make_pair(leader, follower), 0, link,
                                                      korvel::vyt::WAN_TELEOP_FOLLOWER, ServerCfg(address, port))) {
    client->SetOperationalPollPeriodForTest(0.5);
    client->Configure(korvel_test::Bounds(kRelaxedNs, 0, kRelaxedNs));
    client->instance()->SetTimelinessFailureLimit(1000000);
    client->SetTeleopLatencyLimit(350.0);
  }
  std::shared_ptr<DataStreamOverWAN> link;
  std::unique_ptr<TransparentWANClient> client;  // goes before its link
};

// Steps `client` every 1 ms on this thread for `ms`, calling `each` after
// every step; stops early when `each` returns true. Returns whether it did.
template <class F>
bool StepWhile(TransparentWANClient& client, std::chrono::milliseconds ms, F each) {
  auto next = std::chrono::steady_clock::now();
  const auto end = next + ms;
  while (std::chrono::steady_clock::now() < end) {
    next += 1ms;
    std::this_thread::sleep_until(next);
    client.Step();
    if (each()) return true;
  }
  return false;
}

void StepFor(TransparentWANClient& client, std::chrono::milliseconds ms) {
  StepWhile(client, ms, [] { return false; });
}

// A leader site in a process of its own, brought up and engaged with the
// follower site `site` (brought up here too) on 127.0.0.1:`port`; null, with
// the failure added, when either never came up.
std::unique_ptr<korvel_test::LineProcess> EngagedLeaderSite(FollowerSite& site, const std::string& leader,
                                                            const std::string& follower, uint32_t port) {
  site.client->Init(true);
  site.client->Start();
  auto peer = std::make_unique<korvel_test::LineProcess>(PeerArgv(
      {"--role", "leader", "--server", "0", "--address", "127.0.0.1", "--port", std::to_string(port), "--idx", "0",
       "--pair", leader, follower}));
  for (const char* cmd : {"init", "start", "engage 1"}) {
    if (peer->Cmd(cmd).rfind("ok", 0) != 0) {
      ADD_FAILURE() << "the leader site refused '" << cmd << "'";
      return nullptr;
    }
  }
  if (!StepWhile(*site.client, 30000ms, [&] { return site.client->is_engaged(); })) {
    ADD_FAILURE() << "the follower site never engaged";
    return nullptr;
  }
  return peer;
}

// A second client on the follower site's port (pair 0), sending `wrench`
// with the engage flag, returned once its writer has matched the site's
// reader: from then on what it sends reaches the site's link. Beside the
// connected leader site, the discovery of a second client over TCP has not
// always completed within 30 s in a sanitizer run on 2 cores; a client not
// matched after 15 s is replaced by a new process (up to three tries, each
// printed). Null, with the failure added, when none matched.
std::unique_ptr<korvel_test::LineProcess> SecondClient(TransparentWANClient& client, uint32_t port,
                                                       const std::string& wrench) {
  constexpr int kTries = 3;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    auto foreign = std::make_unique<korvel_test::LineProcess>(
        PeerArgv({"--foreign", "--server", "0", "--address", "127.0.0.1", "--port", std::to_string(port), "--idx", "0"}));
    if (foreign->Cmd("wrench " + wrench).rfind("ok", 0) != 0 || foreign->Cmd("engage 1").rfind("ok", 0) != 0) {
      ADD_FAILURE() << "the second client refused its wrench or engage flag";
      return nullptr;
    }
    const auto t0 = std::chrono::steady_clock::now();
    int steps = 0;
    // Asked every 100 steps: the answer is a line from the other process.
    const bool matched =
        StepWhile(client, 15000ms, [&] { return ++steps % 100 == 0 && foreign->Cmd("matched") == "ok matched 1"; });
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (matched) {
      std::printf("[ figures ] second client matched the site's reader after %.1f s (try %d)\n", s, attempt);
      return foreign;
    }
    std::printf("[ figures ] second client not matched after %.1f s (try %d of %d)\n", s, attempt, kTries);
  }
  ADD_FAILURE() << "no second client matched the site's reader in " << kTries << " tries";
  return nullptr;
}

double Norm3(const std::array<double, 6>& w, std::size_t from) {
  return std::sqrt(w[from] * w[from] + w[from + 1] * w[from + 1] + w[from + 2] * w[from + 2]);
}

}  // namespace

// A foreign client on the link: before its first message the follower says
// so (and where it listens) instead of a delay computed from the wall
// clock; then its 1000 N, 1e6 N and 1000 N m wrenches are clamped (logged
// once each) and the follower stays under the guarded TCP speed; a NaN
// wrench is dropped; at rest the follower stops. Then the follower's own
// robot pauses: the site halts, and nothing moves until Init and Start.
TEST(TransparentWanFaults, ForeignWrenchesAreClampedOrDroppedAndALostRobotHaltsTheSite) {
  const std::string tok = korvel_test::UniqueToken();
  const std::string leader = "Lyra7-TWANFL" + tok, follower = "Lyra7-TWANFF" + tok;
  constexpr uint32_t kPort = 17560;
  SimRobotProcess fsim(follower);
  korvel_test::LogCapture log;
  FollowerSite site(leader, follower, "127.0.0.1", kPort);
  auto& link = site.link;
  auto& client = site.client;
  korvel::zum::Robot& robot = *client->instance();

  // No peer yet: one line after the first 1000 cycles, and no delay. (By
  // count: a busy host runs fewer steps than the clock allows.)
  int steps = 0;
  ASSERT_TRUE(StepWhile(*client, 60000ms, [&] { return ++steps == 1200; }));
  EXPECT_EQ(log.Count(kTag + " No sample from the peer yet, ID:0; this site listens on TCP port 17560 (public "
                             "address 127.0.0.1)",
                      spdlog::level::warn),
            1);
  EXPECT_EQ(korvel_test::LinesContaining(log, "TCP connection delay"), 0);
  EXPECT_EQ(korvel_test::LinesContaining(log, "TCP disconnection"), 0);
  double ms = -1.0;
  EXPECT_FALSE(client->CheckTeleopConnectionLatency(ms));
  EXPECT_EQ(ms, 0.0);
  EXPECT_FALSE(client->is_engaged());

  client->Init(true);
  client->Start();
  korvel_test::LineProcess foreign(
      PeerArgv({"--foreign", "--server", "0", "--address", "127.0.0.1", "--port", std::to_string(kPort), "--idx", "0"}));
  ASSERT_EQ(foreign.Cmd("engage 1").rfind("ok", 0), 0u);
  ASSERT_TRUE(StepWhile(*client, 30000ms, [&] { return client->is_engaged(); }));
  EXPECT_EQ(log.Count(kTag + " First sample from the peer, ID:0"), 1);
  StepFor(*client, 300ms);
  EXPECT_TRUE(client->CheckTeleopConnectionLatency(ms)) << ms;

  struct Case {
    const char* what;
    const char* wrench;
    bool clamped;  // else dropped
  };
  const Case cases[] = {
      {"1000 N", "0 1000 0 0 0 0", true},
      {"1e6 N", "0 -1e6 0 0 0 0", true},
      {"1000 N m", "0 0 0 0 0 1000", true},
      {"NaN", "nan 0 0 0 0 0", false},
  };
  const korvel::vyt_client::WrenchLimit lim = korvel::vyt_client::kFollowerPeerWrenchLimit;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.Clear();
    ASSERT_EQ(foreign.Cmd(std::string("wrench ") + c.wrench).rfind("ok", 0), 0u);
    double peak_force = 0.0, peak_moment = 0.0, peak_speed = 0.0, peak_turn = 0.0;
    const auto track = [&] {
      peak_force = std::max(peak_force, Norm3(client->peer_wrench_value(), 0));
      peak_moment = std::max(peak_moment, Norm3(client->peer_wrench_value(), 3));
      const auto r = korvel_test::Record(robot);
      peak_speed = std::max(peak_speed, Norm3(r.tcp_velocity, 0));
      peak_turn = std::max(peak_turn, Norm3(r.tcp_velocity, 3));
    };
    StepWhile(*client, 150ms, [&] {
      track();
      return false;
    });
    ASSERT_EQ(foreign.Cmd("wrench 0 0 0 0 0 0").rfind("ok", 0), 0u);
    // The site has taken a message the second client sent after it was told
    // the zero wrench (its stamps are the wall clock): one writer's samples
    // come in order, so no clamped wrench of this case is still on its way,
    // and the pause before the next case (the rest below and 1100 ms more)
    // ends the clamping episode of this one.
    const int64_t zero_from_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    ASSERT_TRUE(StepWhile(*client, 10000ms, [&] {
      track();
      return client->peer_stamp_ms.load() > zero_from_ms;
    })) << "no message sent after the zero wrench arrived";
    // At rest again: the follower comes to a stop (within a second; on a
    // loaded host the link hands the push over late, and the simulator
    // carries it out late) and stays where it stopped; no further message
    // is dropped. At rest means no wrench from the peer and below 5 mm/s,
    // for 300 ms on end; the speeds are watched all along.
    auto still_since = std::chrono::steady_clock::now();
    const bool rest = StepWhile(*client, 10000ms, [&] {
      track();
      const auto now = std::chrono::steady_clock::now();
      const double pushed = Norm3(client->peer_wrench_value(), 0) + Norm3(client->peer_wrench_value(), 3);
      if (korvel_test::TcpSpeed(robot) >= 0.005 || pushed > 0.0) still_since = now;
      return now - still_since > 300ms;
    });
    const Eigen::Vector3d p_rest = fsim.Tcp();
    StepWhile(*client, 1100ms, [&] {
      track();
      return false;
    });
    const double drift = (fsim.Tcp() - p_rest).norm();
    std::printf("[ figures ] foreign wrench %s: peer force %.2f N, moment %.2f N m, follower peak %.3f m/s, %.3f "
                "rad/s\n",
                c.what, peak_force, peak_moment, peak_speed, peak_turn);
    EXPECT_LE(peak_force, lim.force + 1e-3);
    EXPECT_LE(peak_moment, lim.moment + 1e-3);
    EXPECT_LT(peak_speed, korvel::vyt_client::kSpeedGuardRatio * korvel::vyt_client::kMaxTcpLinearSpeed);
    EXPECT_LT(peak_turn, korvel::vyt_client::kSpeedGuardRatio * korvel::vyt_client::kMaxTcpAngularSpeed);
    if (c.clamped) {
      EXPECT_EQ(korvel_test::LinesContaining(log, "and is clamped, ID:0"), 1);
    } else {
      EXPECT_EQ(peak_force, 0.0);
      EXPECT_LT(peak_speed, 0.02);
      // Said at the next 1000th cycle (again at the one after when the
      // wrenches kept coming across it).
      const int said = log.Count(kTag + " A non-finite wrench was received and ignored, ID:0");
      EXPECT_GE(said, 1);
      EXPECT_LE(said, 2);
    }
    EXPECT_TRUE(rest);
    EXPECT_LT(drift, 0.002) << "the follower went on " << drift * 1e3 << " mm after it came to rest";
    EXPECT_FALSE(client->stopped());
    EXPECT_TRUE(client->is_engaged());
  }

  // The follower's robot stops sending: the site halts, once, naming it.
  log.Clear();
  client->Configure(korvel_test::Bounds(korvel::vyt_client::kStaleSampleBoundNs, 0, kRelaxedNs));
  fsim.Pause();
  EXPECT_TRUE(StepWhile(*client, 3000ms, [&] { return client->stopped(); }));
  StepFor(*client, 200ms);
  client->Configure(korvel_test::Bounds(kRelaxedNs, 0, kRelaxedNs));
  fsim.Continue();
  const auto lines = korvel_test::LinesStartingWith(log, kTag + " Robot [" + follower + "] sent no state for ",
                                                          spdlog::level::err);
  ASSERT_EQ(lines.size(), 1u);
  const std::string tail = " ms, teleoperation of pair [0] halted; please reinitialize and start again.";
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
  // Back, but nothing is streamed until Init and Start. The commands sent
  // before the halt and still in the simulator's socket are carried out
  // first (on a loaded host that takes a while): from then on the count
  // must not move.
  long c0 = fsim.Commands();
  int settle_polls = 0;
  StepWhile(*client, 10000ms, [&] {
    if (++settle_polls % 250 != 0) return false;
    const long c = fsim.Commands();
    const bool settled = c == c0;
    c0 = c;
    return settled;
  });
  StepFor(*client, 500ms);
  EXPECT_EQ(fsim.Commands(), c0);
  client->Init(true);
  client->Start();
  StepFor(*client, 500ms);
  EXPECT_GT(fsim.Commands() - c0, 100);
  EXPECT_FALSE(client->stopped());
  client->Stop();
  if (HasFailure()) korvel_test::PrintWarnings(log);
  client.reset();
  link.reset();
}

// The link stalls for 3 s (every byte held in the relay, both ways) while
// the operator's hand moves the leader: the follower notices within the
// peer bound, logs it once, disengages and holds; when the link comes back
// it stays disengaged until the leader's operator engages again (the leader
// site, whose peer bound is relaxed here, was still engaged: every Engage
// sends a run without the flag first), then resumes without a jump.
TEST(TransparentWanFaults, AStalledPeerIsNotFollowedAndCouplingResumesWithoutAJump) {
  const std::string tok = korvel_test::UniqueToken();
  const std::string leader = "Lyra7-TWANSL" + tok, follower = "Lyra7-TWANSF" + tok;
  constexpr uint32_t kPort = 17550;
  SimRobotProcess lsim(leader), fsim(follower);
  korvel::sim::TcpRelay relay({"127.0.0.2", static_cast<uint16_t>(kPort), "127.0.0.1", static_cast<uint16_t>(kPort)});
  korvel_test::LogCapture log;
  FollowerSite site(leader, follower, "127.0.0.2", kPort);
  auto& link = site.link;
  auto& client = site.client;
  korvel::zum::Robot& robot = *client->instance();
  client->Init(true);
  client->Start();
  korvel_test::LineProcess peer(PeerArgv({"--role", "leader", "--server", "0", "--address", "127.0.0.2", "--port",
                                          std::to_string(kPort), "--idx", "0", "--pair", leader, follower}));
  ASSERT_EQ(peer.Cmd("init").rfind("ok", 0), 0u);
  ASSERT_EQ(peer.Cmd("start").rfind("ok", 0), 0u);
  ASSERT_EQ(peer.Cmd("engage 1").rfind("ok", 0), 0u);
  ASSERT_TRUE(StepWhile(*client, 30000ms, [&] { return client->is_engaged(); }));

  // The hand moves the leader at 3 cm/s; the follower goes along.
  const Eigen::Vector3d l0 = lsim.Tcp(), f0 = fsim.Tcp();
  lsim.Cmd("hand_cart ramp " + std::to_string(l0.x()) + " " + std::to_string(l0.y() + 0.2) + " " +
           std::to_string(l0.z()) + " 0.03");
  // The stall comes once the follower tracks the hand at its pace: on a
  // loaded host the follower first lags and then catches up at twice or
  // three times that speed, and the bounds below are for the hand's pace.
  int polls = 0;
  ASSERT_TRUE(StepWhile(*client, 10000ms, [&] {
    return ++polls % 100 == 0 && (fsim.Tcp() - f0).norm() > 0.01 && korvel_test::TcpSpeed(robot) < 0.045 &&
           client->is_engaged();
  })) << (korvel_test::PrintWarnings(log), "");
  std::printf("[ figures ] follower speed before the stall %.3f m/s\n", korvel_test::TcpSpeed(robot));

  // The stall.
  log.Clear();
  client->Configure(korvel_test::Bounds(kRelaxedNs, 0, TransparentWANClient::kPeerStaleBoundNs));
  const Eigen::Vector3d p_stall = fsim.Tcp();
  const auto t_stall = std::chrono::steady_clock::now();
  relay.Stall(3.0);
  // The operator stops where the stall finds them: how far the follower has
  // to go when it couples again is then the stall's doing, not the time a
  // loaded host takes to hand over the held-back messages.
  lsim.Cmd("hand_cart hold here");
  ASSERT_TRUE(StepWhile(*client, 3000ms, [&] { return !client->is_engaged(); }));
  const double detect_ms = korvel_test::Seconds(t_stall) * 1e3;
  const Eigen::Vector3d p_detect = fsim.Tcp();
  bool engaged_in_stall = false, connected_in_stall = false;
  StepWhile(*client, std::chrono::milliseconds(static_cast<int>(2600 - detect_ms)), [&] {
    engaged_in_stall = engaged_in_stall || client->is_engaged();
    double lat = 0.0;
    connected_in_stall = connected_in_stall || client->CheckTeleopConnectionLatency(lat);
    return false;
  });
  const Eigen::Vector3d p_held = fsim.Tcp();
  std::printf("[ figures ] stall noticed after %.0f ms; follower moved %.2f mm from the stall, %.2f mm after it was "
              "noticed\n",
              detect_ms, (p_held - p_stall).norm() * 1e3, (p_held - p_detect).norm() * 1e3);
  EXPECT_FALSE(engaged_in_stall);
  EXPECT_FALSE(connected_in_stall);
  // Until the stall is noticed the follower goes on at most at the pace it
  // had (below 4.5 cm/s, checked before the stall), plus 2 mm of its own lag;
  // once it is noticed, less than 3 mm. (A loaded host notices it later than
  // the bound: the window is measured from the stall to the notice.)
  EXPECT_LT((p_detect - p_stall).norm(), 0.045 * detect_ms * 1e-3 + 0.002);
  EXPECT_LT((p_held - p_detect).norm(), 0.003);
  // Once, with the time since the last message (at least the bound).
  const auto stall_lines = korvel_test::LinesStartingWith(log, kTag + " No sample from the peer for ");
  ASSERT_EQ(stall_lines.size(), 1u);
  EXPECT_GE(std::stol(stall_lines[0].substr((kTag + " No sample from the peer for ").size())), 100) << stall_lines[0];

  // The link comes back: the follower waits for a new engagement. (The
  // peer's watch is relaxed again: this loaded host may hold the first fresh
  // messages up.) The operator engages the leader once more: the follower
  // engages, its body starting at rest on its TCP: no jump.
  // The operator engages once the link is back: what the relay held back
  // arrives in one burst, in which the link keeps only the newest samples,
  // so a run without the flag sent during the stall may never be seen (the
  // follower then stays disengaged, as it must, until the next Engage).
  client->Configure(korvel_test::Bounds(kRelaxedNs, 0, kRelaxedNs));
  // (The relay hands over the three seconds it held back first; on a loaded
  // host the steps that read them may take far longer than they cover.)
  ASSERT_TRUE(StepWhile(*client, 30000ms, [&] {
    double lat = 0.0;
    return client->CheckTeleopConnectionLatency(lat);
  })) << (korvel_test::PrintWarnings(log), PeerOutput(peer));
  EXPECT_FALSE(client->is_engaged()) << "engaged again without the leader's operator";
  ASSERT_EQ(peer.Cmd("engage 1").rfind("ok", 0), 0u);
  double peak = 0.0;
  ASSERT_TRUE(StepWhile(*client, 30000ms, [&] { return client->is_engaged(); }))
      << (korvel_test::PrintWarnings(log), PeerOutput(peer));
  StepWhile(*client, 1500ms, [&] {
    peak = std::max(peak, korvel_test::TcpSpeed(robot));
    return false;
  });
  std::printf("[ figures ] follower peak speed in the 1.5 s after the link came back %.3f m/s\n", peak);
  EXPECT_LT(peak, 0.15);
  EXPECT_EQ(korvel_test::LinesContaining(log, "from its TCP"), 0);
  EXPECT_EQ(log.Count(kTag + " Samples from the peer again, ID:0"), 1);
  EXPECT_FALSE(client->stopped());
  lsim.Cmd("hand_cart off");
  client->Stop();
  peer.Cmd("stop");
  if (HasFailure()) korvel_test::PrintWarnings(log);
  client.reset();
  link.reset();
}

// This site's own process held up for 2 s while the peer's wrench kept
// asking its body to move, then its loop running the missed steps back to
// back, as the 1 ms scheduler does after such a stop: the body advances no
// faster than the clock, so the arm goes on at the pace it had instead of
// covering the 2 s in the few ms of the burst.
TEST(TransparentWanFaults, AHeldUpSiteGoesOnAtItsPaceWhenItsLoopCatchesUp) {
  const std::string tok = korvel_test::UniqueToken();
  const std::string leader = "Lyra7-TWANHL" + tok, follower = "Lyra7-TWANHF" + tok;
  constexpr uint32_t kPort = 17591;
  SimRobotProcess fsim(follower);
  korvel_test::LogCapture log;
  FollowerSite site(leader, follower, "127.0.0.1", kPort);
  auto& link = site.link;
  auto& client = site.client;
  korvel::zum::Robot& robot = *client->instance();
  client->Init(true);
  client->Start();
  korvel_test::LineProcess foreign(
      PeerArgv({"--foreign", "--server", "0", "--address", "127.0.0.1", "--port", std::to_string(kPort), "--idx", "0"}));
  ASSERT_EQ(foreign.Cmd("engage 1").rfind("ok", 0), 0u);
  ASSERT_TRUE(StepWhile(*client, 30000ms, [&] { return client->is_engaged(); }));

  // A steady 1.5 N from the peer: the body settles at a few cm/s. Settled
  // means the arm's peak speed over 250 ms rose by less than 5 % over the
  // 250 ms before (on a loaded host the body and the simulated arm take
  // longer to get there than the 1 s they take alone).
  ASSERT_EQ(foreign.Cmd("wrench 0 1.5 0 0 0 0").rfind("ok", 0), 0u);
  double window_peak = 0.0, last_peak = 0.0;
  auto window_start = std::chrono::steady_clock::now();
  const bool settled = StepWhile(*client, 15000ms, [&] {
    window_peak = std::max(window_peak, korvel_test::TcpSpeed(robot));
    if (std::chrono::steady_clock::now() - window_start < 250ms) return false;
    const bool steady = window_peak > 0.01 && window_peak < 1.05 * last_peak;
    last_peak = window_peak;
    window_peak = 0.0;
    window_start = std::chrono::steady_clock::now();
    return steady;
  });
  ASSERT_TRUE(settled) << "the follower's speed did not settle; last 250 ms at most " << last_peak << " m/s";
  double normal = 0.0;
  StepWhile(*client, 500ms, [&] {
    normal = std::max(normal, korvel_test::TcpSpeed(robot));
    return false;
  });
  ASSERT_GT(normal, 0.01) << "the follower did not move";
  // The pace the site goes on at: the body's settling speed under that force
  // in free space (F / D), or what the arm showed if that was more. A host
  // that held the test's steps back before the stop shows less than the
  // body's pace, which the site takes up again once the steps come on time.
  const double pace = std::max(normal, 1.5 / korvel::vyt_client::LinearDampingFor(0.0));

  // Held up, then 2000 steps back to back, then on at 1 ms.
  std::this_thread::sleep_for(2000ms);
  const Eigen::Vector3d p0 = fsim.Tcp();
  const auto t0 = std::chrono::steady_clock::now();
  double peak = 0.0;
  for (int i = 0; i < 2000; ++i) {
    client->Step();
    peak = std::max(peak, korvel_test::TcpSpeed(robot));
  }
  const double burst_s = korvel_test::Seconds(t0);
  StepWhile(*client, 300ms, [&] {
    peak = std::max(peak, korvel_test::TcpSpeed(robot));
    return false;
  });
  const double travel = (fsim.Tcp() - p0).norm();
  const double elapsed_s = korvel_test::Seconds(t0);
  std::printf("[ figures ] follower at %.3f m/s before the stop (pace %.3f m/s); after it: the burst took %.0f ms, "
              "peak %.3f m/s, %.1f mm in %.0f ms\n",
              normal, pace, burst_s * 1e3, peak, travel * 1e3, elapsed_s * 1e3);
  // At its pace: what the body covers in the time that passed, plus the
  // 20 ms the loop may make up, and a margin for the arm's own lag.
  EXPECT_LT(peak, 2.0 * pace + 0.02);
  EXPECT_LT(travel, (2.0 * pace + 0.02) * (elapsed_s + 0.02) + 0.002);
  EXPECT_FALSE(client->stopped());
  ASSERT_EQ(foreign.Cmd("wrench 0 0 0 0 0 0").rfind("ok", 0), 0u);
  StepFor(*client, 300ms);
  client->Stop();
  if (HasFailure()) korvel_test::PrintWarnings(log);
  client.reset();
  link.reset();
}

// A second client on the follower site's port while the real leader site is
// connected: its 1000 N and its engage flag are ignored (told of once), the
// follower stays where the leader holds it. When the leader site leaves
// (its process ends, so its writer is unmatched; the peer's bound is far
// longer here, so only that can end the leader's part) the second client is
// followed in a new episode: the follower disengages (said once) and holds,
// and its wrenches, clamped ones mixed with zeros, are told of once for the
// episode. Its engage flag engages nothing until this site's Start.
TEST(TransparentWanFaults, ASecondClientIsIgnoredWhileTheLeaderSiteIsConnected) {
  const std::string tok = korvel_test::UniqueToken();
  const std::string leader = "Lyra7-TWANOL" + tok, follower = "Lyra7-TWANOF" + tok;
  constexpr uint32_t kPort = 17593;
  SimRobotProcess lsim(leader), fsim(follower);
  korvel_test::LogCapture log;
  FollowerSite site(leader, follower, "127.0.0.1", kPort);
  auto& link = site.link;
  auto& client = site.client;
  const auto leader_site = EngagedLeaderSite(site, leader, follower, kPort);
  ASSERT_TRUE(leader_site);
  korvel_test::LineProcess& peer = *leader_site;
  StepFor(*client, 500ms);

  log.Clear();
  const Eigen::Vector3d p0 = fsim.Tcp();
  const auto second = SecondClient(*client, kPort, "0 1000 0 0 0 0");
  ASSERT_TRUE(second);
  korvel_test::LineProcess& foreign = *second;
  ASSERT_TRUE(StepWhile(*client, 30000ms, [&] { return link->samples_ignored() > 0; }))
      << "the second client's samples never arrived";
  double peak_force = 0.0, travel = 0.0;
  StepWhile(*client, 2000ms, [&] {
    peak_force = std::max(peak_force, Norm3(client->peer_wrench_value(), 0));
    travel = std::max(travel, (fsim.Tcp() - p0).norm());
    return false;
  });
  std::printf("[ figures ] second client's 1000 N beside the leader site: %llu samples ignored, follower moved %.3f "
              "mm, peer force at most %.2f N\n",
              static_cast<unsigned long long>(link->samples_ignored()), travel * 1e3, peak_force);
  EXPECT_GT(link->samples_ignored(), 50u);
  EXPECT_LT(travel, 0.001);
  EXPECT_LT(peak_force, 5.0) << "the second client's wrench reached the follower";
  EXPECT_TRUE(client->is_engaged());
  EXPECT_EQ(log.Count(kTag + " Another participant sends on the link while the peer is connected; its samples are "
                             "ignored, ID:0",
                      spdlog::level::warn),
            1);
  EXPECT_EQ(korvel_test::LinesContaining(log, "and is clamped"), 0);

  // The leader site leaves; the second client, now disengaging, mixes
  // 1000 N with zeros.
  ASSERT_EQ(foreign.Cmd("engage 0").rfind("ok", 0), 0u);
  ASSERT_EQ(foreign.Cmd("alternate 0 0 0 0 0 0").rfind("ok", 0), 0u);
  log.Clear();
  const std::string replaced =
      kTag + " The peer that was followed is gone; another participant on the link is followed now, ID:0; this "
             "follower disengaged and stays so until this site's Start or Init";
  // The peer's bound far beyond the wait: only the leader's leaving ends
  // its part.
  client->Configure(korvel_test::Bounds(kRelaxedNs, 0, 100 * kRelaxedNs));
  const auto t_quit = std::chrono::steady_clock::now();
  peer.Cmd("quit");
  ASSERT_TRUE(StepWhile(*client, 30000ms, [&] { return log.Count(replaced, spdlog::level::warn) > 0; }))
      << (korvel_test::PrintWarnings(log), "the second client was not followed after the leader site left");
  const double switch_ms = korvel_test::Seconds(t_quit) * 1e3;
  ASSERT_TRUE(StepWhile(*client, 5000ms, [&] { return !client->is_engaged(); }));
  const Eigen::Vector3d p1 = fsim.Tcp();
  StepFor(*client, 2000ms);
  std::printf("[ figures ] second client followed %.0f ms after the leader site was told to quit; follower moved "
              "%.3f mm while it sent 1000 N disengaged\n",
              switch_ms, (fsim.Tcp() - p1).norm() * 1e3);
  EXPECT_EQ(log.Count(replaced, spdlog::level::warn), 1);
  EXPECT_EQ(korvel_test::LinesContaining(log, "and is clamped, ID:0"), 1) << "once for the episode";
  EXPECT_LT((fsim.Tcp() - p1).norm(), 0.002);
  EXPECT_FALSE(client->stopped());
  ASSERT_EQ(foreign.Cmd("engage 1").rfind("ok", 0), 0u);
  StepFor(*client, 500ms);
  EXPECT_FALSE(client->is_engaged()) << "a participant followed after the leader left engaged the follower";
  // The site's operator brings it up again: a new episode, which the
  // participant followed now may engage.
  client->Stop();
  client->Init(true);
  client->Start();
  EXPECT_TRUE(StepWhile(*client, 5000ms, [&] { return client->is_engaged(); })) << "this site's Start";
  client->Stop();
  if (HasFailure()) korvel_test::PrintWarnings(log);
  client.reset();
  link.reset();
}

// A second client on the follower site's port, sending 1000 N or 1e30 N with
// the engage flag, while the real leader site is engaged. The leader site's
// process is held up (SIGSTOP) for 150 ms, five times, both sites with the
// product's peer bound from just before the hold-up until it is over (this
// loaded host holds a healthy site up now and then; outside the hold-ups
// the bounds are relaxed): each time the follower moves less than 1 mm, the
// second client is never followed (no wrench of it reaches the follower),
// the pair ends disengaged (the leader site says so once: it was held up for
// longer than the follower waits), and when the leader's operator engages
// again the follower follows the leader once more. At the end the hand moves
// the leader and the follower goes along.
TEST(TransparentWanFaults, AHeldUpLeaderSiteIsNotTakenOverByASecondClient) {
  const std::string tok = korvel_test::UniqueToken();
  const std::string leader = "Lyra7-TWANTL" + tok, follower = "Lyra7-TWANTF" + tok;
  constexpr uint32_t kPort = 17535;
  constexpr int kHoldUps = 5;
  SimRobotProcess lsim(leader), fsim(follower);
  korvel_test::LogCapture log;
  FollowerSite site(leader, follower, "127.0.0.1", kPort);
  auto& link = site.link;
  auto& client = site.client;
  const auto leader_site = EngagedLeaderSite(site, leader, follower, kPort);
  ASSERT_TRUE(leader_site);
  korvel_test::LineProcess& peer = *leader_site;
  const auto second = SecondClient(*client, kPort, "0 1000 0 0 0 0");
  ASSERT_TRUE(second);
  korvel_test::LineProcess& foreign = *second;
  ASSERT_TRUE(StepWhile(*client, 30000ms, [&] { return link->samples_ignored() > 0; }))
      << "the second client's samples never arrived";

  const std::string held_line = "This site was held up for ";
  const std::string stall_line = kTag + " No sample from the peer for ";
  for (int i = 0; i < kHoldUps; ++i) {
    const char* wrench = i % 2 == 0 ? "0 1000 0 0 0 0" : "0 1e30 0 0 0 0";
    SCOPED_TRACE(std::string("hold-up ") + std::to_string(i + 1) + ", second client sending " + wrench);
    ASSERT_EQ(foreign.Cmd(std::string("wrench ") + wrench).rfind("ok", 0), 0u);
    // Engaged with the real leader (a loaded host may have disengaged the
    // pair meanwhile: the operator engages again).
    if (!client->is_engaged()) {
      ASSERT_EQ(peer.Cmd("engage 1").rfind("ok", 0), 0u);
    }
    ASSERT_TRUE(StepWhile(*client, 10000ms, [&] { return client->is_engaged(); }))
        << (korvel_test::PrintWarnings(log), PeerOutput(peer));
    StepFor(*client, 200ms);
    ASSERT_EQ(peer.Cmd("engaged"), "ok engaged 1");
    // The product's peer bound on both sites for the hold-up.
    client->Configure(korvel_test::Bounds(kRelaxedNs, 0, 0));
    ASSERT_EQ(peer.Cmd("peerbound 0").rfind("ok", 0), 0u);
    const int held_before = peer.CountLines(held_line);
    const int stall_before = static_cast<int>(korvel_test::LinesStartingWith(log, stall_line).size());
    const uint64_t ignored_before = link->samples_ignored();
    const Eigen::Vector3d p0 = fsim.Tcp();
    double travel = 0.0, peak_force = 0.0;
    const auto track = [&] {
      peak_force = std::max(peak_force, Norm3(client->peer_wrench_value(), 0));
      return false;
    };
    ASSERT_TRUE(peer.Signal(SIGSTOP));
    StepWhile(*client, 150ms, track);
    ASSERT_TRUE(peer.Signal(SIGCONT));
    int polls = 0;
    StepWhile(*client, 1500ms, [&] {
      track();
      if (++polls % 50 == 0) travel = std::max(travel, (fsim.Tcp() - p0).norm());
      return false;
    });
    travel = std::max(travel, (fsim.Tcp() - p0).norm());
    client->Configure(korvel_test::Bounds(kRelaxedNs, 0, kRelaxedNs));
    ASSERT_EQ(peer.Cmd("peerbound 10000").rfind("ok", 0), 0u);
    const int held = peer.CountLines(held_line) - held_before;
    const int stalls = static_cast<int>(korvel_test::LinesStartingWith(log, stall_line).size()) - stall_before;
    std::printf("[ figures ] hold-up %d (second client %s N): follower moved %.3f mm, peer force at most %.2f N, "
                "%llu samples of the second client ignored, lines: leader site %d, follower %d\n",
                i + 1, i % 2 == 0 ? "1000" : "1e30", travel * 1e3, peak_force,
                static_cast<unsigned long long>(link->samples_ignored() - ignored_before), held, stalls);
    EXPECT_LT(travel, 0.001);
    EXPECT_LT(peak_force, 5.0) << "the second client's wrench reached the follower";
    EXPECT_GT(link->samples_ignored(), ignored_before);
    EXPECT_FALSE(client->is_engaged()) << "the pair is still engaged after the hold-up";
    EXPECT_EQ(held, 1) << PeerOutput(peer);
    EXPECT_LE(stalls, 1);
    EXPECT_EQ(korvel_test::LinesContaining(log, "followed now"), 0);
    EXPECT_EQ(korvel_test::LinesContaining(log, "is clamped"), 0);

    // The leader's operator engages again: the follower follows the leader.
    ASSERT_EQ(peer.Cmd("engage 1").rfind("ok", 0), 0u);
    ASSERT_TRUE(StepWhile(*client, 10000ms, [&] { return client->is_engaged(); }))
        << (korvel_test::PrintWarnings(log), PeerOutput(peer));
    peak_force = 0.0;
    StepWhile(*client, 300ms, track);
    EXPECT_LT(peak_force, 5.0);
    EXPECT_LT((fsim.Tcp() - p0).norm(), 0.001);
  }

  // The hand moves the leader: the follower goes along.
  if (!client->is_engaged()) {
    ASSERT_EQ(peer.Cmd("engage 1").rfind("ok", 0), 0u);
  }
  ASSERT_TRUE(StepWhile(*client, 10000ms, [&] { return client->is_engaged(); }));
  const Eigen::Vector3d l0 = lsim.Tcp(), f0 = fsim.Tcp();
  lsim.Cmd("hand_cart ramp " + std::to_string(l0.x()) + " " + std::to_string(l0.y() + 0.05) + " " +
           std::to_string(l0.z()) + " 0.03");
  int polls = 0;
  EXPECT_TRUE(StepWhile(*client, 10000ms, [&] { return ++polls % 100 == 0 && (fsim.Tcp() - f0).norm() > 0.01; }))
      << "the follower does not follow the leader";
  lsim.Cmd("hand_cart off");
  StepFor(*client, 300ms);
  client->Stop();
  peer.Cmd("stop");
  if (HasFailure()) korvel_test::PrintWarnings(log);
  client.reset();
  link.reset();
}
