// The line commands' addressing, their help listing and the table behind
// it, with two simulated robots in this process (DDS on 127.0.0.1 only).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "korvel_test_util.h"
#include "sim/line_commands.h"
#include "sim/sim_robot.h"

namespace {

using korvel::sim::LineCommandHelp;
using korvel::sim::LineCommands;
using korvel::sim::LineCommandTable;
using korvel::sim::RobotConfig;
using korvel::sim::SimRobot;

RobotConfig Config(const std::string& serial) {
  RobotConfig c;
  c.serial_number = serial;
  return c;
}

std::string FirstWord(const std::string& usage) { return usage.substr(0, usage.find(' ')); }

std::set<std::string> TableNames() {
  std::set<std::string> names;
  for (const LineCommandHelp& c : LineCommandTable()) names.insert(FirstWord(c.usage));
  return names;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

class SimLineCommands : public ::testing::Test {
 protected:
  SimLineCommands()
      : tok_(korvel_test::UniqueToken()),
        a_("Lyra7-LC" + tok_),
        b_("Lyra7-LD" + tok_),
        robot_a_(Config(a_)),
        robot_b_(Config(b_)),
        lines_({&robot_a_, &robot_b_}) {}

  std::string Run(const std::string& line) {
    bool quit = false;
    const std::string reply = lines_.Execute(line, quit);
    EXPECT_FALSE(quit) << line;
    return reply;
  }

  const std::string tok_, a_, b_;
  SimRobot robot_a_, robot_b_;
  LineCommands lines_;
};

// Who a line is for: a served robot (either separator form), every robot,
// or a serial number that no robot here has; and what is not a command.
TEST_F(SimLineCommands, AddressingTable) {
  std::string a_underscore = a_;
  a_underscore[a_underscore.find('-')] = '_';
  struct Case {
    std::string line;
    std::string reply;  // exact, or a prefix when `prefix`
    bool prefix;
  };
  const std::vector<Case> cases = {
      {a_ + " status", "ok status serial=" + a_ + " ", true},
      {a_underscore + " status", "ok status serial=" + a_ + " ", true},
      {b_ + " estop press", "ok estop", false},
      {"estop release", "ok estop", false},  // every robot
      {"status", "error name one robot for status", false},
      {a_, "error missing command", false},
      {"Lyra7-NOPE" + tok_ + " status", "error no robot Lyra7-NOPE" + tok_, false},
      {"Lyra7_NOPE" + tok_ + " estop press", "error no robot Lyra7_NOPE" + tok_, false},
      {"Orca7-1 fault", "error no robot Orca7-1", false},
      {"x-y", "error no robot x-y", false},
      {"no_such_command", "error unknown command no_such_command", false},
      {"hand_crt off", "error unknown command hand_crt", false},
      {"teleport 1 2", "error unknown command teleport", false},
      {a_ + " teleport", "error unknown command teleport", false},
      {"NoSeparator status", "error unknown command NoSeparator", false},
      {"help", "ok help ", true},
      {a_ + " help", "ok help ", true},
      {"# a comment", "", false},
      {"   ", "", false},
  };
  for (const Case& c : cases) {
    const std::string reply = Run(c.line);
    if (c.prefix) {
      EXPECT_TRUE(StartsWith(reply, c.reply)) << c.line << " -> " << reply;
    } else {
      EXPECT_EQ(reply, c.reply) << c.line;
    }
  }
  bool quit = false;
  EXPECT_EQ(lines_.Execute("Lyra7-NOPE" + tok_ + " quit", quit), "error no robot Lyra7-NOPE" + tok_);
  EXPECT_FALSE(quit) << "a quit for another process's robot does not end this one";
  EXPECT_EQ(lines_.Execute("quit", quit), "ok quit");
  EXPECT_TRUE(quit);
}

// The spoilt joint fields of the state stream: each field and kind, a count
// or "forever", and "off"; anything else is refused with what it takes.
TEST_F(SimLineCommands, BadJointsTakesAFieldAKindAndACount) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bad_joints link_position nan", "ok bad_joints"},
      {"bad_joints link_velocity inf 3", "ok bad_joints"},
      {"bad_joints torque_ext short forever", "ok bad_joints"},
      {"bad_joints off", "ok bad_joints"},
      {"bad_joints tcp_pose nan", "error link_position, link_velocity or torque_ext"},
      {"bad_joints link_position zero", "error nan, inf or short"},
      {"bad_joints link_position nan -2", "error COUNT must not be negative"},
      {"bad_joints link_position", "error "},
      {"bad_joints", "error "},
  };
  for (const auto& c : cases) {
    const std::string reply = Run(a_ + " " + c.first);
    EXPECT_TRUE(StartsWith(reply, c.second)) << c.first << " -> " << reply;
  }
}

