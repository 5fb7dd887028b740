// A scripted stand-in for a robot's controller, in the test's own process:
// it publishes real-time states and the data stream and answers both
// request/reply pairs through handlers that a test can replace. It serves
// the cases the simulated robot does not produce on purpose (replies with
// made-up contents, samples of a wrong length).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "middleware2/middleware2.h"
#include "msgs/korvel_hyb_msgs/msg/AllBasicStreamData.h"
#include "msgs/korvel_hyb_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "msgs/korvel_hyb_msgs/msg/RPCReply.h"
#include "msgs/korvel_hyb_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/korvel_hyb_msgs/msg/RPCRequest.h"
#include "msgs/korvel_hyb_msgs/msg/RPCRequestPubSubTypes.h"
#include "msgs/zum_msgs/msg/MotionCommands.h"
#include "msgs/zum_msgs/msg/MotionCommandsPubSubTypes.h"
#include "msgs/zum_msgs/msg/RPCReply.h"
#include "msgs/zum_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/zum_msgs/msg/RPCRequest.h"
#include "msgs/zum_msgs/msg/RPCRequestPubSubTypes.h"
#include "msgs/zum_msgs/msg/RealtimeStates.h"
#include "msgs/zum_msgs/msg/RealtimeStatesPubSubTypes.h"
#include "zum/zum_impl/topic_names.h"

namespace korvel_test {

// Publishes robot states and stream data from its own thread about every 2 ms, while middleware
// callbacks take in motion commands and procedure requests. Both sides meet in one mutex-guarded
// set of members: tests and request handlers edit the stored samples, and the publishing loop
// copies them out and writes the copies. A mode request therefore travels from the handler into
// the stored states and appears in a later sample. Received commands are checked, counted and kept
// for the getters. Construction starts the thread last, and destruction joins it before any
// endpoint goes away.
class FakeRobot {
 public:
  using ZumServer = korvel::middleware2::FastDDSRpcServer<zum_msgs::msg::RPCRequestPubSubType,
                                                          zum_msgs::msg::RPCReplyPubSubType>;
  using HybServer =
      korvel::middleware2::FastDDSRpcServer<korvel_hyb_msgs::msg::RPCRequestPubSubType,
                                            korvel_hyb_msgs::msg::RPCReplyPubSubType>;
  using ZumHandler = std::function<bool(const zum_msgs::msg::RPCRequest&, zum_msgs::msg::RPCReply&)>;

  static constexpr int kDoF = 7;

  // `serial` is the normalised serial number ("Model-123").
  FakeRobot(const std::string& serial, const std::vector<std::string>& whitelist)
      : serial_(serial), node_("korvel_fake_robot", 0, korvel::zum_impl::kRobotDomainId, whitelist) {
    const std::string suffix = korvel::zum_impl::TopicSuffix(serial);
    states_pub_ = std::make_shared<
        korvel::middleware2::FastDDSPublisher<zum_msgs::msg::RealtimeStatesPubSubType>>(
        node_.participant, korvel::zum_impl::kTopicRtStates + suffix);
    states_pub_->InitializeRealtimeSocketProfile(true);
    stream_pub_ = std::make_shared<korvel::middleware2::FastDDSPublisher<
        korvel_hyb_msgs::msg::AllBasicStreamDataPubSubType>>(
        node_.participant, korvel::zum_impl::kTopicBasicStreamData + suffix);
    stream_pub_->InitializeRealtimeSocketProfile(true);
    commands_sub_ = std::make_shared<
        korvel::middleware2::FastDDSSubscriber<zum_msgs::msg::MotionCommandsPubSubType>>(
        node_.participant, korvel::zum_impl::kTopicMotionCommands + suffix,
        [this] {
          std::lock_guard<std::mutex> lock(mutex_);
          // A whole command has one sequence number above the previous one
          // (or 1 after a mode switch) and equal-sized joint vectors.
          const auto& jc = command_buffer_.joint_commands();
          const uint64_t seq = command_buffer_.sequence_num();
          const bool sizes_ok = jc.position().size() == jc.velocity().size() &&
                                (jc.torque().empty() || jc.position().empty() ||
                                 jc.torque().size() == jc.position().size());
          // Only a sequence number that fails to rise is counted, with 1 accepted as a restart:
          // after 5, another 5 is bad, while 6, 7 or 1 passes. Bad commands are still stored and
          // still included in the total, so the next comparison uses this one.
          if ((seq <= last_command_.sequence_num() && seq != 1) || !sizes_ok) ++bad_commands_;
          last_command_ = command_buffer_;
          ++commands_;
        },
        &command_buffer_, 1);
    commands_sub_->InitializeRealtimeSocketProfile();

    // The handler must be in place before the servers exist, since a request may arrive at once
    // and calling an empty std::function throws.
    zum_handler_ = DefaultZumHandler();
    StartProcedureServers();

    // Ready, enabled, IDLE, arm at rest.
    SetStream([](korvel_hyb_msgs::msg::AllBasicStreamData& s) {
      s.system_status().system_state(4);
      s.system_status().safety_state(12);
      s.joint().link_position().assign(kDoF, 0.1f);
      s.joint().motor_position().assign(kDoF, 0.1f);
      s.joint().link_velocity().assign(kDoF, 0.0f);
      s.joint().motor_velocity().assign(kDoF, 0.0f);
      // Index 3 is qw in the x y z qw qx qy qz order; 1 there with zeros after it is the identity
      // rotation.
      s.cartesian().tcp_pose()[3] = 1.0f;
      s.cartesian().flange_pose()[3] = 1.0f;
    });
    SetStates([](zum_msgs::msg::RealtimeStates& s) { s.system_status().ctrl_mode(1); });

    // Started last, because the loop dereferences both publishers and its first sample should
    // already carry the values set above.
    publisher_ = std::thread([this] { Publish(); });
  }

