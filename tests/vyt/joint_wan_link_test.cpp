// The joint WAN link: names, settings refused before any participant exists,
// the hand-shake mark in the outgoing message, and two processes over
// loopback TCP (connection rule, hand-shake both ways, servers that never
// meet), and the one peer a link follows. The other side runs in
// korvel_joint_wan_side.
#include <gtest/gtest.h>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "harness/child_process.h"
#include "tests/common/korvel_test_util.h"
#include "tests/robot/robot_test_util.h"
#include "vyt/joint_wan_link.h"

using korvel::vyt::NetworkCfg;
using korvel::vyt::detail::JointWanLink;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

NetworkCfg Cfg(bool server, unsigned port) {
  NetworkCfg cfg;
  cfg.is_tcp_server = server;
  cfg.public_ipv4_address = "127.0.0.1";
  cfg.listening_port = port;
  cfg.lan_interface_whitelist = {"127.0.0.1"};
  cfg.wan_interface_whitelist = {"127.0.0.1"};
  return cfg;
}

std::vector<std::string> SideArgs(const std::string& serial, bool server, unsigned port) {
  return {KORVEL_JWAN_SIDE, "link", serial, server ? "server" : "client", std::to_string(port)};
}

}  // namespace

TEST(JointWanLink, NamesFollowRoleAndSerial) {
  struct Row {
    bool server;
    const char* tx;
    const char* rx;
  };
  for (const Row& row : {Row{true, "server_tx", "client_tx"}, Row{false, "client_tx", "server_tx"}}) {
    SCOPED_TRACE(row.tx);
    JointWanLink link("ABC-1234", Cfg(row.server, row.server ? 17701 : 17702));
    EXPECT_EQ(link.participant_name(), "JointTeleopWAN/ABC_1234");
    EXPECT_EQ(link.tx_topic(), std::string("korvel_vyt/joint_teleop_wan/") + row.tx);
    EXPECT_EQ(link.rx_topic(), std::string("korvel_vyt/joint_teleop_wan/") + row.rx);
    // The participant and its endpoints live in the link's process, which
    // was told the names; this process has none.
    EXPECT_EQ(eprosima::fastdds::dds::DomainParticipantFactory::get_instance()->lookup_participant(0), nullptr);
    const auto args = korvel_test::ProcessArgs(link.link_process().pid());
    const auto after = [&](const std::string& flag) {
      for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == flag) return args[i + 1];
      }
      return std::string("(none)");
    };
    EXPECT_EQ(after("--name"), "JointTeleopWAN/ABC_1234");
    EXPECT_EQ(after("--tx"), std::string("korvel_vyt/joint_teleop_wan/") + row.tx);
    EXPECT_EQ(after("--rx"), std::string("korvel_vyt/joint_teleop_wan/") + row.rx);
    EXPECT_EQ(after("--domain"), "0");
    EXPECT_NE(std::find(args.begin(), args.end(), row.server ? "--server" : "--client"), args.end());
    EXPECT_FALSE(link.connected());
    EXPECT_FALSE(link.publishing());
  }
}

// The node would use only the low 16 bits of the port and take any address
// text: the settings are refused before a participant exists.
TEST(JointWanLink, BadSettingsCreateNoParticipant) {
  struct Row {
    const char* what;
    std::string address;
    unsigned port;
    const char* text;
  };
  const std::vector<Row> rows = {
      {"port 0", "127.0.0.1", 0, "[korvel::vyt::NetworkConfig] Invalid listening_port."},
      {"port 65536+17703", "127.0.0.1", 65536 + 17703, "[korvel::vyt::NetworkConfig] Invalid listening_port."},
      {"short address", "127.0.1", 17703, "[korvel::vyt::NetworkConfig] Invalid public IPv4 address."},
      {"empty address", "", 17703, "[korvel::vyt::NetworkConfig] Invalid public IPv4 address."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    NetworkCfg cfg = Cfg(true, row.port);
    cfg.public_ipv4_address = row.address;
    try {
      JointWanLink link("JWAN-BAD", cfg);
      FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), row.text);
    }
    EXPECT_EQ(eprosima::fastdds::dds::DomainParticipantFactory::get_instance()->lookup_participant(0), nullptr);
    EXPECT_EQ(korvel_test::ChildProcessCount("korvel_wan_link"), 0u);
  }
}

