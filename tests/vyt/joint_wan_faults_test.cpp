// Joint WAN teleoperation under faults, end to end: two sides in two
// processes (korvel_joint_wan_side), each robot in a simulator process of
// its own (so one can be killed or paused while the other runs), the link
// over loopback TCP, through a relay where it must stall.
//   - a robot lost (killed, paused): its side halts and says so once, the
//     other robot does not follow it, nothing jumps when it comes back;
//   - the peer gone (process killed, controller destroyed while running):
//     the robot holds, the coupling is off, the DDS library does not flood;
//   - the link stalled 3 s: the follower holds and does not catch up;
//   - a foreign client sending values no operator could give: refused, the
//     robot does not move.
// Each robot's motion is sampled from its simulator every few ms.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "korvel_test_util.h"
#include "tests/common/sim.h"
#include "sim/tcp_relay.h"

using korvel_test::ParseKeyValues;
using korvel_test::Numbers;
using Process = korvel_test::ChildProcess;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const char kPosture[] = "0.2,0.5,0.1,1.1,0.1,0.8,0.2";
double MaxDiff(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// One simulated robot in a process of its own, at kPosture; commands may
// come from two threads (the sampler and the test).
class Sim : public korvel_test::Sim {
 public:
  explicit Sim(const std::string& serial) : korvel_test::Sim(OneRobot{serial, {"--q-init", kPosture}}) {}
};

// Samples a robot's joint positions and velocities every ~5 ms; Mark()
// starts a window, Travel() and Peak() describe it (rad, rad/s: the largest
// joint's value).
class Motion {
 public:
  explicit Motion(Sim& sim) : sim_(sim), thread_([this] { Run(); }) {}
  ~Motion() {
    stop_.store(true);
    thread_.join();
  }
  void Mark() {
    std::lock_guard<std::mutex> lock(m_);
    marked_ = false;
    travel_ = 0;
    peak_ = 0;
  }
  double Travel() {
    std::lock_guard<std::mutex> lock(m_);
    return travel_;
  }
  double Peak() {
    std::lock_guard<std::mutex> lock(m_);
    return peak_;
  }
  // Waits until at least one sample has been taken after the call.
  void Sync() {
    const long n = samples_.load();
    korvel_test::WaitFor([&] { return samples_.load() > n + 1; }, seconds(5), milliseconds(2));
  }

 private:
  void Run() {
    while (!stop_.load()) {
      const auto st = ParseKeyValues(sim_.Cmd("status"));
      const std::vector<double> q = Numbers(st.count("q") ? st.at("q") : "");
      const std::vector<double> dq = Numbers(st.count("dq") ? st.at("dq") : "");
      if (!q.empty()) {
        std::lock_guard<std::mutex> lock(m_);
        if (!marked_) {
          q0_ = q;
          marked_ = true;
        }
        travel_ = std::max(travel_, MaxDiff(q, q0_));
        for (double v : dq) peak_ = std::max(peak_, std::fabs(v));
      }
      samples_.fetch_add(1);
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  Sim& sim_;
  std::mutex m_;
  bool marked_ = false;
  std::vector<double> q0_;
  double travel_ = 0, peak_ = 0;
  std::atomic<long> samples_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A side in its own process.
class Side {
 public:
  Side(const std::string& serial, bool server, unsigned port, const std::string& address = "127.0.0.1") {
    if (!p_.Start({KORVEL_JWAN_SIDE, "ctrl", serial, server ? "server" : "client", std::to_string(port), address}) ||
        p_.ReadUntil("ready", seconds(60)).empty()) {
      throw std::runtime_error("side not ready");
    }
  }
  std::string Cmd(const std::string& line, seconds timeout = seconds(60)) { return p_.Command(line, timeout); }
  std::map<std::string, std::string> Status() { return ParseKeyValues(Cmd("status")); }
  bool Activated() { return Status()["activated"] == "1"; }
  int Lines(const std::string& text) { return p_.CountLines(text); }
  const std::vector<std::string>& AllLines() {
    p_.Drain();
    return p_.lines();
  }
  // On a failed test: the side's library lines, for the reader.
  void DumpIfFailed(const char* name) {
    if (!::testing::Test::HasFailure()) return;
    for (const auto& l : AllLines()) {
      if (l.rfind("ok", 0) != 0) std::fprintf(stderr, "[%s] %s\n", name, l.c_str());
    }
  }
  Process& process() { return p_; }

 private:
  Process p_;
};

// Server side on robot A, client side on robot B; the client syncs to A,
// both start, the client activates. `robot_bound_ms`, `peer_bound_ms`: the
// sides' stale-sample and peer-stall bounds (test seams): a busy host may
// starve a simulator or a side for a few hundred ms, which must not halt or
// uncouple a test before its fault (the default bounds are tested in lock
// step, korvel_test_joint_wan_controller).
void BringUpPair(Side& server, Side& client, Sim& a, Sim& b, int robot_bound_ms, int peer_bound_ms) {
  for (Side* s : {&server, &client}) {
    ASSERT_EQ(s->Cmd("robotbound " + std::to_string(robot_bound_ms)), "ok");
    ASSERT_EQ(s->Cmd("peerbound " + std::to_string(peer_bound_ms)), "ok");
  }
  ASSERT_EQ(server.Cmd("init"), "ok");
  ASSERT_EQ(server.Cmd("sync none"), "ok");
  ASSERT_EQ(server.Cmd("start"), "ok");
  ASSERT_EQ(client.Cmd("init"), "ok");
  ASSERT_EQ(client.Cmd("sync remote", seconds(120)), "ok");
  ASSERT_EQ(client.Cmd("start"), "ok");
  ASSERT_TRUE(korvel_test::WaitFor([&] { return server.Status()["connected"] == "1"; }, seconds(20), milliseconds(20)));
  ASSERT_TRUE(korvel_test::WaitFor([&] { return a.Commands() > 50 && b.Commands() > 50; }, seconds(20), milliseconds(20)));
  ASSERT_EQ(client.Cmd("activate 1"), "ok");
  ASSERT_TRUE(korvel_test::WaitFor([&] { return server.Activated(); }, seconds(10), milliseconds(20)));
}

// The hand moves A's joint 2 slowly (0.05 rad/s) and B follows.
void HandMovesLeader(Sim& a, Sim& b) {
  const double q2 = a.Q()[2];
  ASSERT_EQ(a.Cmd("hand_joint 2 ramp " + std::to_string(q2 + 0.8) + " 0.05").rfind("ok", 0), 0u);
  ASSERT_TRUE(korvel_test::WaitFor([&] { return b.Q()[2] > q2 + 0.03; }, seconds(15), milliseconds(20)))
      << "B does not follow A";
}

int CountHalts(Side& side, const std::string& serial, long* age_ms) {
  const std::string head = "[korvel::vyt::JointTeleopWAN] Robot [" + serial + "] sent no state for ";
  int n = 0;
  for (const auto& l : side.AllLines()) {
    const auto at = l.find(head);
    if (at == std::string::npos ||
        l.find(" ms, teleoperation halted; please reinitialize and start again.") == std::string::npos) {
      continue;
    }
    if (age_ms) *age_ms = std::stol(l.substr(at + head.size()));
    ++n;
  }
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// A robot lost: {leader A (hand on it), follower B} x {killed, paused}.

struct LossRow {
  const char* name;
  bool leader;  // A (the server's robot, moved by the hand) is lost; else B
  bool killed;  // kill -9; else SIGSTOP for 3 s, then SIGCONT
  unsigned port;
};

void PrintTo(const LossRow& row, std::ostream* os) { *os << row.name; }

class JointWanRobotLoss : public ::testing::TestWithParam<LossRow> {};

TEST_P(JointWanRobotLoss, TheOtherRobotHoldsAndNothingJumps) {
  const LossRow row = GetParam();
  const std::string tok = korvel_test::UniqueToken();
  Sim a("Lyra7-JWANFA" + tok);
  Sim b("Lyra7-JWANFB" + tok);
  Side server(a.serial(), true, row.port);
  Side client(b.serial(), false, row.port);
  // Until the fault, bounds far above what a busy host's pauses reach.
  BringUpPair(server, client, a, b, 10000, 10000);
  HandMovesLeader(a, b);

  Sim& lost = row.leader ? a : b;
  Sim& other = row.leader ? b : a;
  Side& lost_side = row.leader ? server : client;
  Side& other_side = row.leader ? client : server;
  Motion follower(b);
  follower.Sync();

  // The lost robot's side watches with 300 ms (50 ms by default, tested in
  // lock step; a simulator starved by a busy host for longer than 50 ms
  // would halt it early), set just before the fault.
  constexpr int kBoundMs = 300;
  ASSERT_EQ(lost_side.Cmd("robotbound " + std::to_string(kBoundMs)), "ok");
  follower.Mark();
  ASSERT_TRUE(row.killed ? lost.Kill() : lost.Pause());
  ASSERT_EQ(lost_side.Status()["failures"], "0") << "halted before the fault";
  // The lost robot's side halts (logged once, naming the robot and the age)
  // and switches the coupling off on both sides.
  long age_ms = -1;
  ASSERT_TRUE(korvel_test::WaitFor([&] { return CountHalts(lost_side, lost.serial(), &age_ms) > 0; }, seconds(10), milliseconds(20)))
      << "the loss was not logged";
  EXPECT_GE(age_ms, kBoundMs);
  EXPECT_LT(age_ms, kBoundMs + 2000) << "the loss was noticed late";
  EXPECT_TRUE(korvel_test::WaitFor([&] { return !other_side.Activated(); }, seconds(5), milliseconds(20)))
      << "the other side is still coupled";
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(CountHalts(lost_side, lost.serial(), nullptr), 1);
  EXPECT_EQ(other_side.Status()["failures"], "0") << "the other side's own robot is fine";
  if (row.leader) {
    // The follower stops with its leader: a few hundredths of a rad at most
    // (it had been moving at 0.05 rad/s).
    EXPECT_LT(follower.Travel(), 0.03) << "B moved on after losing A";
  }

  if (!row.killed) {
    // Back after 3 s: the other robot does not move, and the lost robot is
    // not commanded until its side is brought up again.
    if (!row.leader) {
      ASSERT_EQ(a.Cmd("hand_joint off").rfind("ok", 0), 0u);
    }
    std::this_thread::sleep_for(milliseconds(1500));
    Motion still(other);
    still.Sync();
    still.Mark();
    ASSERT_TRUE(lost.Continue());
    Motion back(lost);
    // What was sent before the halt and queued while paused is taken first.
    std::this_thread::sleep_for(milliseconds(500));
    const long commands = lost.Commands();
    back.Sync();
    back.Mark();
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(lost.Commands(), commands) << "the halted side commanded its robot";
    EXPECT_LT(still.Travel(), 0.03) << "the other robot moved when the lost one came back";
    if (!row.leader) {
      EXPECT_LT(back.Peak(), 0.3) << "B ran when it came back";
    }
    EXPECT_FALSE(other_side.Activated());
    if (row.leader) {
      ASSERT_EQ(a.Cmd("hand_joint off").rfind("ok", 0), 0u);
    }

    // Brought up again as after any failure, the pair couples and follows.
    ASSERT_EQ(lost_side.Cmd("robotbound 10000"), "ok");
    if (row.leader) {
      ASSERT_EQ(server.Cmd("init"), "ok");
      ASSERT_EQ(server.Cmd("sync none"), "ok");
      ASSERT_EQ(server.Cmd("start"), "ok");
      // A stands where it was left; B is brought to it.
      ASSERT_EQ(client.Cmd("stop"), "ok");
    }
    ASSERT_EQ(client.Cmd("init"), "ok");
    ASSERT_EQ(client.Cmd("sync remote", seconds(120)), "ok");
    ASSERT_EQ(client.Cmd("start"), "ok");
    ASSERT_EQ(client.Cmd("activate 1"), "ok");
    ASSERT_TRUE(korvel_test::WaitFor([&] { return server.Activated(); }, seconds(10), milliseconds(20)));
    const double q2 = a.Q()[2];
    ASSERT_EQ(a.Cmd("hand_joint 2 ramp " + std::to_string(q2 - 0.2) + " 0.05").rfind("ok", 0), 0u);
    EXPECT_TRUE(korvel_test::WaitFor([&] { return b.Q()[2] < q2 - 0.1; }, seconds(15), milliseconds(20)))
        << "the pair does not follow after coming back: B at " << b.Q()[2] << ", A at " << a.Q()[2];
    EXPECT_EQ(server.Status()["fault"], "0");
    EXPECT_EQ(client.Status()["fault"], "0");
  }
  server.DumpIfFailed("server");
  client.DumpIfFailed("client");
  EXPECT_EQ(other_side.Cmd("quit"), "ok quit");
  EXPECT_EQ(lost_side.Cmd("quit"), "ok quit");
}

INSTANTIATE_TEST_SUITE_P(
    Table, JointWanRobotLoss,
    ::testing::Values(LossRow{"LeaderKilled", true, true, 17760}, LossRow{"LeaderPaused", true, false, 17761},
                      LossRow{"FollowerKilled", false, true, 17762}, LossRow{"FollowerPaused", false, false, 17763}),
    [](const ::testing::TestParamInfo<LossRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The peer gone: its process killed, or its controller destroyed while it
// runs. The follower holds, its side logs once and uncouples; a destroyed
// controller stops its robot and its publishing thread; the DDS library's
// own complaints about the lost connection do not flood (through a relay,
// which accepts the client's reconnections and resets them since nobody
// listens behind it, the client's transport logs "[RTCP Error] Failed
// sending Connection Request" about 200 times a second).

struct GoneRow {
  const char* name;
  bool killed;  // kill -9 the server process; else "destroy" in it
  unsigned port;
};

void PrintTo(const GoneRow& row, std::ostream* os) { *os << row.name; }

class JointWanPeerGone : public ::testing::TestWithParam<GoneRow> {};

TEST_P(JointWanPeerGone, TheFollowerHolds) {
  const GoneRow row = GetParam();
  const std::string tok = korvel_test::UniqueToken();
  Sim a("Lyra7-JWANGA" + tok);
  Sim b("Lyra7-JWANGB" + tok);
  korvel::sim::TcpRelay::Options options;
  options.listen_address = "127.0.0.2";
  options.listen_port = static_cast<uint16_t>(row.port);
  options.target_address = "127.0.0.1";
  options.target_port = static_cast<uint16_t>(row.port);
  korvel::sim::TcpRelay relay(options);
  Side server(a.serial(), true, row.port, "127.0.0.2");
  Side client(b.serial(), false, row.port, "127.0.0.2");
  BringUpPair(server, client, a, b, 2000, 1000);
  HandMovesLeader(a, b);
  Motion follower(b);
  follower.Mark();

  const std::string flood = "Failed sending Connection Request";
  const int flood_before = client.Lines(flood);
  if (row.killed) {
    ASSERT_TRUE(server.process().Signal(SIGKILL));
  } else {
    ASSERT_EQ(server.Cmd("destroy"), "ok");
    // The destroyed controller stopped its robot and its loop.
    EXPECT_EQ(a.Status()["mode"], "1") << "A is not IDLE";
    const long commands = a.Commands();
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(a.Commands(), commands) << "A is still commanded";
  }
  EXPECT_TRUE(korvel_test::WaitFor([&] { return !client.Activated(); }, seconds(5), milliseconds(20)));
  const long received = std::stol(client.Status()["received"]);
  std::this_thread::sleep_for(milliseconds(3000));
  EXPECT_EQ(std::stol(client.Status()["received"]), received) << "messages from a gone peer";
  EXPECT_EQ(client.Lines("] No message from the remote robot for "), 1);
  EXPECT_LT(follower.Travel(), 0.03) << "B moved on without its peer";
  EXPECT_EQ(client.Status()["failures"], "0");
  // About 200 a second without the log policy: at most one per 10 s now.
  EXPECT_LE(client.Lines(flood) - flood_before, 2) << "the DDS library floods the output";
  client.DumpIfFailed("client");
  EXPECT_EQ(client.Cmd("quit"), "ok quit");
}

INSTANTIATE_TEST_SUITE_P(Table, JointWanPeerGone,
                         ::testing::Values(GoneRow{"Killed", true, 17764}, GoneRow{"Destroyed", false, 17765}),
                         [](const ::testing::TestParamInfo<GoneRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The link stalls for 3 s (relay: every byte held, then delivered at once):
// the follower holds and does not catch up faster than it moved before; an
// activation against the leader that moved meanwhile is refused.

TEST(JointWanFaults, StallOfThreeSecondsMakesNoCatchUp) {
  const std::string tok = korvel_test::UniqueToken();
  Sim a("Lyra7-JWANSA" + tok);
  Sim b("Lyra7-JWANSB" + tok);
  constexpr unsigned kPort = 17766;
  korvel::sim::TcpRelay::Options options;
  options.listen_address = "127.0.0.2";
  options.listen_port = kPort;
  options.target_address = "127.0.0.1";
  options.target_port = kPort;
  korvel::sim::TcpRelay relay(options);
  relay.SetDelay(korvel::sim::TcpRelay::kBoth, 20.0);
  Side server(a.serial(), true, kPort, "127.0.0.2");
  Side client(b.serial(), false, kPort, "127.0.0.2");
  // Peer bound 1 s: the relay stalls for 3 s; a busy host's pauses of a few
  // hundred ms must not uncouple the pair before.
  BringUpPair(server, client, a, b, 2000, 1000);

  // The hand swings A (up to 0.31 rad/s); B follows: its normal speed.
  Motion follower(b);
  ASSERT_EQ(a.Cmd("hand_joint 2 sine 0.1 0.5").rfind("ok", 0), 0u);
  std::this_thread::sleep_for(milliseconds(500));
  follower.Mark();
  std::this_thread::sleep_for(milliseconds(2500));
  const double normal = follower.Peak();
  EXPECT_GT(normal, 0.1) << "B did not follow";

  // A follower that caught up would travel about 0.9 rad (3 s of the hand's
  // swing); one that holds travels at most the lag it had behind its target
  // when the link stalled, which a slow (sanitizer) build on a busy host
  // makes a few hundredths of a rad longer.
  constexpr double kHeld = 0.1;
  follower.Mark();
  relay.Stall(3.0);
  std::this_thread::sleep_for(milliseconds(3000));
  EXPECT_LT(follower.Travel(), kHeld) << "B moved during the stall";
  EXPECT_FALSE(client.Activated());
  // Resumed: what was queued arrives at once; B does not catch up.
  ASSERT_TRUE(korvel_test::WaitFor([&] { return !relay.stats().stalled; }, seconds(5), milliseconds(20)));
  follower.Mark();
  std::this_thread::sleep_for(milliseconds(2000));
  EXPECT_LT(follower.Peak(), std::max(normal, 0.1)) << "B ran faster than normal on resume";
  EXPECT_LT(follower.Travel(), kHeld) << "B caught up after the stall";
  std::printf("follower: normal peak %.3f rad/s; after the stall peak %.3f rad/s, travel %.4f rad\n", normal,
              follower.Peak(), follower.Travel());
  EXPECT_FALSE(server.Activated());
  EXPECT_FALSE(client.Activated());
  EXPECT_EQ(client.Lines("] No message from the remote robot for "), 1);
  EXPECT_EQ(server.Lines("] No message from the remote robot for "), 1);

  // Activated again while A is elsewhere: refused, B stays.
  ASSERT_EQ(a.Cmd("hand_joint 2 hold " + std::to_string(a.Q()[2] + 0.3) + " 5000").rfind("ok", 0), 0u);
  std::this_thread::sleep_for(milliseconds(2000));
  follower.Mark();
  ASSERT_EQ(client.Cmd("activate 1"), "ok");
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_FALSE(client.Activated());
  EXPECT_LT(follower.Travel(), 0.03);
  // Either side may be the first to check the other's targets (the order
  // depends on which message lands first); each logs its refusal once.
  // A step deactivates before it logs the refusal.
  const std::string refused = "] Target of joint [2] received from the remote robot is ";
  korvel_test::WaitFor([&] { return client.Lines(refused) + server.Lines(refused) > 0; }, seconds(5),
                       milliseconds(20));
  const int refusals = client.Lines(refused) + server.Lines(refused);
  EXPECT_GE(refusals, 1) << "the activation was not refused for the target jump";
  EXPECT_LE(refusals, 2);
  EXPECT_EQ(server.Status()["fault"], "0");
  EXPECT_EQ(client.Status()["fault"], "0");
  server.DumpIfFailed("server");
  client.DumpIfFailed("client");
  EXPECT_EQ(client.Cmd("quit"), "ok quit");
  EXPECT_EQ(server.Cmd("quit"), "ok quit");
}

// ---------------------------------------------------------------------------
// A foreign client on the link (a bare link, not a controller) activates
// the server's robot with values no operator could give: each is refused in
// the first coupled cycle, logged, and the robot stays where it is.

TEST(JointWanFaults, ForeignClientValuesMoveNothing) {
  const std::string tok = korvel_test::UniqueToken();
  Sim a("Lyra7-JWANXA" + tok);
  constexpr unsigned kPort = 17767;
  Side server(a.serial(), true, kPort);
  ASSERT_EQ(server.Cmd("init"), "ok");
  ASSERT_EQ(server.Cmd("sync none"), "ok");
  ASSERT_EQ(server.Cmd("start"), "ok");
  ASSERT_EQ(server.Cmd("robotbound 2000"), "ok");
  ASSERT_EQ(server.Cmd("peerbound 2000"), "ok");
  Process foreign;
  ASSERT_TRUE(foreign.Start({KORVEL_JWAN_SIDE, "link", "Lyra7-JWANXF" + tok, "client", std::to_string(kPort)}));
  ASSERT_NE(foreign.ReadUntil("ready", seconds(60)), "");
  ASSERT_EQ(foreign.Command("fill 0"), "ok");
  ASSERT_EQ(foreign.Command("publish"), "ok");
  ASSERT_TRUE(korvel_test::WaitFor([&] { return server.Status()["connected"] == "1"; }, seconds(30), milliseconds(20)));
  ASSERT_TRUE(korvel_test::WaitFor([&] { return a.Commands() > 50; }, seconds(10), milliseconds(20)));

  std::string here;
  {
    const auto q = a.Q();
    for (size_t j = 0; j < q.size(); ++j) here += (j ? "," : "") + std::to_string(q[j]);
  }
  const double nan = std::nan("");
  const double q0 = a.Q()[0];
  struct Row {
    const char* what;
    std::string fill;
    double p0, v0;  // the first position and velocity the server receives
    const char* text;
  };
  const std::vector<Row> rows = {
      {"all-zero positions", "fillq 0,0,0,0,0,0,0 0", 0.0, 0.0, "] Target of joint ["},
      {"positions 1e3", "fill 1e3", 1e3, -1e3, "] Target of joint ["},
      {"positions 1e6", "fill 1e6", 1e6, -1e6, "] Target of joint ["},
      {"positions NaN", "fill nan", nan, nan, "] Joint [0] received from the remote robot is not a finite number"},
      {"velocities 1e3 at the robot", "fillq " + here + " 1e3", q0, 1e3,
       "] Velocity of joint [0] received from the remote"},
      {"velocities 1e6 at the robot", "fillq " + here + " 1e6", q0, 1e6,
       "] Velocity of joint [0] received from the remote"},
      {"velocities NaN at the robot", "fillq " + here + " nan", q0, nan,
       "] Joint [0] received from the remote robot is not"},
  };
  auto same = [](double got, double want) {
    return (std::isnan(got) && std::isnan(want)) || std::fabs(got - want) <= 1e-3 * std::max(1.0, std::fabs(want));
  };
  auto first = [](const std::string& list) { return std::strtod(list.c_str(), nullptr); };
  Motion robot(a);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(foreign.Command("activate 0"), "ok");
    ASSERT_EQ(foreign.Command(row.fill), "ok");
    // The server has the new values before it is activated.
    ASSERT_TRUE(korvel_test::WaitFor(
        [&] {
          auto peer = ParseKeyValues(server.Cmd("peer"));
          return same(first(peer["positions"]), row.p0) && same(first(peer["velocities"]), row.v0);
        },
        seconds(10), milliseconds(20)));
    ASSERT_FALSE(server.Activated());
    robot.Sync();
    robot.Mark();
    const int before = server.Lines(row.text);
    ASSERT_EQ(server.Cmd("activate 1"), "ok");
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_FALSE(server.Activated());
    EXPECT_LT(robot.Travel(), 0.03) << "the robot moved";
    EXPECT_LT(robot.Peak(), 0.2) << "the robot moved";
    std::printf("%s: travel %.4f rad, peak %.3f rad/s\n", row.what, robot.Travel(), robot.Peak());
    // The step deactivates, then logs: the line may reach the pipe after
    // the status that no longer shows the activation.
    korvel_test::WaitFor([&] { return server.Lines(row.text) > before; }, seconds(5), milliseconds(20));
    EXPECT_EQ(server.Lines(row.text), before + 1);
    // The foreign client's own activation order is refused as well.
    ASSERT_EQ(foreign.Command("activate 1"), "ok");
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_FALSE(server.Activated());
    EXPECT_LT(robot.Travel(), 0.03) << "the robot moved";
  }
  EXPECT_EQ(server.Status()["failures"], "0");
  EXPECT_EQ(server.Status()["fault"], "0");
  server.DumpIfFailed("server");
  EXPECT_EQ(foreign.Command("quit"), "ok quit");
  EXPECT_EQ(server.Cmd("quit"), "ok quit");
}

// ---------------------------------------------------------------------------
// A foreign client on the follower site's port (a bare link) orders the
// activation with joint positions 1000 rad or 1e30 while the real leader
// site is coupled. The leader site's process is held up (SIGSTOP) for
// 400 ms, five times, the follower site with the product's peer bound
// (250 ms) from just before the hold-up until the leader's messages reach
// it again (relaxed outside the hold-ups: this loaded host holds a healthy
// side up now and then, which would be a stall of its own):
// each time the follower's TCP moves less than 1 mm, the foreign client is
// never followed, the pair ends uncoupled (the follower says so once), and
// the leader's activation couples the pair again with the real leader. At
// the end the hand moves the leader and the follower goes along.

TEST(JointWanFaults, AHeldUpLeaderSiteIsNotTakenOverByAForeignClient) {
  const std::string tok = korvel_test::UniqueToken();
  Sim a("Lyra7-JWANTA" + tok), b("Lyra7-JWANTB" + tok);
  constexpr unsigned kPort = 17770;
  constexpr int kHoldUps = 5;
  Side follower(a.serial(), true, kPort), leader(b.serial(), false, kPort);
  BringUpPair(follower, leader, a, b, 2000, 2000);
  if (HasFatalFailure()) return;
  Process foreign;
  ASSERT_TRUE(foreign.Start({KORVEL_JWAN_SIDE, "link", "Lyra7-JWANTX" + tok, "client", std::to_string(kPort)}));
  ASSERT_NE(foreign.ReadUntil("ready", seconds(60)), "");
  ASSERT_EQ(foreign.Command("activate 1"), "ok");
  ASSERT_EQ(foreign.Command("fill 1000"), "ok");
  ASSERT_EQ(foreign.Command("publish"), "ok");
  const std::string ignored_line = "Another participant sends on the link while the peer is connected";
  ASSERT_TRUE(korvel_test::WaitFor([&] { return follower.Lines(ignored_line) > 0; }, seconds(30), milliseconds(20)))
      << "the foreign client's messages never arrived";

  const std::string stall_line = "] No message from the remote robot for ";
  const auto tcp_moved = [&](const std::vector<double>& from) {
    const std::vector<double> p = a.Tcp();
    if (p.size() < 3 || from.size() < 3) return 1e9;
    return std::sqrt((p[0] - from[0]) * (p[0] - from[0]) + (p[1] - from[1]) * (p[1] - from[1]) +
                     (p[2] - from[2]) * (p[2] - from[2]));
  };
  Motion motion(a);
  int uncounted = 0;  // hold-ups the follower's own held-up loop did not count as a stall
  for (int i = 0; i < kHoldUps; ++i) {
    const char* value = i % 2 == 0 ? "1000" : "1e30";
    SCOPED_TRACE(std::string("hold-up ") + std::to_string(i + 1) + ", foreign positions " + value);
    // Coupled with the real leader (a loaded host may have uncoupled the
    // pair meanwhile: the operator activates again).
    if (!follower.Activated()) {
      ASSERT_EQ(leader.Cmd("activate 1"), "ok");
    }
    ASSERT_TRUE(korvel_test::WaitFor([&] { return follower.Activated(); }, seconds(10), milliseconds(20)));
    std::this_thread::sleep_for(milliseconds(200));
    const int stalls_before = follower.Lines(stall_line);
    const std::vector<double> p0 = a.Tcp();
    motion.Sync();
    motion.Mark();
    // The foreign client orders the activation anew with its values.
    ASSERT_EQ(foreign.Command("activate 1"), "ok");
    ASSERT_EQ(foreign.Command(std::string("fill ") + value), "ok");
    ASSERT_EQ(follower.Cmd("peerbound 250"), "ok");
    ASSERT_TRUE(leader.process().Signal(SIGSTOP));
    std::this_thread::sleep_for(milliseconds(400));
    const long held_received = std::stol(follower.Status()["received"]);
    ASSERT_TRUE(leader.process().Signal(SIGCONT));
    // The hold-up is over once the leader's messages (the only ones the
    // follower counts) arrive again: a host that held either side up later
    // on would be another stall.
    EXPECT_TRUE(korvel_test::WaitFor([&] { return std::stol(follower.Status()["received"]) > held_received + 20; },
                                     seconds(30), milliseconds(5)))
        << "the leader's messages did not come back";
    ASSERT_EQ(follower.Cmd("peerbound 2000"), "ok");
    std::this_thread::sleep_for(milliseconds(1000));
    motion.Sync();
    const double moved = tcp_moved(p0);
    const int stalls = follower.Lines(stall_line) - stalls_before;
    std::printf("[ figures ] hold-up %d (foreign positions %s): follower TCP moved %.3f mm, joints at most %.4f rad, "
                "%.3f rad/s; follower lines %d\n",
                i + 1, value, moved * 1e3, motion.Travel(), motion.Peak(), stalls);
    EXPECT_LT(moved, 0.001);
    EXPECT_LT(motion.Travel(), 0.002);
    EXPECT_EQ(follower.Lines("followed now"), 0);
    EXPECT_EQ(follower.Lines("received from the remote robot"), 0) << "a foreign value reached the step";
    EXPECT_LE(stalls, 1) << "the stall is said once";
    if (stalls == 0) {
      // The follower counts only time in which its own loop ran: a host
      // that held it up too during the hold-up leaves less than the bound
      // counted, and the pair rightly stays coupled with its real leader.
      ++uncounted;
      EXPECT_TRUE(follower.Activated()) << "uncoupled without a stall line";
      continue;
    }
    EXPECT_FALSE(follower.Activated()) << "the pair is still coupled after the hold-up";
    EXPECT_TRUE(korvel_test::WaitFor([&] { return !leader.Activated(); }, seconds(5), milliseconds(20)))
        << "the leader site is still coupled after the hold-up";

    // The leader's operator activates again: the pair is coupled with it.
    motion.Mark();
    const std::vector<double> p1 = a.Tcp();
    ASSERT_EQ(leader.Cmd("activate 1"), "ok");
    ASSERT_TRUE(korvel_test::WaitFor([&] { return follower.Activated(); }, seconds(10), milliseconds(20)));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_LT(tcp_moved(p1), 0.001);
    EXPECT_LT(motion.Travel(), 0.002);
  }

  EXPECT_LT(uncounted, kHoldUps) << "no hold-up was seen as a stall";
  // The hand moves the leader: the follower goes along.
  if (!follower.Activated()) {
    ASSERT_EQ(leader.Cmd("activate 1"), "ok");
  }
  ASSERT_TRUE(korvel_test::WaitFor([&] { return follower.Activated(); }, seconds(10), milliseconds(20)));
  HandMovesLeader(b, a);
  b.Cmd("hand_joint off");
  EXPECT_EQ(follower.Status()["failures"], "0");
  follower.DumpIfFailed("follower");
  leader.DumpIfFailed("leader");
  EXPECT_EQ(foreign.Command("quit"), "ok quit");
  EXPECT_EQ(leader.Cmd("quit"), "ok quit");
  EXPECT_EQ(follower.Cmd("quit"), "ok quit");
}
