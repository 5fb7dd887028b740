/*
 * Puts a RobotCore on DDS: receive callbacks hand it heartbeats and motion commands, a 1 ms loop
 * ticks it and publishes the state, stream and events it returns, and a worker answers the
 * requests of both RPC pairs. Requests go from the receive callbacks through queue_ to Answer,
 * which puts replies in outgoing_, from where Send writes them once they are due. requests_mutex_
 * guards records, queue, outgoing replies and fault rules; states_written_ links the loop to the
 * worker, which holds back mode-switch replies until new samples are out. Both threads must be
 * joined before the DDS entities they use are deleted.
 */
#include "sim/sim_robot.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "middleware2/fastdds_publisher.h"
#include "middleware2/fastdds_rpc_server.h"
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
#include "zum/wire/protocol.h"

namespace korvel {
namespace sim {

namespace mw = korvel::middleware2;

namespace {

// One clock serves loop deadlines, reply due times and arrival stamps, so these values can be
// compared and subtracted; setting the wall clock does not move it.
int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The deadline is absolute, so a sleep resumed after a signal still ends at the same instant, and
// a deadline already past returns at once. For example, 1500000000 ns becomes 1 s plus 500000000
// ns, which keeps tv_nsec below one second as the call demands. clock_nanosleep returns its error
// code instead of setting errno.
void SleepUntil(int64_t deadline_ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(deadline_ns / 1000000000LL);
  ts.tv_nsec = static_cast<long>(deadline_ns % 1000000000LL);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

template <size_t N>
void ToFloats(const std::array<double, N>& in, std::array<float, N>& out) {
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<float>(in[i]);
}

// The output takes the input's length; once it has reached its size, later calls reuse the
// storage, which suits the 1 ms loop.
void ToFloats(const std::vector<double>& in, std::vector<float>& out) {
  out.resize(in.size());
  for (size_t i = 0; i < in.size(); ++i) out[i] = static_cast<float>(in[i]);
}

// Elements are copied index by index, so their order and units pass through as the client sent
// them.
ToolConfig FromMsg(const zum_msgs::msg::ToolParams& t) {
  ToolConfig c;
  c.name = t.name();
  c.mass = t.mass();
  for (size_t i = 0; i < 3; ++i) c.com[i] = t.CoM()[i];
  for (size_t i = 0; i < 6; ++i) c.inertia[i] = t.inertia()[i];
  for (size_t i = 0; i < 7; ++i) c.tcp_location[i] = t.tcp_location()[i];
  return c;
}

// The reverse of FromMsg, narrowed to float. Send uses it for replies that carry a tool.
void ToMsg(const ToolConfig& c, zum_msgs::msg::ToolParams& t) {
  t.name(c.name);
  t.mass(static_cast<float>(c.mass));
  for (size_t i = 0; i < 3; ++i) t.CoM()[i] = static_cast<float>(c.com[i]);
  for (size_t i = 0; i < 6; ++i) t.inertia()[i] = static_cast<float>(c.inertia[i]);
  for (size_t i = 0; i < 7; ++i) t.tcp_location()[i] = static_cast<float>(c.tcp_location[i]);
}

// A negative procedure_id matches any id, but only within the rule's own request/reply pair. A
// count of 0 matches nothing; a negative count never runs out, because ApplyFaults decrements
// positive counts only.
bool Matches(const ReplyFault& f, bool hyb, uint16_t id) {
  return f.hyb == hyb && (f.procedure_id < 0 || f.procedure_id == id) && f.count != 0;
}

}  // namespace

// Every DDS entity of one robot, in creation order (destroyed in reverse).
struct SimRobot::Dds {
  using ZumServer = mw::FastDDSRpcServer<zum_msgs::msg::RPCRequestPubSubType, zum_msgs::msg::RPCReplyPubSubType>;
  using HybServer =
      mw::FastDDSRpcServer<korvel_hyb_msgs::msg::RPCRequestPubSubType, korvel_hyb_msgs::msg::RPCReplyPubSubType>;

