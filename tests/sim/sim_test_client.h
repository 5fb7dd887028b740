// A bare client of the simulated robot, built from the middleware's raw
// endpoints (not the robot client), for the simulator's own tests.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvel_test_util.h"
#include "middleware2/fastdds_publisher.h"
#include "middleware2/fastdds_rpc_client.h"
#include "middleware2/fastdds_subscriber.h"
#include "middleware2/participant_nodes.h"
#include "msgs/korvel_hyb_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "msgs/korvel_hyb_msgs/msg/EventLogPubSubTypes.h"
#include "msgs/korvel_hyb_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/korvel_hyb_msgs/msg/RPCRequestPubSubTypes.h"
#include "msgs/std_msgs/msg/BoolPubSubTypes.h"
#include "msgs/zum_msgs/msg/MotionCommandsPubSubTypes.h"
#include "msgs/zum_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/zum_msgs/msg/RPCRequestPubSubTypes.h"
#include "msgs/zum_msgs/msg/RealtimeStatesPubSubTypes.h"
#include "sim/robot_core.h"

namespace sim_test {

namespace mw = korvel::middleware2;

// Accepts every reply, so that tests can see replies with a wrong id.
struct AcceptAnyReply {
  template <typename Req, typename Rep>
  bool operator()(const Req&, const Rep&) const {
    // Replies with a foreign id therefore get through the request clients, and telling them apart
    // is left to the caller: Ok() compares the id, Call() and CallData() do not.
    return true;
  }
};

// A serial number of model `model` unique to this test.
inline std::string UniqueSerial(const std::string& model = "Lyra7") {
  // Topic names end in a suffix derived from the serial, so tests with different serials do not
  // hear each other's robots.
  return model + "-" + korvel_test::UniqueToken();
}

// Subscriber callbacks copy each sample into the latest-sample members under mutex_ and count it;
// tests poll these through WaitForSample() or take copies through the getters. Requests wait for
// their reply on the default node, while states, stream, heartbeats and motion commands use the
// realtime node. Call WaitForRobot() before the first exchange, so that nothing is sent before the
// endpoints match.
class TestClient {
 public:
  using ZumRpc = mw::FastDDSRpcClient<zum_msgs::msg::RPCRequestPubSubType, zum_msgs::msg::RPCReplyPubSubType,
                                      AcceptAnyReply>;
  using HybRpc = mw::FastDDSRpcClient<korvel_hyb_msgs::msg::RPCRequestPubSubType,
                                      korvel_hyb_msgs::msg::RPCReplyPubSubType, AcceptAnyReply>;

  // `serial` in any separator form; `lite` leaves out everything but the
  // states reader and the two request clients.
  explicit TestClient(const std::string& serial, bool lite = false)
      : suffix_(korvel::sim::TopicSuffixOf(serial)),
        default_node_("sim_test_default_node", 0, 10, {"127.0.0.1"}),
        rt_node_("sim_test_rt_udp_node", 10, {"127.0.0.1"}) {
    // The callback captures `this` and the subscriber holds the address of the buffer, so both
    // must outlive the subscriber. The stream and log readers below follow the same pattern.
    states_sub_ = std::make_shared<mw::FastDDSSubscriber<zum_msgs::msg::RealtimeStatesPubSubType>>(
        rt_node_.participant, "korvel_zum/rt_states/" + suffix_, [this] { OnStates(); }, &states_buf_, 1);
    states_sub_->InitializeRealtimeSocketProfile();
    zum_rpc_ = std::make_shared<ZumRpc>(default_node_.participant, "korvel_zum/RPC/" + suffix_);
    hyb_rpc_ = std::make_shared<HybRpc>(default_node_.participant, "korvel_hyb/non_stream_rpc/" + suffix_);
    // From here on the four remaining endpoints stay null in a lite client, so Heartbeat(),
    // Command() and JointCommand() must not be called on one.
    if (lite) return;
    stream_sub_ = std::make_shared<mw::FastDDSSubscriber<korvel_hyb_msgs::msg::AllBasicStreamDataPubSubType>>(
        rt_node_.participant, "korvel_hyb/basic_stream_data/" + suffix_, [this] { OnStream(); }, &stream_buf_, 1);
    stream_sub_->InitializeRealtimeSocketProfile();
    log_sub_ = std::make_shared<mw::FastDDSSubscriber<korvel_hyb_msgs::msg::EventLogPubSubType>>(
        default_node_.participant, "korvel_hyb/robot_log/" + suffix_, [this] { OnEvent(); }, &event_buf_, 1);
    log_sub_->InitializeDefaultProfile(10);
    heartbeat_pub_ = std::make_shared<mw::FastDDSPublisher<std_msgs::msg::BoolPubSubType>>(
        rt_node_.participant, "korvel_zum/heartbeat/" + suffix_);
    heartbeat_pub_->InitializeRealtimeSocketProfile(false);
    commands_pub_ = std::make_shared<mw::FastDDSPublisher<zum_msgs::msg::MotionCommandsPubSubType>>(
        rt_node_.participant, "korvel_zum/motion_commands/" + suffix_);
    commands_pub_->InitializeRealtimeSocketProfile(true);
  }

