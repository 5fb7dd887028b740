/*
 * Takes in the robot's state samples and serves them in two forms. Each sample lands in
 * `received`; SubCallback hands it to the slots behind ReadRealtime without taking the mutex and,
 * when the mutex is free, copies it into `latest`. The getters hold the mutex while they read
 * `latest`, so what they return comes from one whole sample. Before the first sample they return
 * the values of a default-constructed message.
 */
#include "zum/zum_impl/hyb_data_stream.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "zum/zum_impl/topic_names.h"

namespace korvel {
namespace zum_impl {

namespace {

// The vector takes the length of the message sequence, so an empty sequence leaves an empty vector
// and not the values of an earlier sample.
template <class Seq>
void Widen(const Seq& from, std::vector<double>& to) {
  to.resize(from.size());
  for (std::size_t i = 0; i < from.size(); ++i) to[i] = static_cast<double>(from[i]);
}

// N comes from the target array and the source length is not looked at, so the message field has
// to hold at least N elements.
template <class Arr, std::size_t N>
void Widen(const Arr& from, std::array<double, N>& to) {
  for (std::size_t i = 0; i < N; ++i) to[i] = static_cast<double>(from[i]);
}

}  // namespace

HYBDataStream::~HYBDataStream() {
  // Members are destroyed in reverse order of declaration, so without this reset the mutex and
  // rt_slots would be gone before the subscriber whose callback uses them.
  subscriber.reset();
  // A callback that was still running has finished once the lock is free.
  std::lock_guard<std::mutex> lock(mutex);
}

QelSt HYBDataStream::Init(const korvel::middleware2::RealtimeUdpNode& node, const std::string& suffix,
                          const std::string& serial_number) {
  const std::string topic = kTopicBasicStreamData + suffix;
  spdlog::debug("[korvel::zum::Robot] Creating subscriber on topic: {}", topic);
  // The subscriber is given the address of `received` and a callback bound to `this`, so this
  // object has to stay where it is for as long as the subscriber can deliver.
  auto sub = std::make_shared<korvel::middleware2::FastDDSSubscriber<
      korvel_hyb_msgs::msg::AllBasicStreamDataPubSubType>>(
      node.participant, topic, [this]() { SubCallback(); }, &received, 1);
  // Set ahead of the profile call, so that samples arriving after that call find the name in
  // place.
  rt_slots.SetName(serial_number);
  sub->InitializeRealtimeSocketProfile();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  subscriber = std::move(sub);
  return StatusOk();
}

void HYBDataStream::SubCallback() {
  // Published before the lock is tried, so a sample whose snapshot is skipped below still reaches
  // ReadRealtime.
  rt_slots.Publish(received);
  // The receive thread runs at real-time priority and must not wait for an
  // ordinary reader of the snapshot (GetRobotStates and the others) that
  // holds the lock: a busy lock skips this sample's snapshot, the next
  // sample (1 ms later) brings it. The 1 ms steps read rt_slots.
  std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
  if (lock.owns_lock()) latest = received;
}

uint16_t HYBDataStream::GetSystemState() const {
  std::lock_guard<std::mutex> lock(mutex);
  return latest.system_status().system_state();
}

int32_t HYBDataStream::SafetyBoardState() const {
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<int32_t>(latest.system_status().safety_state());
}

std::array<bool, 8> HYBDataStream::SafetyInputs() const {
  std::lock_guard<std::mutex> lock(mutex);
  std::array<bool, 8> out{};
  const auto& in = latest.system_status().safety_inputs();
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = in[i];
  return out;
}

std::array<bool, 18> HYBDataStream::GetDigitalInput() const {
  std::lock_guard<std::mutex> lock(mutex);
  std::array<bool, 18> out{};
  const auto& in = latest.system_status().digital_inputs();
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = in[i];
  return out;
}

// Copied while the lock is held, so the result stays unchanged when the next sample overwrites
// `latest`.
std::vector<float> HYBDataStream::GetMultiContactForces() const {
  std::lock_guard<std::mutex> lock(mutex);
  const auto& v = latest.joint().link_contact_force();
  return std::vector<float>(v.begin(), v.end());
}

std::vector<float> HYBDataStream::GetMultiContactPos() const {
  std::lock_guard<std::mutex> lock(mutex);
  const auto& v = latest.joint().link_contact_pos();
  return std::vector<float>(v.begin(), v.end());
}

// Not const because it converts into the member `states`, whose vectors keep their storage between
// calls. The returned copy is made before the lock is released, so two callers cannot mix their
// conversions.
korvel::zum::RobotStates HYBDataStream::GetRobotStates() {
  std::lock_guard<std::mutex> lock(mutex);
  states.server_time.first = latest.server_time().sec();
  states.server_time.second = latest.server_time().nanosec();

  const auto& j = latest.joint();
  Widen(j.link_position(), states.link_position);
  Widen(j.motor_position(), states.motor_position);
  Widen(j.link_velocity(), states.link_velocity);
  Widen(j.motor_velocity(), states.motor_velocity);
  Widen(j.torque(), states.torque);
  Widen(j.torque_des(), states.torque_des);
  Widen(j.torque_dot(), states.torque_dot);
  Widen(j.torque_ext(), states.torque_ext);
  Widen(j.torque_interact(), states.torque_interact);
  Widen(j.temperature(), states.temperature);

  const auto& c = latest.cartesian();
  Widen(c.tcp_pose(), states.tcp_pose);
  Widen(c.tcp_velocity(), states.tcp_velocity);
  Widen(c.flange_pose(), states.flange_pose);
  Widen(c.ft_sensor_raw(), states.ft_sensor_raw);
  Widen(c.ext_wrench_in_tcp(), states.ext_wrench_in_tcp);
  Widen(c.ext_wrench_in_tcp_raw(), states.ext_wrench_in_tcp_raw);

  // Has to follow the conversions above: it reads the pose and both TCP-frame wrenches from
  // `states`, and earlier it would rotate those of the previous call.
  SetExtWrenchInWorld(states);
  return states;
}

void HYBDataStream::SetExtWrenchInWorld(korvel::zum::RobotStates& s) {
  WrenchTcpToWorld(s.tcp_pose, s.ext_wrench_in_tcp, s.ext_wrench_in_world);
  WrenchTcpToWorld(s.tcp_pose, s.ext_wrench_in_tcp_raw, s.ext_wrench_in_world_raw);
}

}  // namespace zum_impl
}  // namespace korvel