// An order stays marked in the outgoing message over any number of cycles
// until the publishing thread has written it kMarkRepeats times; a newer
// order starts the repeats again with the newest value.
TEST(JointWanLink, HandShakeMarkStaysUntilWritten) {
  JointWanLink link("JWAN-MARK", Cfg(true, 17704));
  const std::vector<double> q = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7};
  const std::vector<double> dq = {-1, -2, -3, -4, -5, -6, -7};

  EXPECT_FALSE(link.PublishOnce()) << "nothing to send before the first fill";
  link.FillOutgoing(q.data(), dq.data(), 7);
  EXPECT_FALSE(link.OutgoingSnapshot().pending_activation_sync());
  EXPECT_FALSE(link.OutgoingSnapshot().activated());

  link.Activate(true);
  EXPECT_TRUE(link.activated());
  for (int cycle = 0; cycle < 3; ++cycle) {
    link.FillOutgoing(q.data(), dq.data(), 7);
    const auto out = link.OutgoingSnapshot();
    EXPECT_TRUE(out.pending_activation_sync()) << "cycle " << cycle;
    EXPECT_TRUE(out.activated());
    EXPECT_FALSE(link.pending_activation_sync());
  }
  // Repeated in kMarkRepeats written messages, over any number of cycles.
  for (int pass = 1; pass < korvel::vyt::detail::kMarkRepeats; ++pass) {
    EXPECT_TRUE(link.PublishOnce());
    link.FillOutgoing(q.data(), dq.data(), 7);
    EXPECT_TRUE(link.OutgoingSnapshot().pending_activation_sync()) << "pass " << pass;
  }
  EXPECT_TRUE(link.PublishOnce());
  EXPECT_FALSE(link.OutgoingSnapshot().pending_activation_sync());
  link.FillOutgoing(q.data(), dq.data(), 7);
  EXPECT_FALSE(link.OutgoingSnapshot().pending_activation_sync());
  EXPECT_TRUE(link.OutgoingSnapshot().activated());

  // Two orders before one write: the newest value goes out, marked.
  link.Activate(false);
  link.FillOutgoing(q.data(), dq.data(), 7);
  link.Activate(true);
  link.FillOutgoing(q.data(), dq.data(), 7);
  auto out = link.OutgoingSnapshot();
  EXPECT_TRUE(out.pending_activation_sync());
  EXPECT_TRUE(out.activated());
  for (size_t j = 0; j < 7; ++j) {
    EXPECT_FLOAT_EQ(out.positions()[j], static_cast<float>(q[j]));
    EXPECT_FLOAT_EQ(out.velocities()[j], static_cast<float>(dq[j]));
  }

  // Fewer joints: the entries beyond stay as they were.
  const std::vector<double> q6(6, 9.0), dq6(6, 8.0);
  link.FillOutgoing(q6.data(), dq6.data(), 6);
  out = link.OutgoingSnapshot();
  EXPECT_FLOAT_EQ(out.positions()[5], 9.0f);
  EXPECT_FLOAT_EQ(out.positions()[6], 0.7f);

  // A side at rest (halted, stopped) keeps its last order marked for as long
  // as it rests; once its step fills the message again, the mark runs out
  // after kMarkRepeats writes as before. Rest without an order marks nothing.
  constexpr int kRepeats = korvel::vyt::detail::kMarkRepeats;
  link.Activate(false);
  link.RestOutgoing();
  for (int pass = 0; pass < 3 * kRepeats; ++pass) EXPECT_TRUE(link.PublishOnce());
  out = link.OutgoingSnapshot();
  EXPECT_TRUE(out.pending_activation_sync()) << "the order left a side at rest";
  EXPECT_FALSE(out.activated());
  for (size_t j = 0; j < 7; ++j) EXPECT_EQ(out.velocities()[j], 0.0f);
  link.FillOutgoing(q.data(), dq.data(), 7);
  for (int pass = 1; pass < kRepeats; ++pass) EXPECT_TRUE(link.PublishOnce());
  EXPECT_TRUE(link.OutgoingSnapshot().pending_activation_sync());
  EXPECT_TRUE(link.PublishOnce());
  EXPECT_FALSE(link.OutgoingSnapshot().pending_activation_sync());
  link.RestOutgoing();
  EXPECT_TRUE(link.PublishOnce());
  EXPECT_FALSE(link.OutgoingSnapshot().pending_activation_sync());

  // The thread starts once; a second start leaves the running thread alone.
  link.StartPublishing();
  EXPECT_TRUE(link.publishing());
  link.StartPublishing();
  EXPECT_TRUE(link.publishing());
}