  ~FakeRobot() {
    stop_.store(true);
    // The loop uses the publishers through raw dereferences, so it has to end before they are
    // reset. It sees the stop flag after its current sleep, normally within one 2 ms period.
    publisher_.join();
    // Endpoints whose callbacks use the members below go first.
    hyb_server_.reset();
    zum_server_.reset();
    commands_sub_.reset();
    stream_pub_.reset();
    states_pub_.reset();
  }

  // Removes both request/reply servers (the robot still streams its
  // states), and brings them back: a robot whose procedures are discovered
  // after its state stream.
  void DropProcedureServers() {
    hyb_server_.reset();
    zum_server_.reset();
  }
  void StartProcedureServers() {
    const std::string suffix = korvel::zum_impl::TopicSuffix(serial_);
    // Without a preceding drop, the new server is built before the assignment releases the old
    // one, so both exist for a moment.
    zum_server_ = std::make_shared<ZumServer>(
        node_.participant, korvel::zum_impl::kTopicRPC + suffix,
        [this](const zum_msgs::msg::RPCRequest& req, zum_msgs::msg::RPCReply& rep) {
          ZumHandler h;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            // The handler is copied under the lock but called after it is released: the default
            // one takes the same non-recursive mutex through SetStates and would deadlock
            // otherwise. The request is recorded first, so it is listed even if the handler
            // returns false.
            h = zum_handler_;
            requests_.push_back(req.procedure_id());
          }
          return h(req, rep);
        });
    // This pair has a fixed answer: it echoes the request id, reports success and is neither
    // recorded nor affected by SetZumHandler.
    hyb_server_ = std::make_shared<HybServer>(
        node_.participant, korvel::zum_impl::kTopicNonStreamRPC + suffix,
        [](const korvel_hyb_msgs::msg::RPCRequest& req, korvel_hyb_msgs::msg::RPCReply& rep) {
          rep.request_id(req.request_id());
          rep.success(true);
          return true;
        });
  }

  // Replies to the operations pair: the default answers 3 with "v1.8", 6 with
  // a 7-joint arm, 7 by switching ctrl_mode, everything else with success.
  ZumHandler DefaultZumHandler() {
    // The returned function captures this robot, so it must not be called after the robot is
    // destroyed. A test's handler can call it for the procedures it does not want to change.
    return [this](const zum_msgs::msg::RPCRequest& req, zum_msgs::msg::RPCReply& rep) {
      rep.procedure_id(req.procedure_id());
      rep.success(true);
      switch (req.procedure_id()) {
        case 3:
          rep.string_container({"v1.8"});
          break;
        case 6:
          FillInfo(rep, 0, kDoF);
          break;
        case 7:
          // Without an argument the reply is still positive, but the mode stays as it was.
          if (!req.int_args().empty()) {
            const auto m = static_cast<uint16_t>(req.int_args()[0]);
            const int delay = mode_report_delay_ms_.load();
            if (delay < 0) break;  // accepted, never reported
            if (delay == 0) {
              SetStates([m](zum_msgs::msg::RealtimeStates& s) { s.system_status().ctrl_mode(m); });
            } else {
              std::lock_guard<std::mutex> lock(mutex_);
              // Only one switch can be pending; a second request before the first is due replaces
              // both its mode and its time.
              pending_mode_ = m;
              pending_due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
            }
          }
          break;
        default:
          break;
      }
      return true;
    };
  }