  ~TestClient() {
    // Endpoints go in reverse order of creation, while the mutex, the buffers and both nodes still
    // exist. Resetting the pointers a lite client never filled does nothing.
    commands_pub_.reset();
    heartbeat_pub_.reset();
    log_sub_.reset();
    stream_sub_.reset();
    hyb_rpc_.reset();
    zum_rpc_.reset();
    states_sub_.reset();
  }

  // Waits until this client's endpoints see the robot's.
  bool WaitForRobot(double timeout_sec = 10.0) {
    // Each wait has its own time-out, so the total can approach three times `timeout_sec` for a
    // lite client and seven times for a full one (70 s at the default). The first failure ends the
    // chain.
    bool ok = states_sub_->WaitForMatch(timeout_sec) && zum_rpc_->WaitForMatch(timeout_sec) &&
              hyb_rpc_->WaitForMatch(timeout_sec);
    // The stream reader stands for all four optional endpoints, since the constructor creates them
    // together or not at all.
    if (stream_sub_) {
      ok = ok && stream_sub_->WaitForMatch(timeout_sec) && log_sub_->WaitForMatch(timeout_sec) &&
           heartbeat_pub_->WaitForMatch(timeout_sec) && commands_pub_->WaitForMatch(timeout_sec);
    }
    return ok;
  }

  // One operation; false when no reply came within `timeout_sec`. The
  // default only guards against a hang (a busy host may take seconds to
  // answer); a test that expects no reply passes a short time-out.
  static constexpr double kReplyTimeoutSec = 10.0;
  // True only means that a reply arrived. A refusal also returns true, with success() false in
  // `reply`, so the caller has to look at the id and the success flag.
  bool Call(uint16_t id, zum_msgs::msg::RPCReply& reply, const std::vector<int32_t>& ints = {},
            const std::vector<float>& floats = {}, const std::vector<std::string>& strings = {},
            const std::string& long_string = "", double timeout_sec = kReplyTimeoutSec) {
    std::unique_ptr<zum_msgs::msg::RPCRequest> request(new zum_msgs::msg::RPCRequest());
    request->procedure_id(id);
    request->int_args(ints);
    request->float_args(floats);
    request->string_args(strings);
    request->long_string_arg() = long_string;
    return zum_rpc_->SendRequestAndGetReply(*request, reply, timeout_sec);
  }
  // Convenience: success of a reply that echoes the id.
  bool Ok(uint16_t id, const std::vector<int32_t>& ints = {}, const std::vector<float>& floats = {}) {
    // False covers three outcomes: no reply in time, a reply with another id, and a refusal. Use
    // Call() where a test has to tell them apart.
    std::unique_ptr<zum_msgs::msg::RPCReply> reply(new zum_msgs::msg::RPCReply());
    return Call(id, *reply, ints, floats) && reply->procedure_id() == id && reply->success();
  }
  // Sends the id alone, without arguments; the caller checks request_id() in the reply.
  bool CallData(uint16_t id, korvel_hyb_msgs::msg::RPCReply& reply, double timeout_sec = kReplyTimeoutSec) {
    korvel_hyb_msgs::msg::RPCRequest request;
    request.request_id(id);
    return hyb_rpc_->SendRequestAndGetReply(request, reply, timeout_sec);
  }

