// The implementation object behind korvel::zum::Robot. Shared with the robot
// model, which takes its own share of the client from here.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zum/robot.h"
#include "zum/robot_types.h"
#include "zum/wire/protocol.h"
#include "zum/zum_impl/zum_client.h"

namespace korvel {
namespace zum {

class Robot::Impl {
 public:
  Impl(const std::string& serial_number, const std::vector<std::string>& whitelist,
       bool verbose, bool lite);
  virtual ~Impl();

  // States.
  Mode mode() const;
  RobotStates states() const;
  bool stopped() const;
  OperationalStatus operational_status() const;

  // Mode switch (SwitchMode and Stop). The motion commands are Robot's own
  // methods (robot.cpp), over the members and checks below.
  void SwitchMode(Mode mode);

  // `procedure` of the operations client with integer arguments only.
  QelSt Call(zum_wire::Procedure procedure, const std::vector<int32_t>& ints = {});

  std::array<std::string, kModelNamesSize> model_names;
  std::shared_ptr<korvel::zum_impl::ZUMClient> client;
  uint64_t command_sequence = 0;
  int32_t model_index = 0;
  RobotInfo robot_info;
  bool verbose = false;
  bool lite = false;
  // Guards command_sequence and the motion-command message: a mode switch
  // or stop on one thread never interleaves with a 1 ms write on another.
  // Uncontended in normal use, so it costs the streaming path one atomic.
  std::mutex command_mutex;

  // Checks of the motion commands.
  // Throws std::logic_error when this robot has no motion-command writer.
  void RequireFull(const char* tag) const;
  // The robot's current control mode read as a signed 16-bit value.
  int CurrentCtrlMode() const;
  // Throws TimelinessLimitReached (a std::runtime_error), once, when the
  // timeliness monitor has seen the failure limit reached since the last
  // call.
  void ThrowIfTimelinessLimitReached();
  // After a real-time command was written (the streaming thread, under
  // command_mutex): the pace record takes it.
  void NoteStreamed() noexcept;

  // The pace of the real-time commands since the count of late-command
  // reports began afresh (client->timeliness_epoch): written by the
  // streaming calls under command_mutex, read when one of them reports the
  // limit.
  struct StreamPace {
    uint32_t epoch = 0;
    uint64_t streamed = 0;
    int64_t last_ns = 0;
    int64_t longest_gap_ns = 0;
    int64_t longest_gap_end_ns = 0;
  };
  StreamPace pace;
};

// "[korvel::zum::Robot::<method>]": the prefix of a Robot method's messages.
inline std::string Tag(const char* method) {
  return std::string("[korvel::zum::Robot::") + method + "]";
}

inline bool IsOk(const QelSt& st) { return st.code == korvel::zum_impl::kStatusOk; }

// Whether every element has magnitude at most 0.017 (empty counts as still).
bool IsStill(const std::vector<double>& motor_velocity);

}  // namespace zum
}  // namespace korvel
