// Readers under bursts from a foreign participant in another process: a
// reliable, asynchronous writer (korvel_test_foreign_writer) writes 200
// samples back to back, which the library's sending thread packs into few
// datagrams, so many samples reach the reader under one notification. Every
// reader must drain what it holds: its record ends on the newest sample, the
// callback has run for it, and a request/reply client goes on answering.
// The receive thread that delivers another process's samples to a real-time
// reader runs at SCHED_FIFO kRealtimeReceivePriority (where the process may
// raise it), so that ordinary load cannot hold a sample back from the 1 ms
// step; a default reader's stays at ordinary priority.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness/child_process.h"
#include "middleware2/middleware2.h"
#include "middleware2/realtime_thread.h"
#include "msgs/zum_msgs/msg/MotionCommandsPubSubTypes.h"
#include "msgs/zum_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/zum_msgs/msg/RPCRequestPubSubTypes.h"
#include "mw_test_common.h"

namespace mw = korvel::middleware2;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kReadyTimeout{20000};
constexpr milliseconds kBurstTimeout{30000};
const std::string kBurstDone = "ok burst count=200 refused=0 acknowledged=1";

class ForeignWriter {
 public:
  ForeignWriter() {
    started_ = peer_.Start({KORVEL_FOREIGN_WRITER, "--domain", std::to_string(mw_test::Domain())}) &&
               peer_.WaitForLine("ready", kReadyTimeout);
  }
  ~ForeignWriter() { EXPECT_EQ(peer_.Stop(milliseconds(10000)), 0) << "foreign writer exit status"; }

  bool started() const { return started_; }

  // 200 samples of `kind` on "rt/" + topic; true once all are acknowledged.
  bool Burst200(const std::string& kind, const std::string& topic, const std::string& ids) {
    return peer_.SendLine("burst " + kind + " " + topic + " 200 " + ids + " 0") &&
           peer_.WaitForLine(kBurstDone, kBurstTimeout);
  }

 private:
  korvel_test::ChildProcess peer_;
  bool started_ = false;
};

using MotionSub = mw::FastDDSSubscriber<zum_msgs::msg::MotionCommandsPubSubType>;

// Whether this process may run a thread at kRealtimeReceivePriority.
bool MayRaise() {
  rlimit rt{};
  return ::geteuid() == 0 ||
         (::getrlimit(RLIMIT_RTPRIO, &rt) == 0 && rt.rlim_cur >= static_cast<rlim_t>(mw::kRealtimeReceivePriority));
}

}  // namespace

