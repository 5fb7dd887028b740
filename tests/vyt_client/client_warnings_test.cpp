// The warnings of the transparent clients, read from a log-capture sink:
// the guard and repulsion lines of the LAN and WAN clients and their
// once-per-1000-cycles rate, and the WAN client's cycle-failure and
// connection lines. The robots are simulated in another process
// (korvel_sim_robot); every cycle is stepped on the test's own thread, so
// that each step's lines and cycle counter are read without a race. The
// lines are counted by cycle, not by time: the cycles are stepped back to
// back, and neither the robots' nor the peer's pace can halt a client here
// (their stale-sample bounds are relaxed, the simulated robots never flag
// late commands), so a busy host changes nothing. The WAN connection test
// comes first: its link must make its first connection in a process that
// holds no earlier link.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/robot/log_capture.h"
#include "tests/common/sim.h"
#include "tests/robot/robot_test_util.h"
#include "vyt_client/data_stream_over_wan.h"
#include "vyt_client/transparent_lan_client.h"
#include "vyt_client/transparent_wan_client.h"
#include "tests/common/bounds.h"

using korvel::vyt_client::DataStreamOverWAN;
using korvel::vyt_client::TransparentLANClient;
using korvel::vyt_client::TransparentWANClient;
using korvel_test::Loopback;
using korvel_test::WaitFor;
using namespace std::chrono_literals;

namespace {

const std::string kLan = "[korvel::vyt::TransparentCartesianTeleopLAN]";
const std::string kWan = "[korvel::vyt::TransparentCartesianTeleopWAN]";
// The stale-sample bound of what these tests do not take away (a loaded host
// holds a healthy robot's or peer's samples up now and then).
constexpr int64_t kRelaxedNs = 10'000'000'000;

using Sim = korvel_test::Sim;

// Warning lines captured since the last call (then forgotten), those with
// one of `parts` in them only.
std::vector<std::string> TakeWarnings(korvel_test::LogCapture& log, const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  for (const auto& l : log.Lines()) {
    if (l.first != spdlog::level::warn) continue;
    for (const auto& p : parts) {
      if (l.second.find(p) != std::string::npos) {
        out.push_back(l.second);
        break;
      }
    }
  }
  log.Clear();
  return out;
}

std::string Joined(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string s;
  for (const auto& l : lines) s += "\n  " + l;
  return s;
}

korvel::vyt::NetworkCfg LinkCfg(bool server, uint32_t port) {
  korvel::vyt::NetworkCfg c;
  c.is_tcp_server = server;
  c.public_ipv4_address = "127.0.0.1";
  c.listening_port = port;
  c.lan_interface_whitelist = {"127.0.0.1"};
  c.wan_interface_whitelist = {"127.0.0.1"};
  return c;
}

// Arm postures of the simulated robots (7 joints; a limit list replaces the
// robot's own).
struct Posture {
  std::string q_init;
  std::string q_min;  // empty: the arm's own limits
  std::string q_max;
};
// Elbow almost straight (arm joint 4 at 0.3 rad) with that joint's upper
// limit lowered to 0.4 rad: the elbow repulsion pushes towards the shoulder,
// which the joint-4 guard holds, so the arm stays where it is.
const Posture kElbowAndA4Upper{"0,0.35,0,0.3,0,0.9,0", "",
                               "2.7925,2.3562,2.9671,0.4,2.9671,2.0944,2.9671"};
// The '-|' posture (arm joint 2 at 0.1 rad, joint 3 at 1.4 rad) with arm
// joint 1 0.1 rad above its lower limit: nothing pushes, nothing moves.
const Posture kPostureAndA1Lower{"-2.6925,0.1,1.4,1.3,0,0.9,0", "", ""};

std::vector<std::string> SimArgs(const std::string& serial, const Posture& p) {
  std::vector<std::string> a{"--robot", serial, "--late-commands", "off", "--q-init", p.q_init};
  if (!p.q_min.empty()) a.insert(a.end(), {"--q-min", p.q_min});
  if (!p.q_max.empty()) a.insert(a.end(), {"--q-max", p.q_max});
  return a;
}

// The frozen wall clock of the WAN client under test, and the stamp of the
// samples its peer sends: the delay the client measures is exactly their
// difference.
constexpr int64_t kNowMs = 1700000000000;
std::atomic<int64_t> g_peer_stamp_ms{0};
int64_t FrozenClock() { return kNowMs; }

// The peer's side of the link: a new sample every 1 ms, stamped
// g_peer_stamp_ms, pushing with (1, 2, 3) N.
class Peer {
 public:
  explicit Peer(DataStreamOverWAN& link) : link_(link), thread_([this] { Run(); }) {}
  ~Peer() {
    stop_.store(true);
    thread_.join();
  }

