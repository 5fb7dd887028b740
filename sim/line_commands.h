// Line commands that script simulated robots (the executable reads them on
// standard input; tests may run them in process).
//
// A line is "[SERIAL] COMMAND [ARGS...]". SERIAL (in either separator form)
// picks one robot; without it a command applies to every robot, and a query
// needs a single robot. Every line gets exactly one reply line, starting
// with "ok" or "error" ("error no robot SERIAL" for a serial number that no
// robot of this process has). Blank lines and lines starting with "#" get
// none.
//
// The commands, their arguments and what they do are listed once, in
// LineCommandTable() (line_commands.cpp): `korvel_sim_robot --help` prints
// that table and the `help` command answers with it on its one reply line.
#pragma once

#include <string>
#include <vector>

#include "sim/sim_robot.h"

namespace korvel {
namespace sim {

// One line command form: its words and arguments ("hand_cart off") and what
// it does.
struct LineCommandHelp {
  const char* usage;
  const char* what;
};

// Every command form, in the order of the help listing.
const std::vector<LineCommandHelp>& LineCommandTable();

// The table as text for a terminal: one command form a line, its
// description beside it (wrapped lines indented), `indent` spaces in front.
std::string LineCommandHelpText(int indent = 2);

// The reply to "help": "ok help " and every command form's usage, separated
// by " ; " (one line, like every reply).
std::string LineCommandHelpLine();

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