// "help" answers on its one line with every command form of the table;
// every command the table names is one that the commands know, and every
// command they know is in the table (read from their source).
TEST_F(SimLineCommands, HelpListsTheTableOnOneLine) {
  const std::string help = Run("help");
  EXPECT_EQ(help.find('\n'), std::string::npos);
  ASSERT_TRUE(StartsWith(help, "ok help "));
  std::vector<std::string> listed;
  std::string rest = help.substr(std::string("ok help ").size());
  for (size_t at; (at = rest.find(" ; ")) != std::string::npos; rest.erase(0, at + 3)) listed.push_back(rest.substr(0, at));
  listed.push_back(rest);
  ASSERT_EQ(listed.size(), LineCommandTable().size());
  for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i], LineCommandTable()[i].usage);

  // Each name, given without its arguments, is known: at worst its
  // arguments are missing. ("quit" is left out: it ends the loop.)
  for (const std::string& name : TableNames()) {
    if (name == "quit") continue;
    const std::string reply = Run(a_ + " " + name);
    EXPECT_FALSE(StartsWith(reply, "error unknown command")) << name << " -> " << reply;
    EXPECT_TRUE(StartsWith(reply, "ok") || StartsWith(reply, "error")) << name << " -> " << reply;
  }

  // The other way: every name the commands compare against is listed.
  std::ifstream source(KORVEL_SIM_SOURCE_DIR "/line_commands.cpp");
  ASSERT_TRUE(source.good());
  std::stringstream text;
  text << source.rdbuf();
  const std::string code = text.str();
  const std::regex compared("cmd == \"([a-z_]+)\"");
  std::set<std::string> known;
  for (std::sregex_iterator it(code.begin(), code.end(), compared), end; it != end; ++it) known.insert((*it)[1]);
  EXPECT_GT(known.size(), 30u);
  const std::set<std::string> names = TableNames();
  for (const std::string& name : known) EXPECT_EQ(names.count(name), 1u) << name << " is not in the table";
}

// The terminal listing holds every form and its description's first word.
TEST(SimLineCommandHelp, TextListsEveryForm) {
  const std::string text = korvel::sim::LineCommandHelpText(2);
  for (const LineCommandHelp& c : LineCommandTable()) {
    EXPECT_NE(text.find("  " + std::string(c.usage)), std::string::npos) << c.usage;
    EXPECT_NE(text.find(FirstWord(c.what)), std::string::npos) << c.what;
  }
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) EXPECT_LE(line.size(), 100u) << line;
}

}  // namespace

// Standard input cut into lines: ordinary lines whole, however the bytes
// arrive; a line longer than the bound reported once, the rest of it dropped
// without being kept, and the line after it read as usual.
namespace splitter {

using korvel::sim::LineSplitter;
constexpr std::size_t kMax = LineSplitter::kMaxLineBytes;

struct Result {
  std::vector<std::string> lines;  // "<overlong>" for a line too long
  std::size_t most_buffered = 0;
};

Result Feed(const std::vector<std::string>& chunks) {
  LineSplitter s;
  Result r;
  for (const std::string& c : chunks) {
    s.Add(
        c.data(), c.size(),
        [&](const std::string& line) {
          r.lines.push_back(line);
          return true;
        },
        [&] {
          r.lines.push_back("<overlong>");
          return true;
        });
    r.most_buffered = std::max(r.most_buffered, s.buffered());
  }
  return r;
}

TEST(SimLineSplitter, Table) {
  const std::string at_bound(kMax, 'a');
  const std::string over(kMax + 1, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"lines in one chunk", {"status\nquit\n"}, {"status", "quit"}},
      {"a line over chunks", {"sta", "tu", "s\nqu", "it\n"}, {"status", "quit"}},
      {"no newline yet", {"status"}, {}},
      {"empty lines", {"\n\n"}, {"", ""}},
      {"exactly the bound", {at_bound + "\n"}, {at_bound}},
      {"one byte over, then a line", {over + "\nstatus\n"}, {"<overlong>", "status"}},
      {"over the bound across chunks", {at_bound, "bb", std::string(3 * kMax, 'c'), "\nquit\n"},
       {"<overlong>", "quit"}},
      {"two long lines", {over + "\n" + over + "\nx\n"}, {"<overlong>", "<overlong>", "x"}},
  };
  for (const Case& c : cases) {
    const Result r = Feed(c.chunks);
    EXPECT_EQ(r.lines, c.lines) << c.name;
    EXPECT_LE(r.most_buffered, kMax) << c.name;
  }
}

// An endless line (a device of zeros): one report, and nothing kept however
// much comes.
TEST(SimLineSplitter, EndlessLineKeepsNothing) {
  LineSplitter s;
  const std::string chunk(4096, '\0');
  int overlong = 0, lines = 0;
  for (int i = 0; i < 4096; ++i) {  // 16 MiB
    s.Add(
        chunk.data(), chunk.size(),
        [&](const std::string&) {
          ++lines;
          return true;
        },
        [&] {
          ++overlong;
          return true;
        });
    ASSERT_LE(s.buffered(), kMax);
  }
  EXPECT_EQ(overlong, 1);
  EXPECT_EQ(lines, 0);
  EXPECT_TRUE(s.discarding());
  EXPECT_EQ(s.buffered(), 0u);
}

}  // namespace splitter