 private:
  void Run() {
    teleop_msgs::msg::CartTeleopData d;
    d.effort_wrench() = {{1.0f, 2.0f, 3.0f, 0.0f, 0.0f, 0.0f}};
    while (!stop_.load()) {
      d.milliseconds_since_epoch(g_peer_stamp_ms.load());
      link_.WriteDataToTripleBufAndPub(d);
      std::this_thread::sleep_for(1ms);
    }
  }
  DataStreamOverWAN& link_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// `lines` with the pair index "ID:1" turned into "ID:<idx>".
std::vector<std::string> WithId(std::vector<std::string> lines, uint32_t idx) {
  for (auto& l : lines) {
    const auto at = l.find("ID:1");
    if (at != std::string::npos) l.replace(at, 4, "ID:" + std::to_string(idx));
  }
  return lines;
}

// The WAN client's connection lines (every 1000th cycle, by the average
// one-way delay and the latency limit) and its cycle-failure lines (once per
// failure, then nothing while the law idles). The client's wall clock stands
// still and the peer's samples carry a stamp the test sets, so the average
// is exactly the delay of the row. Before the first peer sample there is no
// delay to measure: a leader and a follower site each say so in their
// 1000th cycle and every 10000 cycles after, and nothing else; the follower
// stays disengaged and the latency check fails.
TEST(ClientWarnings, WanCycleFailureAndConnectionLines) {
  const std::string tok = korvel_test::UniqueToken();
  struct Site {
    const char* what;
    korvel::vyt::Role role;
    uint32_t idx;  // the pair index
    std::string sn;
    uint32_t port;
    std::shared_ptr<DataStreamOverWAN> link;
    std::unique_ptr<TransparentWANClient> client;
  };
  std::vector<Site> sites;
  // Each site its own pair index (the lines carry it); one site's link at a
  // time. The follower site waits for its peer only.
  sites.push_back({"leader", korvel::vyt::WAN_TELEOP_LEADER, 1, "Lyra7-TWANWCL" + tok, 17576, nullptr, nullptr});
  sites.push_back({"follower", korvel::vyt::WAN_TELEOP_FOLLOWER, 2, "Lyra7-TWANWCF" + tok, 17576, nullptr, nullptr});
  korvel_test::LogCapture log;
  Sim sim({"--robot", sites[0].sn, "--late-commands", "off", "--robot", sites[1].sn, "--late-commands", "off"});
  // The rows of the connection part.
  struct Link {
    double limit_ms;
    int64_t delay_ms;
    std::vector<std::string> lines;  // of a printing cycle (of pair 1)
    bool coupled;                    // the peer's wrench is used
    bool latency_ok;                 // CheckTeleopConnectionLatency
    double latency_ms;               // as it reports it
  };
  const std::vector<Link> links = {
      {200.0, 20, {}, true, true, 20.0},
      // At or above 200 ms the delay is reported, whatever the limit.
      {300.0, 250, {"TCP connection delay: 250 ms, ID:1"}, true, true, 250.0},
      // At the limit: still coupled, but the query says no.
      {250.0, 250, {"TCP connection delay: 250 ms, ID:1"}, true, false, 250.0},
      // Above the limit: the peer's wrench is dropped, a follower disengages
      // and the average starts again in every cycle.
      {200.0, 250, {"TCP connection delay: 250 ms, ID:1", "TCP disconnection, ID:1"}, false, false, 0.0},
      {100.0, 150, {"TCP disconnection, ID:1"}, false, false, 0.0},
      // A peer clock ahead of this side's: a negative delay never trips.
      {350.0, -30, {}, true, false, -30.0},
  };
  for (Site& site : sites) {
    const auto cfg = LinkCfg(true, site.port);
    site.link = std::make_shared<DataStreamOverWAN>(site.idx, cfg);
    const std::string other = "Lyra7-TWANWP" + tok;
    const auto pair = site.role == korvel::vyt::WAN_TELEOP_LEADER ? std::make_pair(site.sn, other)
                                                                   : std::make_pair(other, site.sn);
    site.client = std::make_unique<TransparentWANClient>(pair, site.idx, site.link, site.role, cfg);
    site.client->SetWallClockForTest(&FrozenClock);
    site.client->SetOperationalPollPeriodForTest(0.05);
    site.client->SetStepPacingForTest(false);  // stepped back to back below
    site.client->Configure(korvel_test::Bounds(kRelaxedNs, 0, kRelaxedNs));
    site.client->instance()->SetTimelinessFailureLimit(1000000);
    TransparentWANClient& client = *site.client;
    // The leader site's peer is on the link from the start (the link's first
    // connection takes seconds), but sends nothing yet.
    std::unique_ptr<DataStreamOverWAN> peer_link;
    if (site.role == korvel::vyt::WAN_TELEOP_LEADER) {
      peer_link = std::make_unique<DataStreamOverWAN>(site.idx, LinkCfg(false, site.port));
    }

    // --- no peer yet --------------------------------------------------------
    // No wall-clock delay ("TCP connection delay: 1700000000000 ms") and no
    // disconnection: one line in the 1000th cycle and in the 11000th.
    TakeWarnings(log, {""});
    {
      SCOPED_TRACE(std::string("no peer yet, ") + site.what);
      const std::string line = kWan + " No sample from the peer yet, ID:" + std::to_string(site.idx) +
                               "; this site listens on TCP port " + std::to_string(site.port + site.idx) +
                               " (public address 127.0.0.1)";
      int printed = 0;
      while (client.step_count.load() < 11000) {
        client.Step();
        const uint64_t step = client.step_count.load();
        const std::vector<std::string> lines = TakeWarnings(log, {""});
        if (step == 1000 || step == 11000) {
          ++printed;
          EXPECT_EQ(lines, std::vector<std::string>{line}) << "cycle " << step;
        } else {
          EXPECT_TRUE(lines.empty()) << "cycle " << step << ":" << Joined(lines);
        }
        if (step % 1000 == 0) {
          ASSERT_FALSE(client.is_engaged()) << "cycle " << step;
          double latency = -1.0;
          ASSERT_FALSE(client.CheckTeleopConnectionLatency(latency)) << "cycle " << step;
          ASSERT_EQ(latency, 0.0) << "cycle " << step;
        }
      }
      EXPECT_EQ(printed, 2);
      EXPECT_EQ(client.peer_stamp_ms.load(), 0);
      EXPECT_EQ(client.peer_wrench_value(), (std::array<double, 6>{}));
    }

    if (site.role == korvel::vyt::WAN_TELEOP_FOLLOWER) {
      site.client.reset();
      site.link.reset();
      continue;
    }

    // --- connection (the leader site) -------------------------------------
    g_peer_stamp_ms.store(kNowMs - 20);
    Peer peer(*peer_link);

    // Steps until the peer's sample stamped `stamp` has come in (1 ms apart:
    // the link's first connection takes seconds).
    const auto step_until_stamp = [&](int64_t stamp) {
      auto next = std::chrono::steady_clock::now();
      const auto end = next + 60s;
      while (client.peer_stamp_ms.load() != stamp) {
        if (std::chrono::steady_clock::now() > end) return false;
        next += 1ms;
        std::this_thread::sleep_until(next);
        client.Step();
      }
      return true;
    };
    for (const Link& row : links) {
      SCOPED_TRACE(std::string(site.what) + ", limit " + std::to_string(static_cast<int>(row.limit_ms)) +
                   " ms, delay " + std::to_string(row.delay_ms) + " ms");
      client.SetTeleopLatencyLimit(row.limit_ms);
      g_peer_stamp_ms.store(kNowMs - row.delay_ms);
      ASSERT_TRUE(step_until_stamp(kNowMs - row.delay_ms));
      // A full window of this row's delay, up to the cycle before a printing one.
      for (int n = 0; n < 600 || client.step_count.load() % 1000 != 999; ++n) client.Step();
      TakeWarnings(log, {""});
      int printed = 0;
      for (int n = 0; n < 2000; ++n) {
        client.Step();
        const uint64_t step = client.step_count.load();
        const std::vector<std::string> lines = TakeWarnings(log, {""});
        if (step % 1000 == 0) {
          ++printed;
          EXPECT_EQ(lines, WithId(row.lines, site.idx)) << "cycle " << step;
        } else {
          EXPECT_TRUE(lines.empty()) << "cycle " << step << ":" << Joined(lines);
        }
      }
      EXPECT_EQ(printed, 2);
      const auto w = client.peer_wrench_value();
      EXPECT_EQ(w[0] == 1.0 && w[1] == 2.0 && w[2] == 3.0, row.coupled) << w[0] << " " << w[1] << " " << w[2];
      if (!row.coupled) {
        EXPECT_EQ(w, (std::array<double, 6>{}));
      }
      EXPECT_FALSE(client.is_engaged());  // a leader engages only by Engage
      double latency = -1.0;
      EXPECT_EQ(client.CheckTeleopConnectionLatency(latency), row.latency_ok);
      EXPECT_EQ(latency, row.latency_ms);
    }
    // A quiet link for the rest: 20 ms, no connection lines.
    client.SetTeleopLatencyLimit(200.0);
    g_peer_stamp_ms.store(kNowMs - 20);
    ASSERT_TRUE(step_until_stamp(kNowMs - 20));
    for (int n = 0; n < 600; ++n) client.Step();

    // --- cycle failures ---------------------------------------------------
    const std::string& sn = site.sn;
    std::shared_ptr<korvel::zum::Robot> robot = client.instance();
    struct Failure {
      const char* what;
      std::function<void()> cause;
      // The warnings; one that ends in "..." is the start of its line.
      std::vector<std::string> lines;
      std::string halt = {};  // the error line, if any
    };
    const std::vector<Failure> failures = {
        {"the robot leaves its mode", [&] { robot->SwitchMode(korvel::zum::Mode::IDLE); },
         {kWan + " Control mode mismatch. Robot [" + sn +
              "] reports mode IDLE instead of RT_CARTESIAN_MOTION_FORCE: another program may be driving this "
              "robot; make sure that only one program drives it",
          kWan + " Please reinitialize and start again."}},
        {"a fault",
         [&] {
           EXPECT_EQ(sim.Cmd(sn + " fault").rfind("ok", 0), 0u);
           EXPECT_TRUE(WaitFor([&] { return !robot->operational(); }, 10000ms));
         },
         {kWan + " Robots is not operational. Robot [" + sn + "] is not operational",
          kWan + " Please reinitialize and start again."}},
        // The robot's late-command reports reach the robot client's limit: the
        // next stream call fails, and the halt names the robot, with its
        // cause.
        {"late commands",
         [&] {
           robot->SetTimelinessFailureLimit(3);
           EXPECT_EQ(sim.Cmd(sn + " timeliness 10 20").rfind("ok", 0), 0u);
         },
         {kWan + " Robot [" + sn + "] halt cause: late-command reports from the robot: 3 in ..."},
         kWan + " Robot [" + sn + "] Timeliness failure counter has reached limit, teleoperation of pair [" +
             std::to_string(site.idx) + "] halted; please reinitialize and start again."},
    };
    for (const Failure& f : failures) {
      SCOPED_TRACE(f.what);
      client.Init(true);
      client.Start();
      // Running: streamed every cycle, nothing to say.
      auto next = std::chrono::steady_clock::now();
      for (int n = 0; n < 100; ++n) {
        next += 1ms;
        std::this_thread::sleep_until(next);
        client.Step();
      }
      EXPECT_FALSE(client.stopped());
      EXPECT_EQ(Joined(TakeWarnings(log, {kWan, "TCP "})), "");
      f.cause();
      // The failing cycle.
      const auto end = std::chrono::steady_clock::now() + 20s;
      next = std::chrono::steady_clock::now();
      while (!client.stopped() && std::chrono::steady_clock::now() < end) {
        next += 1ms;
        std::this_thread::sleep_until(next);
        client.Step();
      }
      ASSERT_TRUE(client.stopped());
      EXPECT_FALSE(client.initialized.load());
      std::vector<std::string> errors;
      for (const auto& l : log.Lines()) {
        if (l.first == spdlog::level::err && l.second.find(kWan) != std::string::npos) errors.push_back(l.second);
      }
      EXPECT_EQ(errors, f.halt.empty() ? std::vector<std::string>{} : std::vector<std::string>{f.halt});
      const std::vector<std::string> warned = TakeWarnings(log, {kWan, "TCP "});
      bool as_expected = warned.size() == f.lines.size();
      for (std::size_t k = 0; as_expected && k < warned.size(); ++k) {
        const std::string& want = f.lines[k];
        const bool start = want.size() >= 3 && want.compare(want.size() - 3, 3, "...") == 0;
        as_expected = start ? warned[k].rfind(want.substr(0, want.size() - 3), 0) == 0 : warned[k] == want;
      }
      EXPECT_TRUE(as_expected) << "warned:" << Joined(warned) << "\nexpected:" << Joined(f.lines);
      // The law idles from then on: no more lines, through two 1000th cycles.
      for (int n = 0; n < 2000; ++n) client.Step();
      EXPECT_EQ(Joined(TakeWarnings(log, {kWan, "TCP "})), "");
      robot->SetTimelinessFailureLimit(1000000);
    }
    client.Stop();
    site.client.reset();
    site.link.reset();
  }
}

// Each guard and repulsion line of both clients, for each robot of a pair:
// printed in the cycles whose counter is a multiple of 1000 (the LAN
// process-wide cycle count before the cycle's increment, the WAN step count
// after it), once per cycle, and in no other cycle.
TEST(ClientWarnings, GuardAndRepulsionLinesOncePerThousandCycles) {
  enum class Kind { kLanPair, kWanLeader, kWanFollower };
  struct Case {
    const char* what;
    Kind kind;
    Posture leader;
    Posture follower;  // LAN pairs only
    // The lines of a printing cycle; "{L}" and "{F}" stand for the serial
    // numbers (a WAN side's robot is {L}).
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"LAN, leader at the elbow, follower in the posture", Kind::kLanPair, kElbowAndA4Upper, kPostureAndA1Lower,
       {kLan + " Leader robot {L} is near elbow singularity!",
        kLan + " Joint [A4] of leader robot {L} is near joint upper limit!",
        kLan + " Joint [A1] of follower robot {F} is near joint lower limit!",
        kLan + " Follower robot {F} is near '-|' singular pose!"}},
      {"LAN, leader in the posture, follower at the elbow", Kind::kLanPair, kPostureAndA1Lower, kElbowAndA4Upper,
       {kLan + " Joint [A1] of leader robot {L} is near joint lower limit!",
        kLan + " leader robot {L} is near '-|' singular pose!",
        kLan + " Follower robot {F} is near elbow singularity!",
        kLan + " Joint [A4] of follower robot {F} is near joint upper limit!"}},
      {"WAN leader at the elbow", Kind::kWanLeader, kElbowAndA4Upper, {},
       {kWan + " Local robot {L} is near elbow singularity!",
        kWan + " Joint [A4] of local robot {L} is near joint upper limit!"}},
      {"WAN follower in the posture", Kind::kWanFollower, kPostureAndA1Lower, {},
       {kWan + " Joint [A1] of local robot {L} is near joint lower limit!",
        kWan + " Local robot {L} is near '-|' singular pose!"}},
  };