// Two processes: this process is a server and counts the messages of the
// client side; the client side then gets this side's hand-shake, and answers
// with its own. Two further servers, each alone on its port, never meet.
TEST(JointWanLink, TwoProcessesConnectAndShakeHands) {
  korvel_test::ChildProcess lonely_a;
  korvel_test::ChildProcess lonely_b;
  ASSERT_TRUE(lonely_a.Start(SideArgs("JWAN-LONE-A", true, 17711)));
  ASSERT_TRUE(lonely_b.Start(SideArgs("JWAN-LONE-B", true, 17712)));
  ASSERT_NE(lonely_a.ReadUntil("ready", seconds(20)), "");
  ASSERT_NE(lonely_b.ReadUntil("ready", seconds(20)), "");
  EXPECT_EQ(lonely_a.Command("publish"), "ok");
  EXPECT_EQ(lonely_b.Command("publish"), "ok");

  korvel_test::LogCapture log;
  JointWanLink here("JWAN-HERE", Cfg(true, 17710));
  korvel_test::ChildProcess peer;
  ASSERT_TRUE(peer.Start(SideArgs("JWAN-PEER", false, 17710)));
  ASSERT_NE(peer.ReadUntil("ready", seconds(20)), "");

  // Nothing goes out before the first fill.
  EXPECT_EQ(peer.Command("send"), "error write refused");
  ASSERT_EQ(peer.Command("fill 0"), "ok");
  // Until the link has matched, messages are lost: send until one arrives.
  ASSERT_TRUE(korvel_test::WaitFor(
      [&] {
        peer.Command("send");
        return korvel_test::WaitFor([&] { return here.messages_received() > 0; }, milliseconds(50),
                                     milliseconds(2));
      },
      seconds(30), milliseconds(20)))
      << "no message over the TCP link; here: writer matched " << here.writer_matched() << ", reader matched "
      << here.link_process().reader_matched() << ", ignored " << here.messages_ignored()
      << "; peer: " << peer.Command("status");

  // Then one message at a time, each written only after the previous one
  // has arrived.
  const auto send_one = [&] {
    const uint64_t before = here.messages_received();
    EXPECT_EQ(peer.Command("send"), "ok");
    return korvel_test::WaitFor([&] { return here.messages_received() > before; }, seconds(10), milliseconds(1));
  };
  while (here.messages_received() < 50) ASSERT_TRUE(send_one());
  if (here.messages_received() == 50) {
    EXPECT_FALSE(here.connected());
    EXPECT_EQ(log.Count("[korvel::vyt::JointTeleopWAN] Connected to the remote robot"), 0);
    ASSERT_TRUE(send_one());
    EXPECT_TRUE(here.connected());
    EXPECT_EQ(JointWanLink::process_message_count(), 51u);
  } else {
    // A late duplicate carried the count over 50 at once.
    EXPECT_TRUE(here.connected());
  }
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(send_one());
  EXPECT_EQ(log.Count("[korvel::vyt::JointTeleopWAN] Connected to the remote robot", spdlog::level::info), 1);
  EXPECT_EQ(JointWanLink::process_message_count(), 51u) << "a connected link counts no more";

  // This side orders activation; the peer adopts it from the one marked
  // message and does not answer.
  const std::vector<double> q(7, 0.25), dq(7, -0.25);
  here.StartPublishing();
  here.Activate(true);
  here.FillOutgoing(q.data(), dq.data(), 7);
  ASSERT_TRUE(korvel_test::WaitFor(
      [&] { return korvel_test::ParseKeyValues(peer.Command("status"))["activated"] == "1"; }, seconds(10), milliseconds(20)));
  auto status = korvel_test::ParseKeyValues(peer.Command("status"));
  EXPECT_GE(std::stoi(status["marked"]), 1);
  EXPECT_LE(std::stoi(status["marked"]), korvel::vyt::detail::kMarkRepeats);
  EXPECT_EQ(status["peer0"], "0.25");
  EXPECT_EQ(status["connected"], "0") << "the peer process has not counted 51 of ours yet";
  ASSERT_TRUE(korvel_test::WaitFor(
      [&] { return korvel_test::ParseKeyValues(peer.Command("status"))["connected"] == "1"; }, seconds(10), milliseconds(20)));
  // The peer's link thread logs the line around the time it raises the
  // flag; a later reply flushes it out of the peer's output buffer.
  EXPECT_TRUE(korvel_test::WaitFor(
      [&] {
        peer.Command("status");
        return peer.CountLines("[korvel::vyt::JointTeleopWAN] Connected to the remote robot") >= 1;
      },
      seconds(10), milliseconds(20)));
  EXPECT_EQ(peer.CountLines("[korvel::vyt::JointTeleopWAN] Connected to the remote robot"), 1);

  // The peer's own messages carry no mark while it only adopted.
  ASSERT_EQ(peer.Command("publish"), "ok");
  ASSERT_EQ(peer.Command("fill 0.5"), "ok");
  ASSERT_TRUE(korvel_test::WaitFor([&] { return here.PeerSnapshot().positions()[0] == 0.5f; }, seconds(10), milliseconds(20)));
  EXPECT_TRUE(here.PeerSnapshot().activated());
  EXPECT_FALSE(here.PeerSnapshot().pending_activation_sync());
  EXPECT_TRUE(here.activated());

  // The peer's order to deactivate reaches this side.
  ASSERT_EQ(peer.Command("activate 0"), "ok");
  ASSERT_EQ(peer.Command("fill 0.5"), "ok");
  ASSERT_TRUE(korvel_test::WaitFor([&] { return !here.activated(); }, seconds(10), milliseconds(20)));
  EXPECT_FLOAT_EQ(here.PeerSnapshot().velocities()[6], -0.5f);

  // The two lonely servers never received anything.
  for (korvel_test::ChildProcess* p : {&lonely_a, &lonely_b}) {
    auto s = korvel_test::ParseKeyValues(p->Command("status"));
    EXPECT_EQ(s["received"], "0");
    EXPECT_EQ(s["connected"], "0");
  }
  EXPECT_EQ(peer.Command("quit"), "ok quit");
  EXPECT_EQ(peer.Stop(seconds(15)), 0);
}