  static void FillInfo(zum_msgs::msg::RPCReply& rep, int dof_e, int dof_m) {
    const int dof = dof_e + dof_m;
    rep.string_container({"v1.8"});
    // For dof_e 0 and dof_m 7 this gives 0, 7, 7, 1, and the float list below holds 4 * 7 = 28
    // values: q_max at 0 to 6, q_min at 7 to 13, dq_max at 14 to 20, tau_max at 21 to 27.
    rep.int_container({dof_e, dof_m, dof, 1});
    std::vector<float> f;
    for (int i = 0; i < dof; ++i) f.push_back(2.5f);    // q_max
    for (int i = 0; i < dof; ++i) f.push_back(-2.5f);   // q_min
    for (int i = 0; i < dof; ++i) f.push_back(2.0f);    // dq_max
    for (int i = 0; i < dof; ++i) f.push_back(100.0f);  // tau_max
    rep.float_container(f);
  }

  // Takes effect from the next request; one already being answered keeps its own copy of the old
  // handler. The handler must not be empty.
  void SetZumHandler(ZumHandler h) {
    std::lock_guard<std::mutex> lock(mutex_);
    zum_handler_ = std::move(h);
  }

  // The edit runs while the mutex is held, so several fields change together in one sample. It
  // must not call other methods that lock, such as SetStream or requests().
  void SetStates(const std::function<void(zum_msgs::msg::RealtimeStates&)>& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    f(states_);
  }

  void SetStream(const std::function<void(korvel_hyb_msgs::msg::AllBasicStreamData&)>& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    f(stream_);
  }

  void SetPublishing(bool on) { publishing_.store(on); }

  // How a mode switch (procedure 7) shows in the states: 0 at once, N ms
  // later, or (negative) never although the reply is positive.
  void SetModeReportDelay(int ms) { mode_report_delay_ms_.store(ms); }

  // The next state sample reports a late real-time command.
  void PulseTimeliness() { timeliness_pulses_.fetch_add(1); }

  uint64_t bad_commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bad_commands_;
  }

  std::vector<uint16_t> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  uint64_t commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }

  zum_msgs::msg::MotionCommands last_command() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_command_;
  }

 private:
  void Publish() {
    auto next = std::chrono::steady_clock::now();
    zum_msgs::msg::RealtimeStates states;
    korvel_hyb_msgs::msg::AllBasicStreamData stream;
    while (!stop_.load()) {
      // Deadlines advance from the previous deadline, not from the wake-up time, so delays do not
      // accumulate. They advance while publishing is off too, which avoids a burst of samples when
      // it resumes.
      next += std::chrono::milliseconds(2);
      std::this_thread::sleep_until(next);
      if (!publishing_.load()) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // This is checked only while publishing, so a switch that falls due during a pause shows
        // in the first sample afterwards.
        if (pending_mode_ != 0 && std::chrono::steady_clock::now() >= pending_due_) {
          states_.system_status().ctrl_mode(pending_mode_);
          pending_mode_ = 0;
        }
        states = states_;
        stream = stream_;
      }
      // Only this thread decrements the counter, so testing and then subtracting cannot take it
      // below zero. The flag is set on the local copy, so three pulses mark three samples and
      // leave the stored states unchanged.
      if (timeliness_pulses_.load() > 0) {
        timeliness_pulses_.fetch_sub(1);
        states.system_status().timeliness_failed(true);
      }
      stream_pub_->writer->write(&stream);
      states_pub_->writer->write(&states);
    }
  }

  std::string serial_;
  // Declared before the endpoints built on its participant, so it is destroyed after them.
  korvel::middleware2::DefaultNode node_;
  std::shared_ptr<korvel::middleware2::FastDDSPublisher<zum_msgs::msg::RealtimeStatesPubSubType>>
      states_pub_;
  std::shared_ptr<
      korvel::middleware2::FastDDSPublisher<korvel_hyb_msgs::msg::AllBasicStreamDataPubSubType>>
      stream_pub_;
  std::shared_ptr<korvel::middleware2::FastDDSSubscriber<zum_msgs::msg::MotionCommandsPubSubType>>
      commands_sub_;
  zum_msgs::msg::MotionCommands command_buffer_;
  std::shared_ptr<ZumServer> zum_server_;
  std::shared_ptr<HybServer> hyb_server_;

  // Guards the handler, stored samples, last command, counters, pending switch and request list.
  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  ZumHandler zum_handler_;
  zum_msgs::msg::RealtimeStates states_;
  korvel_hyb_msgs::msg::AllBasicStreamData stream_;
  zum_msgs::msg::MotionCommands last_command_;
  uint64_t commands_ = 0;
  uint64_t bad_commands_ = 0;
  std::atomic<int> timeliness_pulses_{0};
  std::atomic<int> mode_report_delay_ms_{0};
  // Zero means that no switch is pending.
  uint16_t pending_mode_ = 0;
  std::chrono::steady_clock::time_point pending_due_;
  std::vector<uint16_t> requests_;

  std::atomic<bool> publishing_{true};
  std::atomic<bool> stop_{false};
  std::thread publisher_;
};

}  // namespace korvel_test
