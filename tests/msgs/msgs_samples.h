// Message samples with a non-default value in every field, and helpers that
// move samples through their type support as raw payload bytes. Shared by the
// message tests and the fuzzer's seed writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fastdds/rtps/common/SerializedPayload.h>

#include "msgs/builtin_interfaces/msg/Time.h"
#include "msgs/korvel_hyb_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "msgs/korvel_hyb_msgs/msg/EventLogPubSubTypes.h"
#include "msgs/korvel_hyb_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/korvel_hyb_msgs/msg/RPCRequestPubSubTypes.h"
#include "msgs/std_msgs/msg/BoolPubSubTypes.h"
#include "msgs/teleop_msgs/msg/CartTeleopDataPubSubTypes.h"
#include "msgs/teleop_msgs/msg/JointTeleopDataPubSubTypes.h"
#include "msgs/zum_msgs/msg/CartesianCommandsPubSubTypes.h"
#include "msgs/zum_msgs/msg/GripperStatesPubSubTypes.h"
#include "msgs/zum_msgs/msg/JointCommandsPubSubTypes.h"
#include "msgs/zum_msgs/msg/MotionCommandsPubSubTypes.h"
#include "msgs/zum_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/zum_msgs/msg/RPCRequestPubSubTypes.h"
#include "msgs/zum_msgs/msg/RealtimeStatesPubSubTypes.h"
#include "msgs/zum_msgs/msg/SystemStatusPubSubTypes.h"