  // Only the two participants exist after this; SimRobot's constructor creates the endpoints on
  // them, and until then the pointers below are null.
  Dds(const RobotConfig& cfg)
      : default_node("korvel_sim_default_node", 0, cfg.domain_id, cfg.interface_whitelist),
        rt_node("korvel_sim_rt_udp_node", cfg.domain_id, cfg.interface_whitelist) {}

  // The participants stand before the endpoints created on them, so member destruction reaches
  // them last.
  mw::DefaultNode default_node;
  mw::RealtimeUdpNode rt_node;

  // Receive buffers (written by the listeners on the receive threads).
  std_msgs::msg::Bool heartbeat_msg;
  zum_msgs::msg::MotionCommands command_msg;
  MotionCommand command;  // converted copy, storage reused

  // Send buffers (the loop thread writes states, stream and events; the
  // worker writes replies).
  zum_msgs::msg::RealtimeStates states_msg;
  korvel_hyb_msgs::msg::AllBasicStreamData stream_msg;
  korvel_hyb_msgs::msg::EventLog event_msg;
  std::unique_ptr<zum_msgs::msg::RPCReply> zum_reply{new zum_msgs::msg::RPCReply()};
  korvel_hyb_msgs::msg::RPCReply hyb_reply;

  std::shared_ptr<mw::FastDDSPublisher<zum_msgs::msg::RealtimeStatesPubSubType>> states_pub;
  std::shared_ptr<mw::FastDDSPublisher<korvel_hyb_msgs::msg::AllBasicStreamDataPubSubType>> stream_pub;
  std::shared_ptr<mw::FastDDSPublisher<korvel_hyb_msgs::msg::EventLogPubSubType>> log_pub;
  std::shared_ptr<mw::FastDDSSubscriber<std_msgs::msg::BoolPubSubType>> heartbeat_sub;
  std::shared_ptr<mw::FastDDSSubscriber<zum_msgs::msg::MotionCommandsPubSubType>> commands_sub;
  std::shared_ptr<ZumServer> zum_server;
  std::shared_ptr<HybServer> hyb_server;