  // One simulated robot per robot of the table, all in one process.
  const std::string tok = korvel_test::UniqueToken();
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> serials;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string n = std::to_string(i);
    if (cases[i].kind == Kind::kLanPair) {
      serials.emplace_back("Lyra7-TLANWL" + n + "x" + tok, "Lyra7-TLANWF" + n + "x" + tok);
      for (const auto& a : SimArgs(serials.back().first, cases[i].leader)) args.push_back(a);
      for (const auto& a : SimArgs(serials.back().second, cases[i].follower)) args.push_back(a);
    } else {
      serials.emplace_back("Lyra7-TWANW" + n + "x" + tok, "");
      for (const auto& a : SimArgs(serials.back().first, cases[i].leader)) args.push_back(a);
    }
  }
  // The capture is the default logger before anything that logs exists, and
  // until it has all gone.
  korvel_test::LogCapture log;
  Sim sim(args);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string& sn_l = serials[i].first;
    const std::string& sn_f = serials[i].second;
    std::vector<std::string> expected;
    for (std::string l : c.lines) {
      for (const auto& [key, sn] : {std::make_pair(std::string("{L}"), sn_l), std::make_pair(std::string("{F}"), sn_f)}) {
        const auto at = l.find(key);
        if (at != std::string::npos) l.replace(at, key.size(), sn);
      }
      expected.push_back(l);
    }