namespace korvel_msgs_test {

using Bytes = std::vector<uint8_t>;

// `n` floats starting at `first`, stepping by 0.25 (exact in binary).
inline std::vector<float> Floats(size_t n, float first) {
  // Floats(3, 100.0f) gives 100, 100.25 and 100.5.
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = first + 0.25f * static_cast<float>(i);
  return v;
}

template <class A>
void FillArray(A& a, float first) {
  // Steps downwards, so most arrays mix signs: 0.2 gives 0.2, -0.3, -0.8 and so on.
  for (size_t i = 0; i < a.size(); ++i) a[i] = first - 0.5f * static_cast<float>(i);
}

// ---- non-default samples -------------------------------------------------

inline void Fill(builtin_interfaces::msg::Time& m) {
  // Negative, so that reading the field as unsigned would show; the nanoseconds below are the last
  // value before a full second.
  m.sec(-1700000000);
  m.nanosec(999999999u);
}
inline void Fill(std_msgs::msg::Bool& m) { m.data(true); }

inline void Fill(zum_msgs::msg::SystemStatus& m) {
  m.program_running(true);
  m.timeliness_failed(true);
  // The two bytes differ, so a wrong byte order shows, and the top bit is set, so a signed 16-bit
  // reading would turn negative.
  m.ctrl_mode(0xBEEF);
}
inline void Fill(zum_msgs::msg::GripperStates& m) {
  m.width(0.085f);
  m.force(-12.5f);
  m.is_moving(true);
}
// The accessors return references, so the nested messages are filled in place. The overloads for
// the parts must stand above this one, because an ordinary function sees just the names declared
// before it.
inline void Fill(zum_msgs::msg::RealtimeStates& m) {
  Fill(m.system_status());
  Fill(m.gripper_states());
}
inline void Fill(zum_msgs::msg::ToolParams& m) {
  // The name holds a non-ASCII letter, a tab and quotes. In UTF-8 that letter takes two bytes, so
  // lengths must count bytes, not characters.
  m.name("gripper-Ø2 \t\"x\"");
  m.mass(1.25f);
  FillArray(m.CoM(), 0.01f);
  FillArray(m.inertia(), 0.002f);
  FillArray(m.tcp_location(), 0.2f);
}
inline void Fill(zum_msgs::msg::RPCRequest& m) {
  m.procedure_id(65535);
  // The smallest 32-bit integer is written as a difference because the literal 2147483648 does not
  // fit in an int.
  m.int_args({-1, 0, 1, 2147483647, -2147483647 - 1});
  m.float_args(Floats(7, -3.0f));
  // CDR stores a string as a length, the characters and a final zero, then aligns the next length
  // to 4 bytes. "abc" takes 4 bytes and needs no padding, while "four" takes 5 and needs 3, so
  // these lengths exercise different paddings.
  m.string_args({"", "a", "abc", "four", std::string(300, 's')});
  m.long_string_arg() = std::string(10000, 'L');
  m.file_arg() = "<robot name=\"r\">\n</robot>\n";
  Fill(m.tool_params());
}
inline void Fill(zum_msgs::msg::RPCReply& m) {
  m.procedure_id(0xFFFFFFFFu);
  m.success(true);
  m.int_container({7, -7});
  m.float_container(Floats(3, 100.0f));
  m.string_container({"ok", "", std::string(256, 'z')});
  m.file_container() = std::string(5000, 'F');
  Fill(m.tool_params());
}
inline void Fill(zum_msgs::msg::JointCommands& m) {
  m.torque(Floats(7, 0.0f));
  m.position(Floats(7, 1.0f));
  m.velocity(Floats(7, 2.0f));
  m.acceleration(Floats(7, 3.0f));
  // These two lengths differ from the 7 used above, so a sequence read with its neighbour's length
  // is noticed.
  m.max_vel(Floats(1, 4.0f));
  m.max_acc(Floats(2, 5.0f));
  m.disable_gravity_comp(true);
  m.disable_soft_limit(true);
}
inline void Fill(zum_msgs::msg::CartesianCommands& m) {
  FillArray(m.pose(), 0.5f);
  FillArray(m.wrench(), 10.0f);
  FillArray(m.velocity(), -1.0f);
  FillArray(m.acceleration(), 2.0f);
  m.max_linear_vel(0.5f);
  m.max_angular_vel(1.5f);
  m.max_linear_acc(2.5f);
  m.max_angular_acc(3.5f);
}
inline void Fill(zum_msgs::msg::MotionCommands& m) {
  // All eight bytes differ, so any swap or cut of the 64-bit number changes the value.
  m.sequence_num(0x0123456789ABCDEFull);
  Fill(m.joint_commands());
  Fill(m.cartesian_commands());
}

inline void Fill(korvel_hyb_msgs::msg::SystemStatus& m) {
  m.system_state(0xA5A5);
  m.safety_state(-2);
  // The two flag arrays get different patterns, indexes 0, 2, 4 against 1, 4, 7, so mixing them up
  // or shifting them by one shows.
  for (size_t i = 0; i < m.safety_inputs().size(); i += 2) m.safety_inputs()[i] = true;
  for (size_t i = 1; i < m.digital_inputs().size(); i += 3) m.digital_inputs()[i] = true;
}
inline void Fill(korvel_hyb_msgs::msg::BasicJointData& m) {
  // Each sequence starts at its own value, so two fields serialized in the wrong order do not read
  // back equal.
  m.link_position(Floats(7, 0.0f));
  m.motor_position(Floats(7, 1.0f));
  m.link_velocity(Floats(7, 2.0f));
  m.motor_velocity(Floats(7, 3.0f));
  m.torque(Floats(7, 4.0f));
  m.torque_dot(Floats(7, 5.0f));
  m.torque_ext(Floats(7, 6.0f));
  m.torque_interact(Floats(7, 7.0f));
  m.torque_des(Floats(7, 8.0f));
  m.temperature(Floats(7, 30.0f));
  m.link_contact_force(Floats(3, 9.0f));
  m.link_contact_pos(Floats(1, 10.0f));
}
inline void Fill(korvel_hyb_msgs::msg::BasicCartesianData& m) {
  FillArray(m.tcp_pose(), 0.1f);
  FillArray(m.tcp_velocity(), 0.2f);
  FillArray(m.flange_pose(), 0.3f);
  FillArray(m.ft_sensor_raw(), 0.4f);
  FillArray(m.ext_wrench_in_tcp(), 0.5f);
  FillArray(m.ext_wrench_in_tcp_raw(), 0.6f);
}
inline void Fill(korvel_hyb_msgs::msg::AllBasicStreamData& m) {
  Fill(m.system_status());
  Fill(m.joint());
  Fill(m.cartesian());
  Fill(m.server_time());
}
inline void Fill(korvel_hyb_msgs::msg::EventLog& m) {
  m.level(4);
  m.id(-40001);
  m.description("Joint 3 over temperature");
  // An empty string between filled ones checks that the fields after it are still read from the
  // right place.
  m.consequences("");
  m.probable_causes(std::string(400, 'c'));
  m.recommended_actions("Let it cool down.");
}
inline void Fill(korvel_hyb_msgs::msg::RPCRequest& m) { m.request_id(8); }
inline void Fill(korvel_hyb_msgs::msg::RPCReply& m) {
  m.request_id(3);
  m.success(true);
  m.string_container({"plan", "", "node", "3", "x", "y", "z", std::string(260, 'p')});
  m.float_container(Floats(6, 0.75f));
}

inline void Fill(teleop_msgs::msg::JointTeleopData& m) {
  FillArray(m.positions(), 1.5f);
  FillArray(m.velocities(), -0.25f);
  m.activated(true);
  m.pending_activation_sync(true);
}
inline void Fill(teleop_msgs::msg::CartTeleopData& m) {
  FillArray(m.effort_wrench(), 3.0f);
  m.engage(true);
  // Too large for 32 bits, so a narrowing on the way changes it.
  m.milliseconds_since_epoch(1700000000123LL);
}

// ---- payload helpers ---------------------------------------------------------

// Serializes through the type support into a payload sized by its size
// provider; the bytes written, header included.
template <class PST>
Bytes ToPayload(const typename PST::type& msg) {
  PST ts;
  // The type support takes non-const pointers even for reading, hence the casts; the message is
  // not meant to change.
  const uint32_t size = ts.getSerializedSizeProvider(const_cast<typename PST::type*>(&msg))();
  eprosima::fastrtps::rtps::SerializedPayload_t payload(size);
  // An empty result means failure. It cannot be mistaken for a message, as a successful one holds
  // at least the 4-byte header.
  if (!ts.serialize(const_cast<typename PST::type*>(&msg), &payload)) return {};
  // The copy ends at length, the bytes really written, because the buffer size is an upper bound.
  return Bytes(payload.data, payload.data + payload.length);
}

// Deserializes `bytes` through the type support into `msg`.
template <class PST>
bool FromPayload(const Bytes& bytes, typename PST::type& msg, uint16_t* encapsulation = nullptr) {
  PST ts;
  eprosima::fastrtps::rtps::SerializedPayload_t payload(static_cast<uint32_t>(bytes.size()));
  // memcpy must not be given a null pointer, even for zero bytes, and an empty vector may return
  // one.
  if (!bytes.empty()) std::memcpy(payload.data, bytes.data(), bytes.size());
  // The constructor reserves the buffer but leaves length at zero, so without this line the
  // deserializer would see no data.
  payload.length = static_cast<uint32_t>(bytes.size());
  // On failure msg may hold a mix of old and new values, so callers have to look at the result
  // before using it.
  const bool ok = ts.deserialize(&payload, &msg);
  if (encapsulation != nullptr) *encapsulation = payload.encapsulation;
  return ok;
}

}  // namespace korvel_msgs_test
