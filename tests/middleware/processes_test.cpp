// The middleware between two processes on loopback: UDP streams with both
// profiles, the request/reply pair, and a TCP link in both orientations.
// The second process is korvel_mw_test_peer, started by fork/exec.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "harness/child_process.h"
#include "middleware2/middleware2.h"
#include "msgs/zum_msgs/msg/MotionCommandsPubSubTypes.h"
#include "msgs/zum_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/zum_msgs/msg/RPCRequestPubSubTypes.h"
#include "mw_test_common.h"

namespace mw = korvel::middleware2;
using MotionPub = mw::FastDDSPublisher<zum_msgs::msg::MotionCommandsPubSubType>;
using MotionSub = mw::FastDDSSubscriber<zum_msgs::msg::MotionCommandsPubSubType>;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the middleware against a second process and checks what comes back. Each test starts the
// peer, waits for its "READY" line, builds its own node and endpoints, exchanges samples or
// requests, and lets those endpoints go before it stops the peer and checks its exit code. EchoEnd
// is the local half of the stream tests: the test thread writes numbered samples, the subscriber's
// callback records the returning numbers, and a mutex guards what both threads touch. Both
// processes must be given the same domain, with the two topics crossed over.
constexpr auto kReadyTimeout = milliseconds(20000);

// The number is stored twice, as the sequence number and in all seven positions, so a test can
// check that the body of a returned sample belongs to its number.
zum_msgs::msg::MotionCommands Numbered(uint64_t n) {
  zum_msgs::msg::MotionCommands m;
  m.sequence_num(n);
  m.joint_commands().position().assign(7, static_cast<float>(n));
  m.joint_commands().torque().assign(7, 0.0f);
  return m;
}

// Our end of an echo: writes numbered samples on one topic and collects the
// numbers that come back on the other.
class EchoEnd {
 public:
  EchoEnd(eprosima::fastdds::dds::DomainParticipant* participant, const std::string& out,
          const std::string& in, bool rt) {
    sub_ = std::make_shared<MotionSub>(
        participant, in,
        [this] {
          // The subscriber fills record_ before it calls back and does so without this mutex. The
          // test thread therefore never reads record_, only the copies made here under the lock.
          std::lock_guard<std::mutex> lock(mutex_);
          seen_.push_back(record_.sequence_num());
          last_ = record_;
        },
        &record_, 1);
    pub_ = std::make_shared<MotionPub>(participant, out);
    if (rt) {
      sub_->InitializeRealtimeSocketProfile();
      pub_->InitializeRealtimeSocketProfile(true);
    } else {
      sub_->InitializeDefaultProfile(10);
      pub_->InitializeDefaultProfile(10);
    }
  }
  ~EchoEnd() {
    // Ends the callbacks before the publisher goes. Left to the members' reverse order of
    // declaration, the publisher would be destroyed first.
    sub_.reset();
    pub_.reset();
  }

  bool WaitForMatch(double timeout_sec) {
    // Each direction gets the full timeout, so a call with 20.0 can take up to 40 s. If the
    // publisher finds no match, the subscriber is not waited for.
    return pub_->WaitForMatch(timeout_sec) && sub_->WaitForMatch(timeout_sec);
  }

  bool Write(uint64_t n) {
    auto sample = Numbered(n);
    return pub_->writer->write(&sample);
  }

  // Best effort: repeats sample n until it comes back.
  bool RoundTrip(uint64_t n, milliseconds timeout) {
    return korvel_test::WaitFor(
        [&] {
          // Looks before writing, since the echo of an earlier attempt may have arrived late.
          // Otherwise each pass writes n once and gives the echo 50 ms, so n can come back more
          // than once.
          if (LastSeen() >= n) return true;
          Write(n);
          return korvel_test::WaitFor([&] { return LastSeen() >= n; }, milliseconds(50), milliseconds(1));
        },
        timeout);
  }

  // 0 stands for nothing received yet, so the samples must be numbered from 1.
  uint64_t LastSeen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.empty() ? 0 : seen_.back();
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<uint64_t> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  zum_msgs::msg::MotionCommands Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  std::mutex mutex_;
  std::vector<uint64_t> seen_;
  zum_msgs::msg::MotionCommands record_;
  zum_msgs::msg::MotionCommands last_;
  std::shared_ptr<MotionSub> sub_;
  std::shared_ptr<MotionPub> pub_;
};

void ExpectIncreasing(const std::vector<uint64_t>& seen) {
  // Equal neighbours are allowed because RoundTrip may send a number repeatedly: 3, 3, 4 passes,
  // 4, 3 does not.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]) << "at " << i;
}

}  // namespace