    std::shared_ptr<TransparentLANClient> lan;
    std::shared_ptr<DataStreamOverWAN> link;
    std::unique_ptr<TransparentWANClient> wan;
    if (c.kind == Kind::kLanPair) {
      lan = std::make_shared<TransparentLANClient>(sn_l, sn_f, Loopback());
      lan->SetOperationalPollPeriodForTest(0.05);
      lan->SetStepPacingForTest(false);  // stepped back to back below
      lan->Configure(korvel_test::Bounds(kRelaxedNs, kRelaxedNs));
      // Not a test of the late-command rule (a busy host may trip it).
      lan->leader_robot->SetTimelinessFailureLimit(1000000);
      lan->follower_robot->SetTimelinessFailureLimit(1000000);
      lan->Init(true);
      lan->Start();
      lan->Engage(true);  // the follower's guard and repulsion run while engaged
    } else {
      const auto cfg = LinkCfg(true, 17570 + static_cast<uint32_t>(i));
      link = std::make_shared<DataStreamOverWAN>(0, cfg);
      const auto role = c.kind == Kind::kWanLeader ? korvel::vyt::WAN_TELEOP_LEADER : korvel::vyt::WAN_TELEOP_FOLLOWER;
      const auto pair = c.kind == Kind::kWanLeader ? std::make_pair(sn_l, std::string("Lyra7-TWANWX" + tok))
                                                   : std::make_pair(std::string("Lyra7-TWANWX" + tok), sn_l);
      wan = std::make_unique<TransparentWANClient>(pair, 0, link, role, cfg);
      wan->SetOperationalPollPeriodForTest(0.05);
      wan->SetStepPacingForTest(false);  // stepped back to back below
      wan->Configure(korvel_test::Bounds(kRelaxedNs, 0, kRelaxedNs));
      wan->instance()->SetTimelinessFailureLimit(1000000);
      wan->Init(true);
      wan->Start();
    }
    TakeWarnings(log, {""});

    // Steps, back to back, until two printing cycles have passed: what a
    // cycle prints depends on its counter and on the robots' postures only.
    int printed = 0, quiet = 0;
    for (int n = 0; n < 5000 && printed < 2; ++n) {
      uint64_t counter = 0;
      if (lan) {
        counter = TransparentLANClient::cycle_count.load();
        lan->Step();
      } else {
        wan->Step();
        counter = wan->step_count.load();
      }
      const std::vector<std::string> lines = TakeWarnings(log, {" is near "});
      if (counter % 1000 == 0) {
        ++printed;
        EXPECT_EQ(Joined(lines), Joined(expected)) << "cycle " << counter;
      } else {
        ++quiet;
        EXPECT_TRUE(lines.empty()) << "cycle " << counter << ":" << Joined(lines);
      }
    }
    EXPECT_EQ(printed, 2);
    EXPECT_GT(quiet, 998);
    if (lan) {
      EXPECT_FALSE(lan->stopped());
      lan->Stop();
    } else {
      EXPECT_FALSE(wan->stopped());
      wan->Stop();
    }
  }
}
