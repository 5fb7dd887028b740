// korvel::sim::SimRobot: a simulated robot controller on the wire.
//
// It speaks the robot side of the robot client's protocol with this
// project's message types and middleware, on DDS domain 10 (configurable),
// with every participant limited to the configured interface whitelist
// ({"127.0.0.1"} by default). The topics are "rt/" + prefix + suffix, the
// suffix being the serial number normalised with "-" turned into "_":
//
//   korvel_zum/rt_states/          writes  RealtimeStates      best effort, every tick
//   korvel_hyb/basic_stream_data/  writes  AllBasicStreamData  best effort, every tick
//   korvel_hyb/robot_log/          writes  EventLog            reliable, depth 10
//   korvel_zum/heartbeat/          reads   Bool                best effort
//   korvel_zum/motion_commands/    reads   MotionCommands      best effort
//   korvel_zum/RPC/ (_request, _reply)          operations pair, reliable
//   korvel_hyb/non_stream_rpc/ (_request, _reply) data pair, reliable
// Everything is volatile.
//
// Threads: a 1 ms loop at real-time priority, SCHED_FIFO kLoopPriority, as
// a robot controller publishes its states (absolute-deadline sleeps on
// CLOCK_MONOTONIC; after oversleeping it integrates the lost slots at once
// and publishes one sample, without counting them for the timeliness rule;
// where the process may not use real-time priority the loop runs at ordinary
// priority and the process says so once on standard error: "[korvel::sim::
// SimRobot] The 1 ms loop of robot <sn> runs at ordinary priority: SCHED_FIFO
// 60 was refused (<reason>); a busy host delays its state samples"),
// a request worker that answers both request/reply pairs in arrival order
// (one reply per request, the id echoed; a mode switch is answered about
// 2 ms after a state sample carrying the new mode has been written), and the
// DDS library's receive threads. The constructor returns once the first
// state sample has been written; the destructor stops the threads and deletes
// every DDS entity and both participants.
//
// Every request is recorded (Requests()) so that tests can assert what went
// over the wire. The robot's state and hooks are on core(); reply faults,
// link loss and the command-arrival log are here. All members are
// thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/robot_core.h"
#include "sim/sim_types.h"

namespace korvel {
namespace sim {

// Arrival of one motion command (for the command-path benchmark).
struct CommandArrival {
  uint64_t sequence_num = 0;
  int64_t arrival_ns = 0;  // CLOCK_MONOTONIC, taken first thing in the receive callback
};

class SimRobot {
 public:
  // The 1 ms loop's SCHED_FIFO priority: below the receive threads of the
  // 1 ms streams (middleware2/realtime_thread.h) and the controllers' loops.
  static constexpr int kLoopPriority = 60;

  // Throws std::invalid_argument for a bad configuration and
  // std::runtime_error when a DDS entity cannot be created.
  explicit SimRobot(const RobotConfig& config);
  ~SimRobot();

  SimRobot(const SimRobot&) = delete;
  SimRobot& operator=(const SimRobot&) = delete;

  RobotCore& core() { return *core_; }
  const RobotCore& core() const { return *core_; }
  const std::string& serial_number() const { return core_->serial_number(); }
  const std::string& topic_suffix() const { return core_->topic_suffix(); }
  StatusSnapshot Status() const { return core_->Status(); }

  // Link loss: nothing is published, and heartbeats, commands and requests
  // are ignored (requests are still recorded, marked unanswered) until the
  // link is back.
  void SetLinkLost(bool lost) { core_->SetLinkLost(lost); }

  // Reply faults, applied in the order injected to the requests they match.
  void InjectReplyFault(const ReplyFault& fault);
  void ClearReplyFaults();

  // Requests received so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  std::size_t RequestCount(uint16_t id, bool hyb = false) const;
  // Waits until at least `count` requests with this id have arrived.
  bool WaitForRequestCount(uint16_t id, std::size_t count, double timeout_sec, bool hyb = false) const;
  void ClearRequests();
  std::uint64_t replies_sent() const { return replies_sent_.load(); }

  // Waits until a client's endpoints have matched ours: the state reader,
  // both request/reply pairs and, unless `lite`, the heartbeat and command
  // writers, the stream reader and the event-log reader.
  bool WaitForClient(double timeout_sec, bool lite = false) const;

  // Command-arrival log: keeps the first `capacity` accepted or rejected
  // commands from now on (preallocated; the receive path does not allocate).
  void StartArrivalLog(std::size_t capacity);
  std::vector<CommandArrival> ArrivalLog() const;

 private:
  struct Dds;
  struct Pending {
    bool hyb = false;
    RecordedRequest request;
  };
  struct Outgoing {
    bool hyb = false;
    int64_t due_ns = 0;
    uint64_t after_state_sample = 0;  // send only once more state samples than this were written
    Reply reply;
  };

  void OnRequest(RecordedRequest request);
  void OnCommand();
  void LoopThread();
  void WorkerThread();
  void Answer(Pending& pending);
  bool ApplyFaults(bool hyb, uint16_t id, Outgoing& out, int& copies);
  void Send(const Outgoing& out);

  std::unique_ptr<RobotCore> core_;

  // Requests and replies.
  mutable std::mutex requests_mutex_;
  mutable std::condition_variable requests_cv_;
  std::vector<RecordedRequest> records_;
  std::deque<Pending> queue_;
  std::vector<Outgoing> outgoing_;
  std::vector<ReplyFault> faults_;
  std::atomic<uint64_t> replies_sent_{0};

  // Published-sample counter (the worker waits on it for mode switches).
  std::atomic<uint64_t> states_written_{0};
  std::atomic<bool> stop_loop_{false};
  std::atomic<bool> stop_worker_{false};

  // Arrival log.
  std::vector<CommandArrival> arrivals_;
  std::atomic<std::size_t> arrivals_capacity_{0};
  std::atomic<std::size_t> arrivals_count_{0};
  mutable std::mutex arrivals_mutex_;  // guards the vector's (re)allocation only

  std::unique_ptr<Dds> dds_;
  std::thread loop_thread_;
  std::thread worker_thread_;
};

}  // namespace sim
}  // namespace korvel