TEST(AcrossProcesses, UdpEchoWithBothProfiles) {
  for (const bool rt : {true, false}) {
    SCOPED_TRACE(rt ? "realtime profile" : "default profile");
    // New topics and a new peer for each profile, so nothing left from the first round can reach
    // the second.
    const std::string ping = mw_test::Topic("ping");
    const std::string pong = mw_test::Topic("pong");
    korvel_test::ChildProcess peer;
    ASSERT_TRUE(peer.Start({KORVEL_MW_TEST_PEER, "echo", "udp", std::to_string(mw_test::Domain()), ping, pong,
                            rt ? "rt" : "default"}));
    ASSERT_TRUE(peer.WaitForLine("READY", kReadyTimeout));
    {
      // The inner scope destroys the endpoints and then the node while the peer is still running.
      mw::RealtimeUdpNode node("echo_" + korvel_test::UniqueToken(), mw_test::Domain(), mw_test::Whitelist());
      EchoEnd end(node.participant, ping, pong, rt);
      ASSERT_TRUE(end.WaitForMatch(20.0));
      if (rt) {
        for (uint64_t n = 1; n <= 20; ++n) ASSERT_TRUE(end.RoundTrip(n, milliseconds(5000))) << n;
        ExpectIncreasing(end.Seen());
      } else {
        // Reliable both ways: every sample comes back, in order. Bursts stay
        // within the history depth of 10 (a keep-last writer drops its oldest
        // unacknowledged sample when its history is full).
        for (uint64_t n = 1; n <= 50; ++n) {
          ASSERT_TRUE(end.Write(n));
          // Waits after samples 5, 10 and so on up to 50, so at most five are under way, half the
          // history depth.
          if (n % 5 == 0) {
            ASSERT_TRUE(korvel_test::WaitFor([&] { return end.Seen().size() >= n; }, milliseconds(20000))) << n;
          }
        }
        std::vector<uint64_t> expected;
        for (uint64_t n = 1; n <= 50; ++n) expected.push_back(n);
        // Comparing the whole list rules out loss, duplicates and reordering at once; the
        // best-effort branch can only ask for an order that never falls.
        EXPECT_EQ(end.Seen(), expected);
      }
      // After the default round the last number is 50, so seven positions of 50.0 are expected.
      EXPECT_EQ(end.Last().joint_commands().position(), std::vector<float>(7, static_cast<float>(end.LastSeen())));
    }
    // The peer returns 0 only after its wait for quit has ended and its endpoints are gone; an
    // exception there would show up as 3.
    EXPECT_EQ(peer.Stop(milliseconds(10000)), 0);
  }
}

TEST(AcrossProcesses, RequestReplyWithAServerInAnotherProcess) {
  const std::string name = mw_test::Topic("rpc");
  korvel_test::ChildProcess peer;
  ASSERT_TRUE(peer.Start({KORVEL_MW_TEST_PEER, "rpc-server", std::to_string(mw_test::Domain()), name}));
  ASSERT_TRUE(peer.WaitForLine("READY", kReadyTimeout));
  {
    mw::DefaultNode node("rpc_client_" + korvel_test::UniqueToken(), 0, mw_test::Domain(), mw_test::Whitelist());
    using Client = mw::FastDDSRpcClient<zum_msgs::msg::RPCRequestPubSubType, zum_msgs::msg::RPCReplyPubSubType>;
    auto client = std::make_shared<Client>(node.participant, name);
    ASSERT_TRUE(client->WaitForMatch(20.0));
    auto request = std::make_unique<zum_msgs::msg::RPCRequest>();
    auto reply = std::make_unique<zum_msgs::msg::RPCReply>();
    for (uint16_t id = 1; id <= 5; ++id) {
      request->procedure_id(id);
      ASSERT_TRUE(client->SendRequestAndGetReply(*request, *reply, 10.0)) << id;
      EXPECT_EQ(reply->procedure_id(), id);
      EXPECT_TRUE(reply->success());
      // The braces make a vector with one element, not one of that size: for id 3 the server's
      // answer is {30}.
      EXPECT_EQ(reply->int_container(), std::vector<int32_t>{id * 10});
    }
    client.reset();
  }
  EXPECT_EQ(peer.Stop(milliseconds(10000)), 0);
}

TEST(AcrossProcesses, TcpLinkInBothOrientations) {
  for (const bool we_serve : {true, false}) {
    SCOPED_TRACE(we_serve ? "this process is the TCP server" : "this process is the TCP client");
    const unsigned port = mw_test::FreeTcpPort();
    ASSERT_NE(port, 0u);
    // As on a wide-area link: the server publishes on server_tx, the client
    // on client_tx.
    const std::string token = korvel_test::UniqueToken();
    const std::string server_tx = "korvel_mw_test/tcp/server_tx/" + token;
    const std::string client_tx = "korvel_mw_test/tcp/client_tx/" + token;
    // What we send on is the peer's input topic and what it sends on is our input, so the pair
    // swaps together with the roles.
    const std::string our_tx = we_serve ? server_tx : client_tx;
    const std::string their_tx = we_serve ? client_tx : server_tx;
    const unsigned domain = 0;

    korvel_test::ChildProcess peer;
    ASSERT_TRUE(peer.Start({KORVEL_MW_TEST_PEER, "echo",
                            std::string(we_serve ? "tcp-client:" : "tcp-server:") + std::to_string(port),
                            std::to_string(domain), our_tx, their_tx, "rt"}));
    ASSERT_TRUE(peer.WaitForLine("READY", kReadyTimeout));
    {
      mw::RealtimeTcpNode node("tcp_" + token, we_serve, "127.0.0.1", port, domain, mw_test::Whitelist());
      EchoEnd end(node.participant, our_tx, their_tx, true);
      // Discovery over TCP takes several seconds here (5 s announcements).
      const auto start = Clock::now();
      ASSERT_TRUE(end.WaitForMatch(60.0));
      std::printf("TCP link matched after %.2f s\n",
                  std::chrono::duration<double>(Clock::now() - start).count());
      for (uint64_t n = 1; n <= 20; ++n) ASSERT_TRUE(end.RoundTrip(n, milliseconds(10000))) << n;
      ExpectIncreasing(end.Seen());
    }
    EXPECT_EQ(peer.Stop(milliseconds(10000)), 0);
  }
}
