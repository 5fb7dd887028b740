// Line commands that script simulated robots (the executable reads them on
// standard input; tests may run them in process).
//
// A line is "[SERIAL] COMMAND [ARGS...]". SERIAL (in either separator form)
// picks one robot; without it a command applies to every robot, and a query
// needs a single robot. Every line gets exactly one reply line, starting
// with "ok" or "error". Blank lines and lines starting with "#" get none.
//
//   estop press|release               emergency stop
//   fault [sticky]                    raise a fault (sticky: never clears)
//   clear_fault_delay MS|never        delay before procedure 2 clears a fault
//   manual on|off                     manual mode (system state 2)
//   reduced on|off                    reduced safety state (10)
//   recovery on [JOINT [EXCESS]]|off  safety state 9, JOINT beyond its limit
//   safety_state N | system_state N   raw states
//   safety_input I 0|1 | digital_input I 0|1
//   program_running on|off
//   wrench FX FY FZ MX MY MZ          external wrench at the TCP, world axes
//   joint_torque T1 .. Tn             external joint torques
//   external clear                    remove wrench and joint torques
//   ft_offset F1 .. F6                force-torque sensor offset
//   wall on PX PY PZ NX NY NZ [K [D]] a wall the TCP can touch: the plane
//                                     through P with outward normal N
//                                     (world axes; K N/m, D N s/m)
//   wall off                          remove the wall
//   never_stops on|off                IDLE never brings the arm to rest
//   link lost|up                      stop / resume all traffic
//   reply KIND [COUNT|forever] [ID|any] [hyb]
//                                     KIND: drop wrong_id fail short duplicate
//   reply delay MS [COUNT|forever] [ID|any] [hyb]
//   reply clear
//   version TEXT                      protocol version reported (procedure 3)
//   info_reply INTS [FLOATS]|clear    raw robot-information reply
//                                     (comma-separated lists)
//   timeliness COUNT SPACING_MS       force flagged state samples
//   event LEVEL ID TEXT[|TEXT|TEXT|TEXT]
//   hand_joint J hold [Q|here [K [D]]] an operator's hand on joint J (0-based,
//                                     external axes first): a spring-damper
//                                     pulling it to Q rad (default: where it is)
//   hand_joint J ramp Q SPEED [K [D]]  ... from where it is to Q at SPEED rad/s
//   hand_joint J sine AMP HZ [K [D]]   ... AMP sin(2 pi HZ t) about where it is
//   hand_joint J off | hand_joint off  let go of joint J / of every joint
//                                     (K N m/rad, default 500; D N m s/rad or
//                                     "auto": 0.7 of critical, the default)
//   hand_cart hold [X Y Z|here [K [D [KR [DR]]]]]
//   hand_cart ramp X Y Z SPEED [K [D [KR [DR]]]]
//   hand_cart sine AX AY AZ HZ [K [D [KR [DR]]]]
//   hand_cart off                     the same on the TCP (world frame, m, m/s;
//                                     K N/m, default 1000; D N s/m; KR N m/rad
//                                     holds the orientation it grabbed, default
//                                     0; DR N m s/rad; D, DR "auto" by default)
//   hands                             "ok hands held=.. path=.. torque=..
//                                     cart=0|1 cart_path=X,Y,Z wrench=F,M"
//                                     (hand torques and wrench on the robot)
//   status                            "ok status key=value ..." (q, dq, tcp,
//                                     tau_ext, wrench_tcp: as published)
//   requests [ID [hyb]]               "ok requests count=N ids=..."
//   wait_client MS [lite]             wait until a client has matched
//   arrivals start N | arrivals dump PATH
//   quit
#pragma once

#include <string>
#include <vector>

#include "sim/sim_robot.h"

namespace korvel {
namespace sim {

class LineCommands {
 public:
  explicit LineCommands(std::vector<SimRobot*> robots);

  // Runs one line and returns its reply line (empty for a blank or comment
  // line). `quit` is set by "quit".
  std::string Execute(const std::string& line, bool& quit);

 private:
  std::string Run(SimRobot& robot, const std::vector<std::string>& args) const;
  std::string Query(SimRobot& robot, const std::vector<std::string>& args) const;

  std::vector<SimRobot*> robots_;
};

// Reads a tool file ("key = value" lines: name, mass, CoM, inertia,
// tcp_location; "#" starts a comment). Throws std::invalid_argument.
ToolConfig ParseToolText(const std::string& text);

// Comma- or blank-separated numbers. Throws std::invalid_argument.
std::vector<double> ParseNumberList(const std::string& text);

}  // namespace sim
}  // namespace korvel
