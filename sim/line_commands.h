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

#include <cstddef>
#include <cstring>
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

// Cuts a byte stream (the executable's standard input) into lines of at most
// kMaxLineBytes bytes, without the newline. A longer line is a bad line: it
// is reported once, when its first kMaxLineBytes + 1 bytes are in, and the
// rest of it, up to and including its newline, is discarded unread. The
// buffer never holds more than kMaxLineBytes bytes, and each byte is looked
// at once, so an endless line costs neither memory nor time beyond its
// reading.
class LineSplitter {
 public:
  static constexpr std::size_t kMaxLineBytes = 65536;

  // The reply line to a line that is too long.
  static std::string OverlongReply();

  // Takes `n` bytes; calls on_line(const std::string&) for each complete
  // line and on_overlong() once for each line that is too long, in input
  // order. Stops early (the bytes after the stop are dropped) once a callback
  // returns false.
  template <class OnLine, class OnOverlong>
  void Add(const char* data, std::size_t n, OnLine&& on_line, OnOverlong&& on_overlong) {
    std::size_t i = 0;
    while (i < n) {
      const char* nl = static_cast<const char*>(std::memchr(data + i, '\n', n - i));
      const std::size_t end = nl ? static_cast<std::size_t>(nl - data) : n;
      if (!discarding_) {
        const std::size_t room = kMaxLineBytes - buffer_.size();
        if (end - i > room) {
          // Over the bound: the line is bad; its rest is skipped below.
          buffer_.clear();
          discarding_ = true;
          if (!on_overlong()) return;
        } else {
          buffer_.append(data + i, end - i);
        }
      }
      if (!nl) return;
      i = end + 1;
      if (discarding_) {
        discarding_ = false;
        continue;
      }
      const std::string line = buffer_;
      buffer_.clear();
      if (!on_line(line)) return;
    }
  }

  // Whether the bytes of a line that is too long are being skipped.
  bool discarding() const { return discarding_; }
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
  bool discarding_ = false;
};

// Reads a tool file ("key = value" lines: name, mass, CoM, inertia,
// tcp_location; "#" starts a comment). Throws std::invalid_argument.
ToolConfig ParseToolText(const std::string& text);

// Comma- or blank-separated numbers. Throws std::invalid_argument.
std::vector<double> ParseNumberList(const std::string& text);

}  // namespace sim
}  // namespace korvel