TEST(ReaderBursts, EachNotificationDrainsTheReaderSoTheRecordEndsOnTheNewestSample) {
  const struct {
    const char* what;
    bool realtime;
    unsigned filtering;
  } rows[] = {
      {"default profile, every sample", false, 1},
      {"default profile, every third sample", false, 3},
      {"real-time profile", true, 1},
  };
  ForeignWriter foreign;
  ASSERT_TRUE(foreign.started());
  mw::DefaultNode node("bursts_" + korvel_test::UniqueToken(), 0, mw_test::Domain(), mw_test::Whitelist());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string topic = mw_test::Topic("burst");
    std::mutex mutex;
    std::vector<uint64_t> seen;  // sequence numbers the callback saw, in order
    int policy = -1, priority = -1;  // of the thread of the last callback
    zum_msgs::msg::MotionCommands record;
    auto sub = std::make_shared<MotionSub>(
        node.participant, topic,
        [&] {
          sched_param param{};
          int p = 0;
          pthread_getschedparam(pthread_self(), &p, &param);
          std::lock_guard<std::mutex> lock(mutex);
          seen.push_back(record.sequence_num());
          policy = p;
          priority = param.sched_priority;
        },
        &record, row.filtering);
    if (row.realtime) {
      sub->InitializeRealtimeSocketProfile();
    } else {
      sub->InitializeDefaultProfile(10);
    }
    // Waits until the callback has been quiet for 500 ms (10 s at most).
    const auto settle = [&] {
      size_t before = static_cast<size_t>(-1);
      for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(milliseconds(500));
        std::lock_guard<std::mutex> lock(mutex);
        if (seen.size() == before) return;
        before = seen.size();
      }
    };
    std::vector<size_t> burst_starts;  // index into `seen` where each burst begins
    for (int burst = 0; burst < 2; ++burst) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        burst_starts.push_back(seen.size());
      }
      ASSERT_TRUE(foreign.Burst200("motion", topic, "0")) << "burst " << burst;
      settle();
      if (row.filtering == 1) {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), 199u) << "burst " << burst << ": the reader is left behind";
      }
    }
    // Once its reader is deleted the listener is no longer called: its
    // record and count can be read.
    sub->subscriber->delete_datareader(sub->reader);
    sub->reader = nullptr;
    const uint64_t taken = sub->listener.count;
    sub.reset();
    EXPECT_EQ(record.sequence_num(), 199u) << "the record is not on the newest sample";
    // The filtering factor keeps its meaning: one callback per n valid samples.
    EXPECT_EQ(seen.size(), taken / row.filtering);
    EXPECT_GE(taken, 2u);
    if (!row.realtime) {
      EXPECT_EQ(policy, SCHED_OTHER);
    } else if (MayRaise()) {
      EXPECT_EQ(policy, SCHED_FIFO);
      EXPECT_EQ(priority, mw::kRealtimeReceivePriority);
    }
    for (size_t i = 1; i < seen.size(); ++i) {
      if (i == burst_starts[1]) continue;  // the second burst starts again at 0
      EXPECT_LT(seen[i - 1], seen[i]) << "out of order at " << i;
    }
  }
}

TEST(ReaderBursts, ForeignReplyBurstLeavesTheRequestReplyClientAnswering) {
  const std::string name = mw_test::Topic("rpc_burst");
  korvel_test::ChildProcess server;
  ASSERT_TRUE(server.Start({KORVEL_MW_TEST_PEER, "rpc-server", std::to_string(mw_test::Domain()), name}));
  ASSERT_TRUE(server.WaitForLine("READY", kReadyTimeout));
  ForeignWriter foreign;
  ASSERT_TRUE(foreign.started());
  {
    mw::DefaultNode node("rpc_burst_" + korvel_test::UniqueToken(), 0, mw_test::Domain(), mw_test::Whitelist());
    using Client = mw::FastDDSRpcClient<zum_msgs::msg::RPCRequestPubSubType, zum_msgs::msg::RPCReplyPubSubType>;
    auto client = std::make_shared<Client>(node.participant, name);
    ASSERT_TRUE(client->WaitForMatch(20.0));

    // The client keeps calling while the foreign replies (same procedure ids,
    // no int_container) pour in.
    std::atomic<bool> stop{false};
    std::thread caller([&] {
      zum_msgs::msg::RPCRequest request;
      zum_msgs::msg::RPCReply reply;
      for (uint16_t n = 0; !stop.load(); ++n) {
        request.procedure_id(static_cast<uint16_t>(1 + n % 3));
        client->SendRequestAndGetReply(request, reply, 2.0);
      }
    });
    const bool burst = foreign.Burst200("zum_reply", name + "_reply", "1,2,3");
    stop.store(true);
    caller.join();
    ASSERT_TRUE(burst);

    // From now on every call gets the server's own answer.
    zum_msgs::msg::RPCRequest request;
    zum_msgs::msg::RPCReply reply;
    for (uint16_t n = 0; n < 9; ++n) {
      const uint16_t id = static_cast<uint16_t>(1 + n % 3);
      request.procedure_id(id);
      ASSERT_TRUE(client->SendRequestAndGetReply(request, reply, 2.0)) << "call " << n;
      EXPECT_EQ(reply.procedure_id(), id);
      EXPECT_EQ(reply.int_container(), std::vector<int32_t>{id * 10}) << "call " << n << " got a foreign reply";
    }
    client.reset();
  }
  EXPECT_EQ(server.Stop(milliseconds(10000)), 0);
}