  // Deletes the entities that call back into the robot first.
  void StopInputs() {
    // Resetting a null pointer does nothing, so this also works when construction failed halfway.
    // The servers send replies too, so a running worker has to be joined before they go.
    hyb_server.reset();
    zum_server.reset();
    commands_sub.reset();
    heartbeat_sub.reset();
  }
  // The loop thread writes through these publishers without a lock or null check, so it must have
  // ended first.
  void StopOutputs() {
    log_pub.reset();
    stream_pub.reset();
    states_pub.reset();
  }
};

// The order matters: the core, then the participants, outputs, inputs, and the threads last.
// Callbacks may fire as soon as an input exists, so what they touch has to be there already.
SimRobot::SimRobot(const RobotConfig& config) : core_(new RobotCore(config)) {
  const std::string& suffix = core_->topic_suffix();
  dds_.reset(new Dds(core_->config()));
  Dds& d = *dds_;
  // A constructor that throws gets no destructor call, so the catch block takes the entities down
  // in the proper order itself. No thread of this class has started by then.
  try {
    d.states_pub = std::make_shared<mw::FastDDSPublisher<zum_msgs::msg::RealtimeStatesPubSubType>>(
        d.rt_node.participant, zum_wire::kTopicRtStates + suffix);
    d.states_pub->InitializeRealtimeSocketProfile(true);
    d.stream_pub = std::make_shared<mw::FastDDSPublisher<korvel_hyb_msgs::msg::AllBasicStreamDataPubSubType>>(
        d.rt_node.participant, zum_wire::kTopicBasicStreamData + suffix);
    d.stream_pub->InitializeRealtimeSocketProfile(true);
    d.log_pub = std::make_shared<mw::FastDDSPublisher<korvel_hyb_msgs::msg::EventLogPubSubType>>(
        d.default_node.participant, zum_wire::kTopicRobotLog + suffix);
    d.log_pub->InitializeDefaultProfile(10);

    d.heartbeat_sub = std::make_shared<mw::FastDDSSubscriber<std_msgs::msg::BoolPubSubType>>(
        d.rt_node.participant, zum_wire::kTopicHeartbeat + suffix, [this] { core_->OnHeartbeat(); },
        &d.heartbeat_msg, 1);
    d.heartbeat_sub->InitializeRealtimeSocketProfile();
    d.commands_sub = std::make_shared<mw::FastDDSSubscriber<zum_msgs::msg::MotionCommandsPubSubType>>(
        d.rt_node.participant, zum_wire::kTopicMotionCommands + suffix, [this] { OnCommand(); }, &d.command_msg, 1);
    d.commands_sub->InitializeRealtimeSocketProfile();

    // The callback only copies the request and queues it, so the receive thread never waits for
    // the core to carry it out. Requests arriving before the worker starts stay in queue_ until it
    // does.
    d.zum_server = std::make_shared<Dds::ZumServer>(
        d.default_node.participant, zum_wire::kTopicRPC + suffix,
        [this](const zum_msgs::msg::RPCRequest& req, zum_msgs::msg::RPCReply&) {
          RecordedRequest r;
          r.hyb = false;
          r.id = req.procedure_id();
          r.ints = req.int_args();
          r.floats = req.float_args();
          r.strings = req.string_args();
          r.long_string = req.long_string_arg().to_string();
          r.file = req.file_arg().to_string();
          r.tool = FromMsg(req.tool_params());
          r.arrival_ns = MonotonicNs();
          OnRequest(std::move(r));
          return false;  // answered by the worker
        });
    d.hyb_server = std::make_shared<Dds::HybServer>(
        d.default_node.participant, zum_wire::kTopicNonStreamRPC + suffix,
        [this](const korvel_hyb_msgs::msg::RPCRequest& req, korvel_hyb_msgs::msg::RPCReply&) {
          // Only the id is taken from a data request; the argument fields keep their defaults, and
          // Answer passes just the id to the core.
          RecordedRequest r;
          r.hyb = true;
          r.id = req.request_id();
          r.arrival_ns = MonotonicNs();
          OnRequest(std::move(r));
          return false;
        });
  } catch (...) {
    d.StopInputs();
    d.StopOutputs();
    dds_.reset();
    throw;
  }

  // Started last, since both threads use dds_ and its endpoints without checking them.
  worker_thread_ = std::thread([this] { WorkerThread(); });
  loop_thread_ = std::thread([this] { LoopThread(); });
  // The first state sample is out before the constructor returns.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The wait ends after 5 s even if no sample was written, and no error is raised then.
  while (states_written_.load() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The loop stops first, then the worker, and the entities go last because both threads write
// through them. Replies still waiting in outgoing_ are dropped.
SimRobot::~SimRobot() {
  stop_loop_.store(true);
  if (loop_thread_.joinable()) loop_thread_.join();
  {
    // The flag is set under the mutex so that the worker cannot test its wait condition, miss the
    // change and then sleep through the notification.
    std::lock_guard<std::mutex> lock(requests_mutex_);
    stop_worker_.store(true);
  }
  requests_cv_.notify_all();
  if (worker_thread_.joinable()) worker_thread_.join();
  if (dds_) {
    dds_->StopInputs();
    dds_->StopOutputs();
    dds_.reset();  // participants last
  }
}

// --- inputs ---------------------------------------------------------------------

void SimRobot::OnCommand() {
  // Taken before the conversion, so the logged arrival time does not include the cost of copying
  // the fields.
  const int64_t t = MonotonicNs();
  Dds& d = *dds_;
  const zum_msgs::msg::MotionCommands& m = d.command_msg;
  MotionCommand& c = d.command;
  c.sequence_num = m.sequence_num();
  const auto& j = m.joint_commands();
  c.torque = j.torque();
  c.position = j.position();
  c.velocity = j.velocity();
  c.acceleration = j.acceleration();
  c.max_vel = j.max_vel();
  c.max_acc = j.max_acc();
  c.disable_gravity_comp = j.disable_gravity_comp();
  c.disable_soft_limit = j.disable_soft_limit();
  const auto& k = m.cartesian_commands();
  c.pose = k.pose();
  c.wrench = k.wrench();
  c.cart_velocity = k.velocity();
  c.cart_acceleration = k.acceleration();
  c.max_linear_vel = k.max_linear_vel();
  c.max_angular_vel = k.max_angular_vel();
  c.max_linear_acc = k.max_linear_acc();
  c.max_angular_acc = k.max_angular_acc();
  // While no log has been started this check spares the receive path the mutex. The entry is
  // stored before the core sees the command, so the log does not depend on whether the core
  // accepts it.
  if (arrivals_capacity_.load(std::memory_order_relaxed) != 0) {
    std::lock_guard<std::mutex> lock(arrivals_mutex_);
    const std::size_t i = arrivals_count_.load(std::memory_order_relaxed);
    // A full log keeps its first entries: with capacity 2, the third command finds i at 2 and is
    // not stored, but still goes to the core.
    if (i < arrivals_.size()) {
      arrivals_[i] = CommandArrival{c.sequence_num, t};
      arrivals_count_.store(i + 1, std::memory_order_relaxed);
    }
  }
  core_->OnMotionCommand(c);
}

// The record and the queue entry are added under one lock, so records_ and queue_ share the same
// order. The request is copied into the queue entry before it is moved into records_; swapping
// these steps would queue an emptied request.
void SimRobot::OnRequest(RecordedRequest request) {
  std::lock_guard<std::mutex> lock(requests_mutex_);
  Pending p;
  p.hyb = request.hyb;
  p.request = request;
  records_.push_back(std::move(request));
  queue_.push_back(std::move(p));
  // The worker and the callers of WaitForRequestCount wait on the same condition variable. Waking
  // just one could pick a test thread and leave the worker asleep.
  requests_cv_.notify_all();
}

// --- the 1 ms loop -------------------------------------------------------------

namespace {
// Once per process: a loop refused real-time priority is said on stderr.
std::atomic<bool> g_loop_priority_refusal_said{false};
}  // namespace

// Each round runs one core tick, publishes what it produced, then sleeps to the next point of the
// 1 ms grid. The lateness of that wake-up decides how many slots the next tick covers and whether
// they are judged.
void SimRobot::LoopThread() {
  // KORVEL_SIM_ORDINARY_PRIORITY=1 leaves the loop at ordinary priority: the
  // test command runs dozens of simulated robots side by side on a few
  // cores, where their real-time loops together would starve every ordinary
  // thread of the run (their start-ups included).
  const char* ordinary = std::getenv("KORVEL_SIM_ORDINARY_PRIORITY");
  // Only the exact value "1" turns real-time priority off; "0" or an empty value still requests
  // it.
  if (ordinary == nullptr || std::strcmp(ordinary, "1") != 0) {
    sched_param param{};
    param.sched_priority = kLoopPriority;
    const int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    // The flag is touched only after a refusal, and exchange lets just one of several robots
    // print. The error comes as the return value, so strerror gets err and not errno.
    if (err != 0 && !g_loop_priority_refusal_said.exchange(true)) {
      std::fprintf(stderr,
                   "[korvel::sim::SimRobot] The 1 ms loop of robot %s runs at ordinary priority: SCHED_FIFO %d was "
                   "refused (%s); a busy host delays its state samples\n",
                   core_->serial_number().c_str(), kLoopPriority, std::strerror(err));
      std::fflush(stderr);
    }
  }
  constexpr int64_t kPeriodNs = 1000000;
  // From this lateness on the loop assumes that it (or the whole machine)
  // was held up: the lost slots are integrated but not judged for
  // timeliness. A real-time loop wakes well within a slot of its deadline;
  // one 3 ms late was stopped, and the controller, on the same host, was
  // most likely stopped with it (a virtual machine paused by its host
  // pauses both), so the commands it missed meanwhile are not the
  // controller's lateness. Shorter delays are judged: commands that arrived
  // meanwhile are counted at the next tick, so they make up for the slots
  // they missed. A controller held up alone still misses its slots while
  // this loop keeps its pace.
  constexpr int64_t kStallSlots = 3;
  // Bounds the work of one tick after a long pause. With 500 slots lost, the next tick covers 201,
  // while the deadline still moves on by all 500, so the rest are skipped for good.
  constexpr int64_t kMaxCatchUpSlots = 200;
  Dds& d = *dds_;
  PublishedState out;
  std::vector<EventRecord> events;
  int64_t next = MonotonicNs();
  int slots = 1;
  bool count = true;
  while (!stop_loop_.load()) {
    // Emptied every round with its storage kept, so an event is not published again by the next
    // one.
    events.clear();
    core_->Tick(slots, count, out, events);

    if (out.publish_states) {
      auto& s = d.states_msg.system_status();
      s.program_running(out.program_running);
      s.timeliness_failed(out.timeliness_failed);
      s.ctrl_mode(out.ctrl_mode);
      d.states_pub->writer->write(&d.states_msg);
      // Raised only after the write, so a sample still being filled is not yet counted. Answer
      // relies on this, and the constructor waits for the first increment.
      states_written_.fetch_add(1);
    }
    if (out.publish_stream) {
      auto& m = d.stream_msg;
      auto& st = m.system_status();
      st.system_state(out.system_state);
      st.safety_state(out.safety_state);
      st.safety_inputs() = out.safety_inputs;
      st.digital_inputs() = out.digital_inputs;
      auto& j = m.joint();
      // The simulation has one position, velocity and torque per joint, so link and motor sides
      // report the same values.
      ToFloats(out.q, j.link_position());
      ToFloats(out.q, j.motor_position());
      ToFloats(out.dq, j.link_velocity());
      ToFloats(out.dq, j.motor_velocity());
      ToFloats(out.tau, j.torque());
      // Sent as zeros, sized like the positions so that the per-joint sequences stay equally long.
      j.torque_dot().assign(out.q.size(), 0.0f);
      ToFloats(out.tau_ext, j.torque_ext());
      j.torque_interact().assign(out.q.size(), 0.0f);
      ToFloats(out.tau_des, j.torque_des());
      ToFloats(out.temperature, j.temperature());
      auto& c = m.cartesian();
      ToFloats(out.tcp_pose, c.tcp_pose());
      ToFloats(out.tcp_velocity, c.tcp_velocity());
      ToFloats(out.flange_pose, c.flange_pose());
      ToFloats(out.ft_sensor_raw, c.ft_sensor_raw());
      ToFloats(out.ext_wrench_in_tcp, c.ext_wrench_in_tcp());
      ToFloats(out.ext_wrench_in_tcp_raw, c.ext_wrench_in_tcp_raw());
      m.server_time().sec(out.time_sec);
      m.server_time().nanosec(out.time_nanosec);
      d.stream_pub->writer->write(&d.stream_msg);
    }
    // One message object is reused, so every field is set for each event; otherwise text from the
    // previous one would remain. Events go out even in a tick that publishes no sample.
    for (const EventRecord& e : events) {
      d.event_msg.level(e.level);
      d.event_msg.id(e.id);
      d.event_msg.description(e.description);
      d.event_msg.consequences(e.consequences);
      d.event_msg.probable_causes(e.probable_causes);
      d.event_msg.recommended_actions(e.recommended_actions);
      d.log_pub->writer->write(&d.event_msg);
    }

    next += kPeriodNs;
    SleepUntil(next);
    const int64_t late = MonotonicNs() - next;
    // Waking 2.3 ms late gives lost = 2: the next tick covers 3 slots, is still judged, and the
    // deadline moves on 2 ms, so the following sleep ends about 0.7 ms after this wake-up. At 3.1
    // ms late, lost is 3, the tick covers 4 slots and is not judged.
    const int64_t lost = late / kPeriodNs;  // whole slots overslept
    slots = 1 + static_cast<int>(std::min(lost, kMaxCatchUpSlots));
    count = lost < kStallSlots;
    next += lost * kPeriodNs;  // stay on the 1 ms grid, no back-to-back burst
  }
}

// --- requests -------------------------------------------------------------------

void SimRobot::InjectReplyFault(const ReplyFault& fault) {
  // A request that has arrived but is not yet answered can still meet this rule, because rules are
  // looked up when the worker answers.
  std::lock_guard<std::mutex> lock(requests_mutex_);
  faults_.push_back(fault);
}

// Replies already in outgoing_ keep the delay or change a rule gave them.
void SimRobot::ClearReplyFaults() {
  std::lock_guard<std::mutex> lock(requests_mutex_);
  faults_.clear();
}

// Returns a copy, so the caller can go through it while further requests arrive.
std::vector<RecordedRequest> SimRobot::Requests() const {
  std::lock_guard<std::mutex> lock(requests_mutex_);
  return records_;
}

std::size_t SimRobot::RequestCount(uint16_t id, bool hyb) const {
  std::lock_guard<std::mutex> lock(requests_mutex_);
  return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [&](const RecordedRequest& r) {
    return r.id == id && r.hyb == hyb;
  }));
}

// Counts what is in records_ now, so ClearRequests starts the count afresh. Returns whether the
// count was reached, also when the time runs out; a count of 0 succeeds at once.
bool SimRobot::WaitForRequestCount(uint16_t id, std::size_t count, double timeout_sec, bool hyb) const {
  std::unique_lock<std::mutex> lock(requests_mutex_);
  auto enough = [&] {
    // Counted here because RequestCount would lock requests_mutex_ a second time, and this mutex
    // is not recursive.
    return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [&](const RecordedRequest& r) {
             return r.id == id && r.hyb == hyb;
           })) >= count;
  };
  return requests_cv_.wait_for(lock, std::chrono::duration<double>(timeout_sec), enough);
}

// Clears the history only; queued requests and waiting replies are still dealt with.
void SimRobot::ClearRequests() {
  std::lock_guard<std::mutex> lock(requests_mutex_);
  records_.clear();
}

bool SimRobot::WaitForClient(double timeout_sec, bool lite) const {
  const auto start = std::chrono::steady_clock::now();
  // All the waits share one time budget: with a timeout of 5 s, if the first match takes 2 s, the
  // second gets 3 s.
  auto left = [&] {
    return timeout_sec - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const Dds& d = *dds_;
  if (!d.states_pub->WaitForMatch(left())) return false;
  if (!d.zum_server->WaitForMatch(left())) return false;
  if (!d.hyb_server->WaitForMatch(left())) return false;
  if (lite) return true;
  return d.stream_pub->WaitForMatch(left()) && d.log_pub->WaitForMatch(left()) &&
         d.heartbeat_sub->WaitForMatch(left()) && d.commands_sub->WaitForMatch(left());
}

// Discards any earlier log. The capacity is stored last because a non-zero value is what makes
// OnCommand record; a capacity of 0 turns the log off.
void SimRobot::StartArrivalLog(std::size_t capacity) {
  std::lock_guard<std::mutex> lock(arrivals_mutex_);
  arrivals_.assign(capacity, CommandArrival{});
  arrivals_count_.store(0);
  arrivals_capacity_.store(capacity);
}

std::vector<CommandArrival> SimRobot::ArrivalLog() const {
  std::lock_guard<std::mutex> lock(arrivals_mutex_);
  // Only the filled part is returned: a capacity of 1000 with 3 commands received gives 3 entries.
  // The count cannot pass the vector's size, since OnCommand checks it first.
  return std::vector<CommandArrival>(arrivals_.begin(),
                                     arrivals_.begin() + static_cast<long>(arrivals_count_.load()));
}

// Applies the first matching fault rules. Returns false when the reply is
// dropped; `copies` is 2 for a duplicated reply.
bool SimRobot::ApplyFaults(bool hyb, uint16_t id, Outgoing& out, int& copies) {
  copies = 1;
  // The caller holds requests_mutex_. Rules are tried in the order injected and the first match is
  // used, so with a drop and then a delay of count 1 each, the first matching request loses its
  // reply and the second gets a late one.
  for (auto it = faults_.begin(); it != faults_.end();) {
    if (!Matches(*it, hyb, id)) {
      ++it;
      continue;
    }
    // Copied first, because the rule may be erased below and the switch still needs its kind and
    // delay.
    const ReplyFault f = *it;
    // A count of 1 drops to 0 and removes the rule; a negative count skips the decrement, so the
    // rule stays until ClearReplyFaults.
    if (it->count > 0 && --it->count == 0) {
      it = faults_.erase(it);
    } else {
      ++it;
    }
    switch (f.kind) {
      case ReplyFaultKind::kDrop:
        // Only the reply is lost: the core has already handled the request, so its effects remain.
        return false;
      case ReplyFaultKind::kDelay:
        // Added to the due time already set, so it comes on top of the delay after a mode switch.
        out.due_ns += static_cast<int64_t>(f.delay_ms) * 1000000LL;
        break;
      case ReplyFaultKind::kWrongId:
        out.reply.id = out.reply.id + 1;
        break;
      case ReplyFaultKind::kFailure:
        out.reply.success = false;
        break;
      case ReplyFaultKind::kShort:
        // The success flag and any tool stay as they were; only the containers arrive empty.
        out.reply.ints.clear();
        out.reply.floats.clear();
        out.reply.strings.clear();
        out.reply.file.clear();
        break;
      case ReplyFaultKind::kDuplicate:
        copies = 2;
        break;
    }
    return true;  // one rule per request
  }
  return true;
}

void SimRobot::Answer(Pending& p) {
  // Over a lost link the request never got through: it changes nothing and
  // gets no reply (it stays recorded).
  if (core_->link_lost()) return;
  // The reply is filled now but only queued; due_ns starts at the present, so without a delay it
  // goes out in the same pass of the worker.
  Outgoing out;
  out.hyb = p.hyb;
  out.due_ns = MonotonicNs();
  bool mode_switched = false;
  if (p.hyb) {
    core_->HandleDataRequest(p.request.id, out.reply);
  } else {
    core_->HandleRequest(p.request, out.reply, mode_switched);
  }
  if (mode_switched) {
    // A sample being written right now may have been filled before the
    // switch: wait for the one after it.
    out.after_state_sample = states_written_.load() + 1;
    // With 100 samples counted, after_state_sample is 101 and the reply waits until 102 are out,
    // as sample 101 may predate the switch. The delay is a second condition, and both must be met.
    out.due_ns += static_cast<int64_t>(RobotCore::kModeReplyDelaySec * 1e9);
  }
  int copies = 1;
  if (!ApplyFaults(p.hyb, p.request.id, out, copies)) return;
  // Each copy is an entry of its own with the same due time, so a duplicate is sent and counted
  // separately.
  for (int i = 0; i < copies; ++i) outgoing_.push_back(out);
}

void SimRobot::Send(const Outgoing& out) {
  Dds& d = *dds_;
  // Checked again because the link may have gone since Answer queued the reply; the reply is then
  // discarded, not kept for later.
  if (core_->link_lost()) return;
  bool ok = false;
  if (out.hyb) {
    auto& m = d.hyb_reply;
    // The data pair carries a 16-bit id, so the wider reply id is narrowed here.
    m.request_id(static_cast<uint16_t>(out.reply.id));
    m.success(out.reply.success);
    m.string_container(out.reply.strings);
    m.float_container(out.reply.floats);
    ok = d.hyb_server->SendReply(m);
  } else {
    auto& m = *d.zum_reply;
    m.procedure_id(out.reply.id);
    m.success(out.reply.success);
    m.int_container(out.reply.ints);
    m.float_container(out.reply.floats);
    m.string_container(out.reply.strings);
    m.file_container() = out.reply.file;
    if (out.reply.has_tool) {
      ToMsg(out.reply.tool, m.tool_params());
    } else {
      // The message is reused, so the tool of an earlier reply must be cleared or it would go out
      // again with this one.
      m.tool_params(zum_msgs::msg::ToolParams());
    }
    ok = d.zum_server->SendReply(m);
  }
  if (ok) replies_sent_.fetch_add(1);
}

// Holds requests_mutex_ except while sending and waiting. Each pass answers the whole queue, sends
// what is due, then sleeps until the earliest remaining due time, a new request or the stop.
void SimRobot::WorkerThread() {
  std::unique_lock<std::mutex> lock(requests_mutex_);
  while (!stop_worker_.load()) {
    // Answer every queued request (replies go to the outgoing list).
    while (!queue_.empty()) {
      Pending p = std::move(queue_.front());
      queue_.pop_front();
      Answer(p);  // under our lock (fault list); takes the core's lock inside
    }
    // Send what is due, in due order.
    const int64_t now = MonotonicNs();
    // Stays -1 when no reply is left waiting, which selects the open-ended wait below.
    int64_t next_due = -1;
    for (size_t i = 0; i < outgoing_.size();) {
      Outgoing& o = outgoing_[i];
      // A lost link also releases the reply: no samples are published then, so it would otherwise
      // wait on. Send discards it.
      const bool sample_out = states_written_.load() > o.after_state_sample || core_->link_lost();
      if (o.due_ns <= now && sample_out) {
        // Taken out of the list before the lock is released, so the reply cannot be sent twice.
        Outgoing send = std::move(o);
        outgoing_.erase(outgoing_.begin() + static_cast<long>(i));
        // Released for the DDS write so that OnRequest, on a receive thread, need not wait for it.
        lock.unlock();
        Send(send);
        lock.lock();
        continue;  // the list may have changed: rescan from the same index
      }
      const int64_t due = o.due_ns <= now ? now + 1000000 : o.due_ns;  // waiting for a sample: poll 1 ms
      if (next_due < 0 || due < next_due) next_due = due;
      ++i;
    }
    // Sending released the lock, so a stop or a new request may have come in; both are checked
    // before sleeping.
    if (stop_worker_.load()) break;
    if (!queue_.empty()) continue;
    if (next_due < 0) {
      // Only this thread adds to outgoing_, so with nothing waiting there, just a new request or
      // the stop can bring work.
      requests_cv_.wait(lock, [this] { return stop_worker_.load() || !queue_.empty(); });
    } else {
      // The clock is read afresh, as sending took time; a due time already past gives a wait of 0
      // instead of a negative one.
      const int64_t wait_ns = std::max<int64_t>(0, next_due - MonotonicNs());
      requests_cv_.wait_for(lock, std::chrono::nanoseconds(wait_ns),
                            [this] { return stop_worker_.load() || !queue_.empty(); });
    }
  }
}

}  // namespace sim
}  // namespace korvel
