/*
 * Holds one outgoing message that the setters fill and Publish sends as it stands, so its content
 * stays until it is overwritten or cleared. Init must run before a publish can succeed. Each
 * publish attempt also leaves its timing in atomics, which WriteTimes reads from other threads
 * without a lock, while the message itself has no such protection here.
 */
#include "zum/zum_impl/motion_commands_pub.h"

#include <spdlog/spdlog.h>

#include <time.h>

#include <chrono>
#include <thread>

#include "zum/zum_impl/topic_names.h"

namespace korvel {
namespace zum_impl {

QelSt MotionCommandsPub::Init(const korvel::middleware2::RealtimeUdpNode& node,
                              const std::string& suffix) {
  const std::string topic = kTopicMotionCommands + suffix;
  spdlog::debug("[korvel::zum::Robot] Creating publisher on topic: {}", topic);
  auto pub = std::make_shared<
      korvel::middleware2::FastDDSPublisher<zum_msgs::msg::MotionCommandsPubSubType>>(
      node.participant, topic);
  pub->InitializeRealtimeSocketProfile(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Assigned last, so initialized() stays false until the profile is set and the 100 ms pause is
  // over.
  publisher = std::move(pub);
  return StatusOk();
}

namespace {
int64_t MonotonicNs() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
}  // namespace

QelSt MotionCommandsPub::Publish() {
  const int64_t start = MonotonicNs();
  // Before Init the null publisher short-circuits to false; the attempt is still timed and
  // counted, then reported as a fault.
  const bool written = publisher && publisher->writer->write(&message_);
  const int64_t end = MonotonicNs();
  const uint32_t n = write_count_.fetch_add(1, std::memory_order_relaxed);
  // The slots form a ring: with 4 slots, n = 5 overwrites slot 1.
  write_ns_[n % write_ns_.size()].store(end - start, std::memory_order_relaxed);
  last_write_ns_.store(end - start, std::memory_order_relaxed);
  last_write_end_ns_.store(end, std::memory_order_relaxed);
  if (!written) {
    spdlog::error("[korvel::zum::Robot] Failed to publish motion commands message");
    return StatusFault();
  }
  return StatusOk();
}

// The loads are independent, so a concurrent Publish can make the results mix two writes. Unused
// slots hold 0 and cannot raise the maximum.
void MotionCommandsPub::WriteTimes(int64_t& last_end_ns, int64_t& last_ns, int64_t& longest_ns) const noexcept {
  last_end_ns = last_write_end_ns_.load(std::memory_order_relaxed);
  last_ns = last_write_ns_.load(std::memory_order_relaxed);
  longest_ns = 0;
  for (const auto& w : write_ns_) {
    const int64_t v = w.load(std::memory_order_relaxed);
    if (v > longest_ns) longest_ns = v;
  }
}

void MotionCommandsPub::Clear() {
  // The content of a default-constructed message, but the joint sequences
  // keep their storage: the first command after a mode switch, on a 1 ms
  // path, then does not allocate.
  message_.sequence_num(0);
  auto& j = message_.joint_commands();
  j.torque().clear();
  j.position().clear();
  j.velocity().clear();
  j.acceleration().clear();
  j.max_vel().clear();
  j.max_acc().clear();
  j.disable_gravity_comp(false);
  j.disable_soft_limit(false);
  message_.cartesian_commands(zum_msgs::msg::CartesianCommands());
}

// Replaces only the joint part; Cartesian commands set earlier stay in the message unless Clear
// runs first.
void MotionCommandsPub::SetJointCommands(const zum_msgs::msg::JointCommands& commands,
                                         uint64_t sequence_num) {
  message_.sequence_num(sequence_num);
  message_.joint_commands(commands);
}

void MotionCommandsPub::SetCartesianCommands(const zum_msgs::msg::CartesianCommands& commands,
                                             uint64_t sequence_num) {
  message_.sequence_num(sequence_num);
  message_.cartesian_commands(commands);
}

}  // namespace zum_impl
}  // namespace korvel