// Two clients on one server's link: the server follows the first and
// ignores the second while the first is there (its messages neither counted
// nor read; told of once). When the first leaves (its process ends: its
// writer is unmatched, long before the silence bound set here) the second
// is followed, in a new episode: this side, activated while the first was
// followed, is deactivated before anything of the second is read, and the
// new peer's activation is refused until this side activates. When the second is
// held up (SIGSTOP) for 400 ms, longer than the stall bound, it is still the
// one followed; only once it has been silent for the replacement bound is a
// third followed.
TEST(JointWanLink, FollowsOnePeerUntilItLeavesOrFallsSilent) {
  korvel_test::LogCapture log;
  JointWanLink here("JWAN-ONE-HERE", Cfg(true, 17713));
  here.SetPeerSilenceBound(60'000'000'000);
  const auto start_client = [](korvel_test::ChildProcess& p, const char* serial, const char* value) {
    ASSERT_TRUE(p.Start(SideArgs(serial, false, 17713)));
    ASSERT_NE(p.ReadUntil("ready", seconds(20)), "");
    ASSERT_EQ(p.Command(std::string("fill ") + value), "ok");
    ASSERT_EQ(p.Command("publish"), "ok");
  };
  const auto peer_value = [&] { return here.PeerSnapshot().positions()[0]; };

  korvel_test::ChildProcess first;
  start_client(first, "JWAN-ONE-A", "0.25");
  ASSERT_TRUE(korvel_test::WaitFor([&] { return peer_value() == 0.25f; }, seconds(30), milliseconds(5)));

  korvel_test::ChildProcess second;
  start_client(second, "JWAN-ONE-B", "0.75");
  ASSERT_TRUE(korvel_test::WaitFor([&] { return here.messages_ignored() > 200; }, seconds(30), milliseconds(5)))
      << "the second client's messages never arrived";
  // The first sends on: only its messages are read, and counted.
  bool other_seen = false;
  const uint64_t received = here.messages_received();
  const auto until = std::chrono::steady_clock::now() + milliseconds(500);
  while (std::chrono::steady_clock::now() < until) {
    other_seen = other_seen || peer_value() != 0.25f;
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_FALSE(other_seen);
  EXPECT_LT(here.messages_received() - received, 700u) << "the ignored messages were counted";
  const std::string ignored_line =
      "[korvel::vyt::JointTeleopWAN] Another participant sends on the link while the peer is connected; its messages "
      "are ignored";
  EXPECT_EQ(log.Count(ignored_line, spdlog::level::warn), 1);

  // This side couples with the first.
  here.ActivateFromCaller(true);
  ASSERT_TRUE(here.activated());

  // The first leaves: the second is followed, and this side is deactivated
  // by then (read in the same poll that first sees the second's values).
  EXPECT_EQ(first.Command("quit"), "ok quit");
  EXPECT_EQ(first.Stop(seconds(15)), 0);
  bool activated_when_followed = true;
  EXPECT_TRUE(korvel_test::WaitFor(
      [&] {
        if (peer_value() != 0.75f) return false;
        activated_when_followed = here.activated();
        return true;
      },
      seconds(20), milliseconds(1)))
      << "the second client was not followed after the first left";
  EXPECT_FALSE(activated_when_followed) << "still activated when the new peer's values were read";
  const std::string replaced_line =
      "[korvel::vyt::JointTeleopWAN] The peer that was followed is gone; another participant on the link is followed "
      "now; the coupling is switched off until Activate on this side";
  EXPECT_EQ(log.Count(replaced_line, spdlog::level::warn), 1);
  EXPECT_TRUE(here.refusing_peer_activation());
  // The new peer orders activation: refused (said once), and told to
  // deactivate. This side's own activation couples again.
  const std::string refused_line =
      "[korvel::vyt::JointTeleopWAN] The remote side's activation is refused: the link follows another participant "
      "than the one this side was activated with; Activate on this side to couple again";
  // Watched at every poll, from the second's first order to this side's
  // own activation.
  bool ever_activated = false;
  const auto watch = [&](milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      ever_activated = ever_activated || here.activated();
      std::this_thread::sleep_for(milliseconds(1));
    }
  };
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(second.Command("activate 1"), "ok");
    ASSERT_EQ(second.Command("fill 0.75"), "ok");
    EXPECT_TRUE(korvel_test::WaitFor(
        [&] {
          ever_activated = ever_activated || here.activated();
          return log.Count(refused_line, spdlog::level::warn) >= 1;
        },
        seconds(10), milliseconds(1)));
    watch(milliseconds(300));
    EXPECT_FALSE(here.activated()) << "round " << round;
  }
  EXPECT_FALSE(ever_activated) << "the new peer's order activated this side";
  EXPECT_EQ(log.Count(refused_line, spdlog::level::warn), 1);
  here.ActivateFromCaller(true);
  EXPECT_FALSE(here.refusing_peer_activation());
  ASSERT_EQ(second.Command("activate 0"), "ok");
  ASSERT_EQ(second.Command("fill 0.75"), "ok");
  EXPECT_TRUE(korvel_test::WaitFor([&] { return !here.activated(); }, seconds(10), milliseconds(5)))
      << "a deactivation is always adopted";
  ASSERT_EQ(second.Command("activate 1"), "ok");
  ASSERT_EQ(second.Command("fill 0.75"), "ok");
  EXPECT_TRUE(korvel_test::WaitFor([&] { return here.activated(); }, seconds(10), milliseconds(5)))
      << "once this side activated, the peer's orders are adopted again";

  // A third joins while the second sends: ignored. The second is held up
  // for 400 ms: still followed. Then it falls silent for good: after the
  // replacement bound the third is followed. (The bound is set once the
  // second is stopped: this loaded host holds a healthy sender's messages up
  // for longer now and then.)
  korvel_test::ChildProcess third;
  start_client(third, "JWAN-ONE-C", "0.5");
  const uint64_t ignored_before = here.messages_ignored();
  ASSERT_TRUE(korvel_test::WaitFor([&] { return here.messages_ignored() > ignored_before + 200; }, seconds(30),
                                   milliseconds(5)));
  EXPECT_EQ(peer_value(), 0.75f);
  EXPECT_EQ(log.Count(ignored_line, spdlog::level::warn), 2) << "once per followed peer";
  here.SetPeerSilenceBound(korvel::vyt::detail::kWanPeerStallBoundNs);
  ASSERT_EQ(::kill(second.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(milliseconds(400));
  ::kill(second.pid(), SIGCONT);
  bool third_seen = false;
  const auto watch_until = std::chrono::steady_clock::now() + milliseconds(500);
  while (std::chrono::steady_clock::now() < watch_until) {
    third_seen = third_seen || peer_value() != 0.75f;
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_FALSE(third_seen) << "the third was followed while the second was held up";
  EXPECT_EQ(log.Count(replaced_line, spdlog::level::warn), 1);
  ASSERT_EQ(::kill(second.pid(), SIGSTOP), 0);
  const auto stopped_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(korvel_test::WaitFor([&] { return peer_value() == 0.5f; }, seconds(20), milliseconds(1)));
  const double took_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopped_at).count();
  std::printf("[ figures ] the third client followed %.0f ms after the second fell silent\n", took_ms);
  EXPECT_EQ(log.Count(replaced_line, spdlog::level::warn), 2);
  ::kill(second.pid(), SIGCONT);
  for (korvel_test::ChildProcess* p : {&second, &third}) {
    EXPECT_EQ(p->Command("quit"), "ok quit");
    EXPECT_EQ(p->Stop(seconds(15)), 0);
  }
}

// An activation order reaches the peer although every message this side
// wrote in the first 200 ms after Activate was lost (a busy host held the
// asynchronous writer back, which then replaces what it has not sent): the
// order stays marked for longer than such a hold-back. The peer is another
// process over loopback TCP; this side writes by hand, one pass per ms.
TEST(JointWanLink, AnOrderOutlastsAWriterHeldBackForTwoHundredMs) {
  JointWanLink here("JWAN-HELD-HERE", Cfg(true, 17720));
  korvel_test::ChildProcess peer;
  ASSERT_TRUE(peer.Start(SideArgs("JWAN-HELD-PEER", false, 17720)));
  ASSERT_NE(peer.ReadUntil("ready", seconds(20)), "");
  const auto peer_status = [&] { return korvel_test::ParseKeyValues(peer.Command("status")); };
  const std::vector<double> q(7, 0.25), dq(7, 0.0);
  auto next = std::chrono::steady_clock::now();
  const auto pass = [&] {
    next += milliseconds(1);
    std::this_thread::sleep_until(next);
    here.FillOutgoing(q.data(), dq.data(), 7);
    here.PublishOnce();
  };
  // Matched: the peer receives this side's messages.
  here.FillOutgoing(q.data(), dq.data(), 7);
  ASSERT_TRUE(korvel_test::WaitFor(
      [&] {
        for (int i = 0; i < 20; ++i) pass();
        return std::stoul(peer_status()["received"]) > 0;
      },
      seconds(30), milliseconds(1)))
      << "no message over the TCP link";
  ASSERT_EQ(peer_status()["activated"], "0");

  here.Activate(true);
  here.DropWritesForTest(200);
  for (int i = 0; i < 200; ++i) pass();
  const uint64_t received_before = std::stoul(peer_status()["received"]);
  EXPECT_EQ(peer_status()["activated"], "0") << "a dropped message arrived";
  bool adopted = false;
  int passes = 0;
  while (!adopted && passes < 1000) {
    for (int i = 0; i < 10; ++i, ++passes) pass();
    adopted = peer_status()["activated"] == "1";
  }
  const auto status = peer_status();
  std::printf("[ figures ] after 200 lost writes the peer %s the order (%d further writes, %s received, %s marked)\n",
              adopted ? "adopted" : "never adopted", passes, status.at("received").c_str(),
              status.at("marked").c_str());
  EXPECT_TRUE(adopted);
  EXPECT_GT(std::stoul(status.at("received")), received_before) << "the link carried nothing after the hold-back";
  EXPECT_EQ(peer.Command("quit"), "ok quit");
  EXPECT_EQ(peer.Stop(seconds(15)), 0);
}


// A connecting link whose first connection is accepted but never answered
// (as when the DDS library drops the server's reply to its bind request)
// stays unmatched for good: the library never asks again. Its process then
// makes its participant again after the remake bound, and the new
// participant's own connection reaches the server. Here a plain socket
// accepts the first connection and holds it; the real server listens on
// the same port after that socket stopped listening.
TEST(JointWanLink, AnUnansweredConnectionIsGivenUpAndTheParticipantMadeAgain) {
  constexpr unsigned kPort = 17740;
  const int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(mute, 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(mute, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kPort);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(mute, 4), 0);

  JointWanLink client("JWAN-MUTE-CLIENT", Cfg(false, kPort));
  auto& process = client.link_process();
  process.SetUnmatchedRemakeBoundForTest(600'000'000'000);  // not yet
  pollfd p{mute, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the client never connected";
  const int held = ::accept4(mute, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(held, 0);
  // Its bind request, which is never answered.
  char request[4] = {};
  p = pollfd{held, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  ASSERT_EQ(::recv(held, request, sizeof(request), 0), 4);
  EXPECT_EQ(std::string(request, 4), "RTCP");
  ::close(mute);

  JointWanLink server("JWAN-MUTE-SERVER", Cfg(true, kPort));
  std::vector<double> q(7, 0.5), dq(7, 0.0);
  const auto coupled = [&] {
    client.FillOutgoing(q.data(), dq.data(), 7);
    (void)client.PublishOnce();
    return server.messages_received() > 0 && process.writer_matched() && process.reader_matched();
  };
  // Held on the unanswered connection, the client never reaches the server.
  EXPECT_FALSE(korvel_test::WaitFor(coupled, seconds(3), milliseconds(20)));
  EXPECT_EQ(process.participants_made(), 1u);

  process.SetUnmatchedRemakeBoundForTest(500'000'000);
  ASSERT_TRUE(korvel_test::WaitFor(coupled, seconds(30), milliseconds(20)))
      << "no message over the TCP link after the client's participant was made "
      << process.participants_made() << " times";
  EXPECT_GE(process.participants_made(), 2u);
  EXPECT_EQ(server.link_process().participants_made(), 1u);
  // The first participant is gone: its connection was closed.
  p = pollfd{held, POLLIN, 0};
  char rest[256];
  ssize_t n = 1;
  while (n > 0 && ::poll(&p, 1, 5000) == 1) n = ::recv(held, rest, sizeof(rest), 0);
  EXPECT_EQ(n, 0) << "the unanswered connection is still open";
  ::close(held);

  // Matched, the client keeps its participant.
  const uint32_t made = process.participants_made();
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(process.participants_made(), made);
  EXPECT_TRUE(coupled());
}
