/*
 * Turns one text line into calls on simulated robots and builds the single reply line. Execute()
 * splits the line into words, resolves an optional leading serial number to one robot, then hands
 * the words to Query() for the commands that read or wait on one robot, or to Run() once per
 * target robot for those that change state. The helpers signal bad input by throwing, and
 * Execute() turns the exception into an "error" reply, so the branches below need no error returns
 * of their own. The command table feeds both help texts and the check that tells a command name
 * from a mistyped serial number. The tool-file and number-list parsers share the same word
 * splitter.
 */
#include "sim/line_commands.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "sim/parse_number.h"

namespace korvel {
namespace sim {

namespace {

// Splits at any white space, so tabs, repeated blanks and a trailing carriage return vanish and no
// word is ever empty. Execute() relies on that when it reads args[0][0].
std::vector<std::string> Split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

double Number(const std::string& s) { return ParseNumber(s); }

// Goes through a double, so the whole-number test is a comparison with floor(). NaN fails that
// comparison and infinity fails the bound. The bound of 2e9 lies below the largest 32-bit int
// (2147483647), which keeps the callers' casts to int in range. Example: "2.5" and "3000000000"
// both throw, "-7" gives -7.
long Integer(const std::string& s) {
  const double v = Number(s);
  if (v != std::floor(v) || std::fabs(v) > 2e9) throw std::invalid_argument("not an integer: " + s);
  return static_cast<long>(v);
}

// Matches exact lower-case spellings; "ON" or "yes" throws rather than counting as off.
bool OnOff(const std::string& s) {
  if (s == "on" || s == "1" || s == "true") return true;
  if (s == "off" || s == "0" || s == "false") return false;
  throw std::invalid_argument("expected on or off, got " + s);
}

// `n` counts the command word too, so a command with one argument asks for 2. It checks only the
// minimum: surplus words pass, and a branch that wants to refuse them must do so itself. `a` must
// not be empty, since a[0] goes into the message.
void Need(const std::vector<std::string>& a, size_t n) {
  if (a.size() < n) throw std::invalid_argument("missing arguments for " + a[0]);
}

// Comma-separated without blanks, so a whole list stays one word of a reply. An empty list gives
// an empty string, as in "ids=".
template <typename T>
std::string Join(const std::vector<T>& v) {
  std::ostringstream out;
  out.precision(9);
  for (size_t i = 0; i < v.size(); ++i) out << (i ? "," : "") << v[i];
  return out.str();
}

// Copies the array into a vector so that both containers print by the same rules.
template <typename T, size_t N>
std::string Join(const std::array<T, N>& v) {
  return Join(std::vector<T>(v.begin(), v.end()));
}

}  // namespace

// Commas become blanks before the split, so "1,2 3" gives three numbers and doubled or trailing
// commas add no entry. Empty text gives an empty list; callers that need a certain count must
// check it.
std::vector<double> ParseNumberList(const std::string& text) {
  std::string t = text;
  for (char& c : t) {
    if (c == ',') c = ' ';
  }
  std::vector<double> out;
  for (const std::string& w : Split(t)) out.push_back(Number(w));
  return out;
}

// Keys may come in any order and none is required: a key that is missing leaves its ToolConfig
// default, and a repeated key overwrites the earlier value.
ToolConfig ParseToolText(const std::string& text) {
  ToolConfig tool;
  std::istringstream in(text);
  std::string line;
  // Checks the count before it writes, because `out` is a bare pointer into a field of exactly `n`
  // doubles; a longer list would run past its end.
  auto fill = [](const std::string& value, double* out, size_t n, const std::string& key) {
    const std::vector<double> v = ParseNumberList(value);
    if (v.size() != n) throw std::invalid_argument("tool " + key + " needs " + std::to_string(n) + " values");
    for (size_t i = 0; i < n; ++i) out[i] = v[i];
  };
  while (std::getline(in, line)) {
    const size_t hash = line.find('#');
    // The comment is cut before the search for "=", so an "=" inside a comment does not make the
    // line a setting.
    if (hash != std::string::npos) line.erase(hash);
    const size_t eq = line.find('=');
    // Lines left blank, including those that held only a comment, are skipped; any other text
    // without "=" is an error.
    if (eq == std::string::npos) {
      if (!Split(line).empty()) throw std::invalid_argument("tool line without \"=\": " + line);
      continue;
    }
    // Splitting the key trims the blanks around it and exposes a key of zero or several words,
    // such as "= 3" or "tool mass = 3".
    const std::vector<std::string> key_words = Split(line.substr(0, eq));
    if (key_words.size() != 1) throw std::invalid_argument("bad tool key in: " + line);
    const std::string& key = key_words[0];
    const std::string value = line.substr(eq + 1);
    if (key == "name") {
      const std::vector<std::string> w = Split(value);
      if (w.size() != 1) throw std::invalid_argument("tool name must be one word");
      tool.name = w[0];
    } else if (key == "mass") {
      fill(value, &tool.mass, 1, key);
    } else if (key == "CoM") {
      fill(value, tool.com.data(), 3, key);
    } else if (key == "inertia") {
      fill(value, tool.inertia.data(), 6, key);
    } else if (key == "tcp_location") {
      fill(value, tool.tcp_location.data(), 7, key);
    } else {
      throw std::invalid_argument("unknown tool key: " + key);
    }
  }
  return tool;
}

// Every command form: the help listing of `korvel_sim_robot --help`, the
// reply to "help", and the names Execute() tells apart from serial numbers.
const std::vector<LineCommandHelp>& LineCommandTable() {
  // Built on the first call and shared from then on. The first word of each usage must be the
  // exact command name, as IsCommandName() compares against it. A new command needs an entry here
  // as well as a branch in Run() or Query(). Without the entry, a name containing a digit and one
  // underscore would be answered as an unknown robot. Usages must not contain " ; ", which
  // separates them in the help reply.
  static const std::vector<LineCommandHelp> table = {
      // --- safety and system states ---
      {"estop press|release", "emergency stop"},
      {"fault [sticky]", "raise a fault (sticky: never clears)"},
      {"clear_fault_delay MS|never", "delay before a fault-clearing request (procedure 2) clears a fault"},
      {"manual on|off", "manual mode (system state 2)"},
      {"reduced on|off", "reduced safety state (10)"},
      {"recovery on [JOINT [EXCESS]]|off",
       "safety state 9, joint JOINT (default 0) EXCESS rad (default 0.1) beyond its limit"},
      {"safety_state N", "raw safety state"},
      {"system_state N", "raw system state"},
      {"safety_input I 0|1", "safety input I"},
      {"digital_input I 0|1", "digital input I"},
      {"program_running on|off", "a program runs (the robot is busy)"},
      // --- forces on the arm ---
      {"wrench FX FY FZ MX MY MZ", "external wrench at the TCP, world axes (N, N m)"},
      {"joint_torque T1 .. Tn", "external joint torques (N m), one per joint"},
      {"external clear", "remove the wrench and the joint torques"},
      {"ft_offset F1 .. F6", "force-torque sensor offset"},
      {"wall on PX PY PZ NX NY NZ [K [D]]",
       "a wall the TCP can touch: the plane through P with outward normal N (world axes, m; K N/m, D N s/m)"},
      {"wall off", "remove the wall"},
      {"never_stops on|off", "IDLE never brings the arm to rest"},
      // --- the link and the replies ---
      {"link lost|up", "stop / resume all traffic"},
      {"reply drop|wrong_id|fail|short|duplicate [COUNT|forever] [ID|any] [hyb]",
       "spoil the next COUNT replies (default 1) to procedure ID (default any) of the operations pair "
       "(hyb: of the data pair)"},
      {"reply delay MS [COUNT|forever] [ID|any] [hyb]", "delay those replies by MS"},
      {"reply clear", "no more spoilt or delayed replies"},
      {"version TEXT", "protocol version reported (procedure 3)"},
      {"info_reply INTS [FLOATS]|clear", "raw robot-information reply (comma-separated lists)"},
      {"timeliness COUNT SPACING_MS", "force COUNT state samples flagged for late commands, SPACING_MS apart"},
      {"bad_orientation tcp|flange zero|nan|FACTOR [COUNT|forever] | bad_orientation off",
       "the next COUNT state samples (default 1) report the TCP (flange) orientation as a zero, NaN or scaled "
       "quaternion; the arm is not changed"},
      {"bad_joints link_position|link_velocity|torque_ext nan|inf|short [COUNT|forever] | bad_joints off",
       "the next COUNT state samples (default 1) report the field's last joint as NaN or infinite, or leave it "
       "out (short); the arm is not changed"},
      {"event LEVEL ID TEXT[|TEXT|TEXT|TEXT]",
       "publish an event-log entry: description|consequences|probable causes|recommended actions"},
      // --- plans, primitives, global variables (see LineCommandTable) ---
      {"plans NAME...", "plan names listed by procedure 23"},
      {"plan_node_ms MS|never", "duration of one plan node"},
      {"zero_ft_delay MS", "delay of ZeroFTSensor before it reports 'terminated = 1'"},
      {"ptp_unreachable on|off", "every MovePTP target counts as unreachable"},
      {"corrupt_states N", "the next N primitive-state replies hold an empty entry"},
      {"global NAME VALUE...", "add or replace a global variable"},
      // --- an operator's hands ---
      {"hand_joint J hold [Q|here [K [D]]]",
       "a hand on joint J (0-based, external axes first): a spring-damper pulling it to Q rad (default: "
       "where it is); K N m/rad (default 500), D N m s/rad or auto (0.7 of critical, the default)"},
      {"hand_joint J ramp Q SPEED [K [D]]", "... from where it is to Q at SPEED rad/s, then held"},
      {"hand_joint J sine AMP HZ [K [D]]", "... AMP sin(2 pi HZ t) about where it is"},
      {"hand_joint J off | hand_joint off", "let go of joint J / of every joint"},
      {"hand_cart hold [X Y Z|here [K [D [KR [DR]]]]]",
       "a hand on the TCP, holding it at X Y Z (world, m; default: where it is); K N/m (default 1000), "
       "D N s/m, KR N m/rad holds the orientation it grabbed (default 0), DR N m s/rad; D, DR auto by "
       "default"},
      {"hand_cart ramp X Y Z SPEED [K [D [KR [DR]]]]", "... straight to X Y Z at SPEED m/s, then held"},
      {"hand_cart sine AX AY AZ HZ [K [D [KR [DR]]]]", "... A sin(2 pi HZ t) about where it is"},
      {"hand_cart off", "let go of the TCP"},
      // --- queries (one robot) ---
      {"hands",
       "\"ok hands held=.. path=.. torque=.. cart=0|1 cart_path=X,Y,Z wrench=F,M\": the hands' torques and "
       "wrench on the robot"},
      {"status",
       "\"ok status serial=.. mode=.. safety=.. system=.. estop=.. link=.. heartbeats=.. commands=.. "
       "rejected=.. seq=.. timeliness=.. states=.. q=.. dq=.. tcp=.. outputs=.. tau_ext=.. wrench_tcp=..\" "
       "(as published)"},
      {"requests [ID [hyb]]", "\"ok requests count=N ids=..\": requests received (data pair ids negative)"},
      {"wait_client MS [lite]", "wait up to MS until a client (a lite one: no heartbeat) has matched"},
      {"arrivals start N", "log the arrival of the next N motion commands"},
      {"arrivals dump PATH", "write the arrivals to PATH, one \"SEQUENCE NANOSECONDS\" line each"},
      // --- this process ---
      {"help", "\"ok help\" and every command form on one line, separated by \" ; \""},
      {"quit", "shut every robot down and exit"},
  };
  return table;
}

// Two columns: the usage, padded to 46 characters plus a gap of 2, then the description wrapped at
// column 100. The indent counts towards the 100, and a negative indent is taken as 0. With indent
// 2, descriptions start after 50 characters and have 50 left.
std::string LineCommandHelpText(int indent) {
  constexpr size_t kUsageWidth = 46;
  constexpr size_t kLineWidth = 100;
  const std::string pad(static_cast<size_t>(indent > 0 ? indent : 0), ' ');
  const std::string what_pad = pad + std::string(kUsageWidth + 2, ' ');
  std::ostringstream out;
  for (const LineCommandHelp& c : LineCommandTable()) {
    std::string line = pad + c.usage;
    // A usage wider than its column gets a line of its own, and the description starts on the next
    // one at the usual column.
    if (line.size() > pad.size() + kUsageWidth) {
      out << line << "\n";
      line = what_pad;
    } else {
      line.resize(what_pad.size(), ' ');
    }
    std::istringstream words(c.what);
    std::string w;
    bool first = true;
    while (words >> w) {
      // The 1 is the blank before the word: at 92 characters a 7-letter word still fits (100), an
      // 8-letter word wraps (101). The first word on a line is never wrapped, so a word wider than
      // the column is printed overlong instead of producing blank lines.
      if (!first && line.size() + 1 + w.size() > kLineWidth) {
        out << line << "\n";
        line = what_pad;
        first = true;
      }
      line += (first ? "" : " ") + w;
      first = false;
    }
    out << line << "\n";
  }
  return out.str();
}

std::string LineCommandHelpLine() {
  std::string reply = "ok help";
  bool first = true;
  for (const LineCommandHelp& c : LineCommandTable()) {
    reply += first ? " " : " ; ";
    reply += c.usage;
    first = false;
  }
  return reply;
}

namespace {

// A command's name: the first word of one of the table's forms.
bool IsCommandName(const std::string& word) {
  // A match must end at the end of the usage or at a blank. So "hand_joint" matches "hand_joint J
  // hold ...", while "hand" does not, because the next character is "_".
  for (const LineCommandHelp& c : LineCommandTable()) {
    const std::string usage = c.usage;
    if (usage.compare(0, word.size(), word) == 0 && (usage.size() == word.size() || usage[word.size()] == ' ')) {
      return true;
    }
  }
  return false;
}

// Whether a word that names no command reads as a serial number: one
// separator ("-" or "_") and, since command names are lower-case words
// joined by "_", either a "-" or a character no command name has.
bool LooksLikeSerial(const std::string& word) {
  size_t dashes = 0, underscores = 0;
  bool other = false;
  for (char c : word) {
    if (c == '-') ++dashes;
    else if (c == '_') ++underscores;
    else if (c < 'a' || c > 'z') other = true;
  }
  // No separator, or more than one, is not a serial number, so a mistyped "wrensh" or
  // "zero_ft_dely" goes on to Run() and is reported as an unknown command.
  if (dashes + underscores != 1) return false;
  // "arm-one" and "Arm4_012" read as serial numbers; "hand_jont" has one underscore and only
  // lower-case letters, so it counts as a mistyped command.
  return dashes == 1 || other;
}

}  // namespace

// Keeps the pointers without taking ownership: the robots must outlive this object, and none may
// be null, as Execute() dereferences each one.
LineCommands::LineCommands(std::vector<SimRobot*> robots) : robots_(std::move(robots)) {}

std::string LineSplitter::OverlongReply() {
  return "error line longer than " + std::to_string(kMaxLineBytes) + " bytes; the rest of it is ignored";
}

// `quit` is only ever set to true, so the caller must start it at false. The order of the steps
// matters: the serial number is resolved and removed first, so that afterwards args[0] is the
// command whether or not a robot was named.
std::string LineCommands::Execute(const std::string& line, bool& quit) {
  std::vector<std::string> args = Split(line);
  if (args.empty() || args[0][0] == '#') return "";
  try {
    // Every robot is a target until a serial number narrows the list to one.
    std::vector<SimRobot*> targets = robots_;
    const std::string serial = NormaliseSerial(args[0]);
    bool addressed = false;
    for (SimRobot* r : robots_) {
      if (r->serial_number() == serial) {
        targets = {r};
        args.erase(args.begin());
        if (args.empty()) return "error missing command";
        addressed = true;
        break;
      }
    }
    // Skipped once a robot was found, since args[0] is then the command. The table is asked before
    // the shape test so that a real command name is never mistaken for a serial number.
    if (!addressed && !IsCommandName(args[0]) && LooksLikeSerial(args[0])) return "error no robot " + args[0];
    const std::string& cmd = args[0];
    // Ends the whole process's run even when a robot was named; the serial number has no effect
    // here.
    if (cmd == "quit") {
      quit = true;
      return "ok quit";
    }
    if (cmd == "help") return LineCommandHelpLine();
    // This list must match the branches of Query(), which treats any name it does not test for as
    // "arrivals". A command absent from the list goes to Run().
    if (cmd == "status" || cmd == "requests" || cmd == "arrivals" || cmd == "wait_client" || cmd == "hands") {
      if (targets.size() != 1) return "error name one robot for " + cmd;
      return Query(*targets[0], args);
    }
    std::string reply;
    // The replies are alike ("ok" and the command), so keeping the last one loses nothing. A throw
    // ends the loop: robots before it have taken the command, those after it have not. Malformed
    // words already throw at the first robot, before anything has changed.
    for (SimRobot* r : targets) reply = Run(*r, args);
    return reply;
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
}

// Each branch parses all the words it uses before its one call on the robot, so a malformed line
// leaves the robot as it was; new branches should keep that order. Link and reply commands act on
// the SimRobot, the others on its core.
std::string LineCommands::Run(SimRobot& robot, const std::vector<std::string>& a) const {
  RobotCore& core = robot.core();
  const std::string& cmd = a[0];
  if (cmd == "estop") {
    Need(a, 2);
    if (a[1] == "press") core.PressEstop();
    else if (a[1] == "release") core.ReleaseEstop();
    else throw std::invalid_argument("estop press or release");
  } else if (cmd == "fault") {
    core.RaiseFault(a.size() > 1 && a[1] == "sticky");
  } else if (cmd == "clear_fault_delay") {
    Need(a, 2);
    // Words are in milliseconds and the core takes seconds: "250" becomes 0.25. A negative value
    // stands for "never".
    core.SetClearFaultDelay(a[1] == "never" ? -1.0 : Number(a[1]) / 1000.0);
  } else if (cmd == "manual") {
    Need(a, 2);
    core.SetManual(OnOff(a[1]));
  } else if (cmd == "reduced") {
    Need(a, 2);
    core.SetReduced(OnOff(a[1]));
  } else if (cmd == "recovery") {
    Need(a, 2);
    const bool on = OnOff(a[1]);
    // The defaults are also passed for "recovery off", where JOINT and EXCESS may be left out.
    const int joint = a.size() > 2 ? static_cast<int>(Integer(a[2])) : 0;
    const double excess = a.size() > 3 ? Number(a[3]) : 0.1;
    core.SetRecovery(on, joint, excess);
  } else if (cmd == "safety_state") {
    Need(a, 2);
    core.SetSafetyState(static_cast<int16_t>(Integer(a[1])));
  } else if (cmd == "system_state") {
    Need(a, 2);
    core.SetSystemState(static_cast<uint16_t>(Integer(a[1])));
  } else if (cmd == "safety_input" || cmd == "digital_input") {
    Need(a, 3);
    const int i = static_cast<int>(Integer(a[1]));
    if (cmd == "safety_input") core.SetSafetyInput(i, OnOff(a[2]));
    else core.SetDigitalInput(i, OnOff(a[2]));
  } else if (cmd == "program_running") {
    Need(a, 2);
    core.SetProgramRunning(OnOff(a[1]));
  } else if (cmd == "wrench" || cmd == "ft_offset") {
    Need(a, 7);
    std::array<double, 6> w{};
    for (size_t i = 0; i < 6; ++i) w[i] = Number(a[i + 1]);
    if (cmd == "wrench") core.SetExternalWrench(w);
    else core.SetFtOffset(w);
  } else if (cmd == "joint_torque") {
    // The number of values is not compared with the joint count here; the list goes to the core as
    // typed, empty if no value follows.
    std::vector<double> t;
    for (size_t i = 1; i < a.size(); ++i) t.push_back(Number(a[i]));
    core.SetExternalJointTorque(t);
  } else if (cmd == "external") {
    Need(a, 2);
    if (a[1] != "clear") throw std::invalid_argument("external clear");
    core.ClearExternal();
  } else if (cmd == "never_stops") {
    Need(a, 2);
    core.SetNeverStops(OnOff(a[1]));
  } else if (cmd == "link") {
    Need(a, 2);
    if (a[1] == "lost") robot.SetLinkLost(true);
    else if (a[1] == "up") robot.SetLinkLost(false);
    else throw std::invalid_argument("link lost or up");
  } else if (cmd == "reply") {
    Need(a, 2);
    if (a[1] == "clear") {
      robot.ClearReplyFaults();
      return "ok reply";
    }
    ReplyFault f;
    // `next` is the index of the first optional word, which "delay" shifts by one for its MS. The
    // optional words are positional, so "hyb" needs COUNT and ID before it. Example: "reply delay
    // 50 3 any hyb" gives delay_ms 50, next 3, count 3, procedure_id -1 and hyb true.
    size_t next = 2;
    if (a[1] == "drop") f.kind = ReplyFaultKind::kDrop;
    else if (a[1] == "wrong_id") f.kind = ReplyFaultKind::kWrongId;
    else if (a[1] == "fail") f.kind = ReplyFaultKind::kFailure;
    else if (a[1] == "short") f.kind = ReplyFaultKind::kShort;
    else if (a[1] == "duplicate") f.kind = ReplyFaultKind::kDuplicate;
    else if (a[1] == "delay") {
      Need(a, 3);
      f.kind = ReplyFaultKind::kDelay;
      f.delay_ms = static_cast<int>(Integer(a[2]));
      next = 3;
    } else {
      throw std::invalid_argument("unknown reply fault " + a[1]);
    }
    // -1 stands for "forever" here and for "any" in the next field. Words left out keep the
    // defaults of ReplyFault.
    if (a.size() > next) f.count = a[next] == "forever" ? -1 : static_cast<int>(Integer(a[next]));
    if (a.size() > next + 1) f.procedure_id = a[next + 1] == "any" ? -1 : static_cast<int>(Integer(a[next + 1]));
    if (a.size() > next + 2) {
      if (a[next + 2] != "hyb") throw std::invalid_argument("expected hyb");
      f.hyb = true;
    }
    robot.InjectReplyFault(f);
  } else if (cmd == "version") {
    Need(a, 2);
    core.SetProtocolVersion(a[1]);
  } else if (cmd == "info_reply") {
    Need(a, 2);
    if (a[1] == "clear") {
      core.OverrideInfoReply(false, {}, {});
    } else {
      // Each list has to be a single word with commas, because the line was already split at
      // blanks; a second word is taken as the list of floats.
      std::vector<int32_t> ints;
      for (double v : ParseNumberList(a[1])) ints.push_back(static_cast<int32_t>(v));
      std::vector<float> floats;
      if (a.size() > 2) {
        for (double v : ParseNumberList(a[2])) floats.push_back(static_cast<float>(v));
      }
      core.OverrideInfoReply(true, ints, floats);
    }
  } else if (cmd == "timeliness") {
    Need(a, 3);
    core.ForceTimelinessFailures(static_cast<int>(Integer(a[1])), static_cast<int>(Integer(a[2])));
  } else if (cmd == "bad_orientation") {
    Need(a, 2);
    if (a[1] == "off") {
      core.SpoilOrientation(false, 1.0, 0);
    } else {
      Need(a, 3);
      if (a[1] != "tcp" && a[1] != "flange") throw std::invalid_argument("tcp or flange");
      const double factor = a[2] == "zero" ? 0.0 : a[2] == "nan" ? std::nan("") : Number(a[2]);
      // "forever" is passed on as -1, so a typed negative number has to be refused or it would
      // mean the same. The test below may read a[3] because a missing COUNT gives 1, and a
      // negative count therefore implies a fourth word.
      const long count = a.size() < 4 ? 1 : a[3] == "forever" ? -1 : Integer(a[3]);
      if (count < 0 && a[3] != "forever") throw std::invalid_argument("COUNT must not be negative");
      core.SpoilOrientation(a[1] == "flange", factor, count);
    }
  } else if (cmd == "bad_joints") {
    Need(a, 2);
    if (a[1] == "off") {
      // The count of 0 is what ends the spoiling; the field and the kind are only there to fill
      // the call.
      core.SpoilJointField(JointField::kLinkPosition, JointSpoil::kNaN, 0);
    } else {
      Need(a, 3);
      // Left unset on purpose: every path through the chain either assigns it or throws.
      JointField field;
      if (a[1] == "link_position") field = JointField::kLinkPosition;
      else if (a[1] == "link_velocity") field = JointField::kLinkVelocity;
      else if (a[1] == "torque_ext") field = JointField::kTorqueExt;
      else throw std::invalid_argument("link_position, link_velocity or torque_ext");
      JointSpoil how;
      if (a[2] == "nan") how = JointSpoil::kNaN;
      else if (a[2] == "inf") how = JointSpoil::kInfinite;
      else if (a[2] == "short") how = JointSpoil::kShort;
      else throw std::invalid_argument("nan, inf or short");
      const long count = a.size() < 4 ? 1 : a[3] == "forever" ? -1 : Integer(a[3]);
      if (count < 0 && a[3] != "forever") throw std::invalid_argument("COUNT must not be negative");
      core.SpoilJointField(field, how, count);
    }
  } else if (cmd == "event") {
    Need(a, 4);
    EventRecord e;
    const long level = Integer(a[1]);
    // Levels other than 1 to 4 travel as well: the client stores them unlogged.
    if (level < 0 || level > 65535) throw std::invalid_argument("event levels are 0 to 65535");
    e.level = static_cast<uint16_t>(level);
    e.id = static_cast<int32_t>(Integer(a[2]));
    std::string text;
    // The text was split at blanks and is put back with single ones, so runs of blanks shrink to
    // one.
    for (size_t i = 3; i < a.size(); ++i) text += (i > 3 ? " " : "") + a[i];
    std::vector<std::string> parts;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, '|')) parts.push_back(part);
    // Exactly four parts are read below: missing ones become empty and those beyond the fourth are
    // dropped. Example: "event 2 17 Low air|Arm slows" gives the description "Low air", the
    // consequences "Arm slows" and two empty texts.
    parts.resize(4);
    e.description = parts[0];
    e.consequences = parts[1];
    e.probable_causes = parts[2];
    e.recommended_actions = parts[3];
    core.PublishEvent(e);
  // --- plans, primitives, global variables (see LineCommandTable) ---
  } else if (cmd == "plans") {
    // Replaces the list as a whole; "plans" without names passes an empty one.
    core.SetPlans(std::vector<std::string>(a.begin() + 1, a.end()));
  } else if (cmd == "plan_node_ms") {
    Need(a, 2);
    core.SetPlanNodeDuration(a[1] == "never" ? -1.0 : Number(a[1]) / 1000.0);
  } else if (cmd == "zero_ft_delay") {
    Need(a, 2);
    core.SetZeroFtDelay(Number(a[1]) / 1000.0);
  } else if (cmd == "ptp_unreachable") {
    Need(a, 2);
    core.SetPtpUnreachable(OnOff(a[1]));
  } else if (cmd == "corrupt_states") {
    Need(a, 2);
    core.CorruptPrimitiveStates(static_cast<int>(Integer(a[1])));
  } else if (cmd == "global") {
    Need(a, 3);
    std::string value;
    for (size_t i = 2; i < a.size(); ++i) value += (i > 2 ? " " : "") + a[i];
    core.SetGlobalVariable(a[1], value);
  // --- contact ---
  } else if (cmd == "wall") {
    Need(a, 2);
    // "wall off" needs no geometry and passes the default configuration with `enabled` false. For
    // "wall on", words 2 to 4 are the point, 5 to 7 the normal, and 8 and 9 the optional stiffness
    // and damping.
    WallConfig wall;
    wall.enabled = OnOff(a[1]);
    if (wall.enabled) {
      Need(a, 8);
      for (size_t i = 0; i < 3; ++i) {
        wall.point[i] = Number(a[2 + i]);
        wall.normal[i] = Number(a[5 + i]);
      }
      if (a.size() > 8) wall.stiffness = Number(a[8]);
      if (a.size() > 9) wall.damping = Number(a[9]);
    }
    core.SetWall(wall);
  // --- operator hands ---
  } else if (cmd == "hand_joint") {
    Need(a, 2);
    if (a[1] == "off") {
      // A negative joint tells ReleaseJointHand() to let go of every joint.
      core.ReleaseJointHand(-1);
      return "ok " + cmd;
    }
    Need(a, 3);
    const int joint = static_cast<int>(Integer(a[1]));
    if (a[2] == "off") {
      // Must be refused here: passed on, "hand_joint -1 off" would release all joints. Joints
      // beyond the last one are refused by the core.
      if (joint < 0) throw std::invalid_argument("no joint " + a[1]);
      core.ReleaseJointHand(joint);
      return "ok " + cmd;
    }
    JointHandConfig h;
    // `next` marks where the optional K and D begin, which depends on the path. "hand_joint 2 ramp
    // 0.5 0.1 300 auto" has next 5, so K is 300 and D is auto. After "hold", the position or
    // "here" must be written before K can be given.
    size_t next = 3;
    if (a[2] == "hold") {
      h.path = JointHandConfig::Path::kHold;
      if (a.size() > 3) {
        h.here = a[3] == "here";
        if (!h.here) h.position = Number(a[3]);
        next = 4;
      }
    } else if (a[2] == "ramp") {
      Need(a, 5);
      h.path = JointHandConfig::Path::kRamp;
      h.position = Number(a[3]);
      h.speed = Number(a[4]);
      next = 5;
    } else if (a[2] == "sine") {
      Need(a, 5);
      h.path = JointHandConfig::Path::kSine;
      h.amplitude = Number(a[3]);
      h.frequency_hz = Number(a[4]);
      next = 5;
    } else {
      throw std::invalid_argument("hand_joint J hold|ramp|sine|off");
    }
    if (a.size() > next) h.stiffness = Number(a[next]);
    // A negative damping makes SetJointHand() derive it from the stiffness and the joint's
    // inertia.
    if (a.size() > next + 1) h.damping = a[next + 1] == "auto" ? -1.0 : Number(a[next + 1]);
    // Without this check a surplus word would be ignored silently and the command would still
    // answer "ok".
    if (a.size() > next + 2) throw std::invalid_argument("too many arguments for hand_joint");
    core.SetJointHand(joint, h);
  } else if (cmd == "hand_cart") {
    Need(a, 2);
    if (a[1] == "off") {
      core.ReleaseCartesianHand();
      return "ok " + cmd;
    }
    CartesianHandConfig h;
    size_t next = 2;
    // Reads three coordinates starting at word `from`, checking first that they are there; "hold X
    // Y" would otherwise read past the end of the words.
    auto three = [&](size_t from, std::array<double, 3>& out) {
      Need(a, from + 3);
      for (size_t i = 0; i < 3; ++i) out[i] = Number(a[from + i]);
    };
    if (a[1] == "hold") {
      h.path = CartesianHandConfig::Path::kHold;
      if (a.size() > 2) {
        // "here" takes one word and a point takes three, hence next 3 or 5. "hand_cart hold here
        // 2000 auto 5" gives K 2000, D auto and KR 5.
        h.here = a[2] == "here";
        next = 3;
        if (!h.here) {
          three(2, h.point);
          next = 5;
        }
      }
    } else if (a[1] == "ramp") {
      Need(a, 6);
      h.path = CartesianHandConfig::Path::kRamp;
      three(2, h.point);
      h.speed = Number(a[5]);
      next = 6;
    } else if (a[1] == "sine") {
      Need(a, 6);
      h.path = CartesianHandConfig::Path::kSine;
      three(2, h.amplitude);
      h.frequency_hz = Number(a[5]);
      next = 6;
    } else {
      throw std::invalid_argument("hand_cart hold|ramp|sine|off");
    }
    // As for the joint hands, -1 asks the core to derive the damping, here from the matching
    // linear or rotational stiffness.
    auto damping = [](const std::string& w) { return w == "auto" ? -1.0 : Number(w); };
    if (a.size() > next) h.stiffness = Number(a[next]);
    if (a.size() > next + 1) h.damping = damping(a[next + 1]);
    if (a.size() > next + 2) h.rot_stiffness = Number(a[next + 2]);
    if (a.size() > next + 3) h.rot_damping = damping(a[next + 3]);
    if (a.size() > next + 4) throw std::invalid_argument("too many arguments for hand_cart");
    core.SetCartesianHand(h);
  } else {
    throw std::invalid_argument("unknown command " + cmd);
  }
  return "ok " + cmd;
}

// Expects one of the names listed in Execute(). Failures of the outside world, such as no client
// or an unwritable file, are returned as "error" replies, while malformed words throw.
std::string LineCommands::Query(SimRobot& robot, const std::vector<std::string>& a) const {
  const std::string& cmd = a[0];
  std::ostringstream out;
  out.precision(9);
  if (cmd == "status") {
    // One snapshot serves all the fields of the reply. Each is a key=value word without blanks
    // inside its lists, so a script can split the reply at blanks.
    const StatusSnapshot s = robot.Status();
    out << "ok status serial=" << robot.serial_number() << " mode=" << s.ctrl_mode << " safety=" << s.safety_state
        << " system=" << s.system_state << " estop=" << (s.safety_inputs[7] ? 1 : 0)
        << " link=" << (s.link_lost ? "lost" : "up") << " heartbeats=" << s.heartbeats
        << " commands=" << s.commands_accepted << " rejected=" << s.commands_rejected << " seq=" << s.last_sequence
        << " timeliness=" << s.timeliness_flags << " states=" << s.state_samples << " q=" << Join(s.q)
        << " dq=" << Join(s.dq) << " tcp=" << Join(s.tcp_pose) << " outputs=" << Join(s.digital_outputs)
        << " tau_ext=" << Join(s.tau_ext) << " wrench_tcp=" << Join(s.ext_wrench_tcp);
    return out.str();
  }
  if (cmd == "hands") {
    const HandsSnapshot h = robot.core().Hands();
    std::vector<int> held;
    for (bool b : h.joint_held) held.push_back(b ? 1 : 0);
    out << "ok hands held=" << Join(held) << " path=" << Join(h.joint_path) << " torque=" << Join(h.joint_torque)
        << " cart=" << (h.cartesian_held ? 1 : 0) << " cart_path=" << Join(h.cartesian_path)
        << " wrench=" << Join(h.cartesian_wrench);
    return out.str();
  }
  if (cmd == "requests") {
    // Without an ID, the requests of both pairs are listed. With one, only a single pair is
    // searched: "requests 3" looks at the operations pair, "requests 3 hyb" at the data pair,
    // where a match is printed as -3.
    const bool filtered = a.size() > 1;
    const long id = filtered ? Integer(a[1]) : -1;
    const bool hyb = a.size() > 2 && a[2] == "hyb";
    std::vector<int> ids;
    for (const RecordedRequest& r : robot.Requests()) {
      if (filtered && (r.id != id || r.hyb != hyb)) continue;
      ids.push_back(r.hyb ? -static_cast<int>(r.id) : static_cast<int>(r.id));
    }
    out << "ok requests count=" << ids.size() << " ids=" << Join(ids);
    return out.str();
  }
  if (cmd == "wait_client") {
    Need(a, 2);
    const bool lite = a.size() > 2 && a[2] == "lite";
    if (!robot.WaitForClient(Number(a[1]) / 1000.0, lite)) return "error no client matched";
    return "ok wait_client";
  }
  // arrivals
  Need(a, 3);
  if (a[1] == "start") {
    const long n = Integer(a[2]);
    // Negative sizes must be refused before the cast to std::size_t, which would turn them into
    // huge ones.
    if (n < 0 || n > 100000000) throw std::invalid_argument("arrival log size out of range");
    robot.StartArrivalLog(static_cast<std::size_t>(n));
    return "ok arrivals";
  }
  if (a[1] == "dump") {
    // Works on its own copy of the log, so the count in the reply equals the number of entries the
    // loop went through. PATH cannot contain blanks, and an existing file is overwritten.
    const std::vector<CommandArrival> log = robot.ArrivalLog();
    FILE* f = std::fopen(a[2].c_str(), "w");
    if (f == nullptr) return "error cannot write " + a[2];
    for (const CommandArrival& c : log) {
      std::fprintf(f, "%llu %lld\n", static_cast<unsigned long long>(c.sequence_num),
                   static_cast<long long>(c.arrival_ns));
    }
    // Buffered output may reach the disk only on closing, so a full disk can first show up here.
    const bool ok = std::fclose(f) == 0;
    if (!ok) return "error cannot write " + a[2];
    out << "ok arrivals count=" << log.size();
    return out.str();
  }
  throw std::invalid_argument("arrivals start N or arrivals dump PATH");
}

}  // namespace sim
}  // namespace korvel
