#include "zum/zum_impl/realtime_states_sub.h"

#include <spdlog/spdlog.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <type_traits>

#include "zum/wire/protocol.h"
#include "zum/zum_impl/robot_impl.h"
#include "zum/zum_impl/topic_names.h"

namespace korvel {
namespace zum_impl {

static_assert(std::is_trivially_copyable<RtRobotStates>::value,
              "the real-time record is copied word by word");

namespace {

template <class Seq, std::size_t N>
std::size_t Fill(const Seq& from, std::array<double, N>& to) {
  const std::size_t n = from.size() < N ? from.size() : N;
  for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<double>(from[i]);
  return from.size();
}

// A pose x, y, z, qw, qx, qy, qz as the robot sends it (32-bit floats).
template <class Pose>
bool PoseValid(const Pose& p) noexcept {
  for (float v : p) {
    if (!std::isfinite(v)) return false;
  }
  return korvel::zum::IsUnitQuaternion(p[3], p[4], p[5], p[6]);
}

template <class Pose>
double QuatNorm(const Pose& p) noexcept {
  const double w = p[3], x = p[4], y = p[5], z = p[6];
  return std::sqrt(w * w + x * x + y * y + z * z);
}

int64_t SlotClockNs() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace

bool SamplePosesValid(const korvel_hyb_msgs::msg::AllBasicStreamData& sample) noexcept {
  const auto& c = sample.cartesian();
  return PoseValid(c.tcp_pose()) && PoseValid(c.flange_pose());
}

korvel::zum::OperationalStatus DeriveOperationalStatus(int system, int safety, bool estop_input) {
  return zum_wire::DeriveOperationalStatus(zum_wire::SystemStateOf(system), zum_wire::SafetyStateOf(safety),
                                           estop_input);
}

void WrenchTcpToWorld(const std::array<double, 7>& tcp_pose, const std::array<double, 6>& in_tcp,
                      std::array<double, 6>& in_world) noexcept {
  double qw = tcp_pose[3], qx = tcp_pose[4], qy = tcp_pose[5], qz = tcp_pose[6];
  const double n2 = qw * qw + qx * qx + qy * qy + qz * qz;
  if (n2 > 0.0) {
    const double n = std::sqrt(n2);
    qw /= n;
    qx /= n;
    qy /= n;
    qz /= n;
  }
  const double R[3][3] = {
      {1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy - qw * qz), 2 * (qx * qz + qw * qy)},
      {2 * (qx * qy + qw * qz), 1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz - qw * qx)},
      {2 * (qx * qz - qw * qy), 2 * (qy * qz + qw * qx), 1 - 2 * (qx * qx + qy * qy)},
  };
  for (int block = 0; block < 2; ++block) {
    const int o = 3 * block;
    for (int row = 0; row < 3; ++row) {
      in_world[o + row] = R[row][0] * in_tcp[o] + R[row][1] * in_tcp[o + 1] + R[row][2] * in_tcp[o + 2];
    }
  }
}

// ---------------------------------------------------------------------------
// RealtimeStateSlots

bool RealtimeStateSlots::Publish(const korvel_hyb_msgs::msg::AllBasicStreamData& sample) {
  RtRobotStates& r = scratch_;
  if (!SamplePosesValid(sample)) {
    // A missing sample: the record keeps the newest valid one, with its
    // count and arrival time, so the steps' stale watches see silence.
    ++r.refused_samples;
    ++refused_unnoted_;
    const int64_t now = SlotClockNs();
    if (refused_noted_ns_ == 0 || now - refused_noted_ns_ >= kRefusedNoteEveryNs) {
      const auto& c = sample.cartesian();
      spdlog::warn(
          "[korvel::zum::Robot] State samples of [{}] not followed: their TCP or flange pose is not finite or its "
          "orientation is no rotation ({} since the previous such line; the last: TCP orientation norm {:g}, "
          "flange orientation norm {:g})",
          name_, refused_unnoted_, QuatNorm(c.tcp_pose()), QuatNorm(c.flange_pose()));
      refused_unnoted_ = 0;
      refused_noted_ns_ = now;
    }
    box_.Store(r);
    return false;
  }
  const uint64_t refused_before = r.refused_samples;
  r.refused_samples = 0;
  const auto& st = sample.system_status();
  const int system = st.system_state();
  const int safety = st.safety_state();
  const bool estop_input = st.safety_inputs()[zum_wire::kSafetyInputEstop];
  r.operational_status = DeriveOperationalStatus(system, safety, estop_input);
  r.operational = zum_wire::IsOperational(r.operational_status);
  r.fault = zum_wire::IsFaultState(zum_wire::SystemStateOf(system));
  r.estop_released = !estop_input;
  const int64_t previous_arrival = r.arrival_ns;
  const int64_t previous_stamp = r.server_time_ns;
  r.arrival_ns = SlotClockNs();
  r.samples = ++count_;
  r.server_time_ns = static_cast<int64_t>(sample.server_time().sec()) * 1000000000LL +
                     static_cast<int64_t>(sample.server_time().nanosec());
  const int64_t gap = r.arrival_ns - previous_arrival;
  if (count_ > 1 && gap >= kGapNoteNs) {
    // Where the gap went: a robot that stopped stamping (its own stall)
    // shows the whole gap between its stamps; a sample held up after its
    // stamp (the robot's send path, the link, this process's receive
    // thread) shows a short stamp step and the rest in transit.
    const int64_t stamp_step = r.server_time_ns - previous_stamp;
    if (refused_before == 0) {
      spdlog::info(
          "[korvel::zum::Robot] State samples of [{}] stopped for {:.1f} ms: the robot stamped the next one {:.1f} "
          "ms after the previous ({:.1f} ms more between its stamp and this process)",
          name_, static_cast<double>(gap) / 1e6, static_cast<double>(stamp_step) / 1e6,
          static_cast<double>(gap - stamp_step) / 1e6);
    } else {
      spdlog::info(
          "[korvel::zum::Robot] State samples of [{}] stopped for {:.1f} ms: the robot stamped the next one {:.1f} "
          "ms after the previous ({:.1f} ms more between its stamp and this process); {} samples between them "
          "were not followed",
          name_, static_cast<double>(gap) / 1e6, static_cast<double>(stamp_step) / 1e6,
          static_cast<double>(gap - stamp_step) / 1e6, refused_before);
    }
  }
  const auto& j = sample.joint();
  r.n_link_position = Fill(j.link_position(), r.link_position);
  r.n_link_velocity = Fill(j.link_velocity(), r.link_velocity);
  r.n_torque_ext = Fill(j.torque_ext(), r.torque_ext);
  const auto& c = sample.cartesian();
  Fill(c.tcp_pose(), r.tcp_pose);
  Fill(c.tcp_velocity(), r.tcp_velocity);
  Fill(c.flange_pose(), r.flange_pose);
  Fill(c.ext_wrench_in_tcp_raw(), r.ext_wrench_in_tcp_raw);
  std::array<double, 6> wrench{};
  Fill(c.ext_wrench_in_tcp(), wrench);
  WrenchTcpToWorld(r.tcp_pose, wrench, r.ext_wrench_in_world);
  WrenchTcpToWorld(r.tcp_pose, r.ext_wrench_in_tcp_raw, r.ext_wrench_in_world_raw);

  box_.Store(r);
  return true;
}

void RealtimeStateSlots::Read(RtRobotStates& out) const noexcept {
  const korvel::zum::Mode mode = out.mode;
  box_.Load(out);
  out.mode = mode;
}

// ---------------------------------------------------------------------------
// RealtimeStatesSub

RealtimeStatesSub::~RealtimeStatesSub() {
  // The reader goes first, so that no receive callback can run into members
  // that are already gone.
  subscriber.reset();
}

QelSt RealtimeStatesSub::Init(const korvel::middleware2::RealtimeUdpNode& node,
                              const std::string& suffix) {
  const std::string topic = kTopicRtStates + suffix;
  spdlog::debug("[korvel::zum::Robot] Creating subscriber on topic: {}", topic);
  auto sub = std::make_shared<
      korvel::middleware2::FastDDSSubscriber<zum_msgs::msg::RealtimeStatesPubSubType>>(
      node.participant, topic, [this]() { SubCallback(); }, &received, 1);
  sub->InitializeRealtimeSocketProfile();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  subscriber = std::move(sub);
  return StatusOk();
}

void RealtimeStatesSub::SubCallback() {
  const auto& status = received.system_status();
  ctrl_mode.store(status.ctrl_mode(), std::memory_order_release);
  program_running.store(status.program_running(), std::memory_order_release);
  {
    // The receive thread runs at real-time priority and must not wait for
    // an ordinary reader that holds the lock: a busy lock skips this
    // sample's gripper values, the next sample (1 ms later) brings them.
    std::unique_lock<std::mutex> lock(gripper_mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      gripper.width = received.gripper_states().width();
      gripper.force = received.gripper_states().force();
      gripper.is_moving = received.gripper_states().is_moving();
    }
  }
  if (status.timeliness_failed()) timeliness_flag.store(true);
  message_count.fetch_add(1);
}

bool RealtimeStatesSub::TimelinessFailed() const {
  // One atomic exchange: a report that lands between a test and a clear
  // cannot be lost.
  return timeliness_flag.exchange(false);
}

GripperStateValues RealtimeStatesSub::GripperStates() const {
  std::lock_guard<std::mutex> lock(gripper_mutex);
  return gripper;
}

}  // namespace zum_impl

// ---------------------------------------------------------------------------
// The public 1 ms read (zum/realtime.h)

namespace zum {

bool ReadRealtimeStates(const Robot& robot, RtRobotStates& out) noexcept {
  const auto& client = *robot.impl_->client;
  client.data_stream.ReadRealtime(out);
  client.commands_pub.WriteTimes(out.command_write_end_ns, out.command_write_ns, out.longest_command_write_ns);
  out.mode = robot.impl_->mode();
  return out.samples != 0;
}

}  // namespace zum
}  // namespace korvel