  void Heartbeat() {
    // The value is left at its default, since the robot's count is what the tests look at.
    std_msgs::msg::Bool b;
    heartbeat_pub_->writer->write(&b);
  }
  bool Command(const zum_msgs::msg::MotionCommands& cmd) {
    // The cast lets callers pass a const command to write().
    return commands_pub_->writer->write(const_cast<zum_msgs::msg::MotionCommands*>(&cmd));
  }
  // A joint command with `seq`, positions `q` (and zero velocities and
  // accelerations).
  bool JointCommand(uint64_t seq, const std::vector<double>& q) {
    zum_msgs::msg::MotionCommands cmd;
    cmd.sequence_num(seq);
    auto& j = cmd.joint_commands();
    // The message holds floats, so positions lose double precision here; comparisons with the
    // arm's posture need a tolerance.
    for (double v : q) j.position().push_back(static_cast<float>(v));
    // The other arrays, torque included, get the length of `q`, so that all four describe the same
    // number of joints.
    j.velocity().assign(q.size(), 0.0f);
    j.acceleration().assign(q.size(), 0.0f);
    j.torque().assign(q.size(), 0.0f);
    return Command(cmd);
  }

  // Returns a copy, because the callback may overwrite the member as soon as the lock is released.
  // Before the first sample it is a default-constructed message.
  zum_msgs::msg::RealtimeStates states() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  korvel_hyb_msgs::msg::AllBasicStreamData stream() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_;
  }
  // Holds everything received since construction, so a test can search for an event that came
  // before it started looking.
  std::vector<korvel_hyb_msgs::msg::EventLog> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  uint64_t states_count() const { return states_count_.load(); }
  uint64_t stream_count() const { return stream_count_.load(); }
  // Counts flagged samples that were received, which can be fewer than the robot flagged.
  uint64_t timeliness_flags() const { return timeliness_flags_.load(); }

  // Waits until the latest samples satisfy `pred(states, stream)`.
  template <typename Pred>
  bool WaitForSample(Pred pred, std::chrono::milliseconds timeout) {
    // Polls every millisecond and sees only the latest pair, so a condition that holds for a
    // single sample can be missed.
    return korvel_test::WaitFor(
        [&] {
          // `pred` runs with mutex_ held: calling states(), stream() or events() from it would
          // deadlock, as the mutex is not recursive.
          std::lock_guard<std::mutex> lock(mutex_);
          return pred(states_, stream_);
        },
        timeout, std::chrono::milliseconds(1));
  }

 private:
  void OnStates() {
    std::lock_guard<std::mutex> lock(mutex_);
    states_ = states_buf_;
    if (states_.system_status().timeliness_failed()) ++timeliness_flags_;
    // Counted after the copy and under the same lock, so a test that sees the new count and then
    // calls states() gets this sample or a later one.
    ++states_count_;
  }
  void OnStream() {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_ = stream_buf_;
    ++stream_count_;
  }
  void OnEvent() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Events are appended where samples are overwritten, because each one matters and several may
    // arrive between two polls.
    events_.push_back(event_buf_);
  }

  std::string suffix_;
  // Both nodes are declared ahead of the endpoints built on their participants, and so are
  // destroyed after them.
  mw::DefaultNode default_node_;
  mw::RealtimeUdpNode rt_node_;
  // Guards states_, stream_ and events_. The counters are atomic and can be read without it.
  std::mutex mutex_;
  zum_msgs::msg::RealtimeStates states_buf_, states_;
  korvel_hyb_msgs::msg::AllBasicStreamData stream_buf_, stream_;
  korvel_hyb_msgs::msg::EventLog event_buf_;
  std::vector<korvel_hyb_msgs::msg::EventLog> events_;
  std::atomic<uint64_t> states_count_{0}, stream_count_{0}, timeliness_flags_{0};
  std::shared_ptr<mw::FastDDSSubscriber<zum_msgs::msg::RealtimeStatesPubSubType>> states_sub_;
  std::shared_ptr<mw::FastDDSSubscriber<korvel_hyb_msgs::msg::AllBasicStreamDataPubSubType>> stream_sub_;
  std::shared_ptr<mw::FastDDSSubscriber<korvel_hyb_msgs::msg::EventLogPubSubType>> log_sub_;
  std::shared_ptr<mw::FastDDSPublisher<std_msgs::msg::BoolPubSubType>> heartbeat_pub_;
  std::shared_ptr<mw::FastDDSPublisher<zum_msgs::msg::MotionCommandsPubSubType>> commands_pub_;
  std::shared_ptr<ZumRpc> zum_rpc_;
  std::shared_ptr<HybRpc> hyb_rpc_;
};

}  // namespace sim_test
