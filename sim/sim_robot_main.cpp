// korvel_sim_robot: simulated robot controllers in one process.
//
//   korvel_sim_robot [--domain N] [--whitelist IP[,IP...]]
//                    --robot SERIAL [ROBOT OPTIONS] [--robot SERIAL [ROBOT OPTIONS]] ...
//   korvel_sim_robot --help       the options (PrintHelp) and every line command
//
// Robot options apply to the robot named by the last --robot:
//   --dof-e N  --dof-m N  --no-ft  --version TEXT  --software-version TEXT
//   --urdf PATH  --tool PATH  --q-max LIST  --q-min LIST  --dq-max LIST
//   --tau-max LIST  --q-init LIST  --state-period TICKS  --stream-period TICKS
//   --heartbeat-timeout MS  --clear-fault-delay MS|never  --late-commands off|N
// (--dof-m 6 without --urdf serves the 6-joint arm, models/arm6.urdf.)
// (LIST: comma-separated numbers, one per joint; a tool file holds
// "key = value" lines: name, mass, CoM, inertia, tcp_location.)
//
// Once every robot publishes, the line "ready SERIAL..." goes to standard
// output. Then each line read from standard input is a command (see
// sim/line_commands.h) answered by one line; a line longer than 64 KiB is
// answered by one error line and the rest of it ignored. "quit", the end of
// standard input, SIGINT or SIGTERM (whatever standard input carries) shut
// the robots down cleanly; the exit status is 0 then, 2 for bad arguments and
// 1 when a robot cannot start.
//
// Each robot's 1 ms loop, which publishes its state samples, runs at
// SCHED_FIFO 60, as a robot controller's does, and the DDS receive threads
// of its commands at SCHED_FIFO 80 (middleware2/realtime_thread.h); a
// process not allowed real-time priority runs them at ordinary priority and
// says so once on standard error.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/line_commands.h"
#include "sim/sim_robot.h"
#include "zum/wire/protocol.h"

namespace {

volatile sig_atomic_t g_signalled = 0;

void OnSignal(int) { g_signalled = 1; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::invalid_argument("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What --help prints: the options, then every line command (from the
// table of sim/line_commands.h).
void PrintHelp() {
  std::cout <<
      "korvel_sim_robot: simulated robot controllers in one process, speaking the robot's side of\n"
      "the protocol over DDS.\n"
      "\n"
      "Usage:\n"
      "  korvel_sim_robot [--domain N] [--whitelist IP[,IP...]]\n"
      "                   --robot SERIAL [ROBOT OPTIONS] [--robot SERIAL [ROBOT OPTIONS]] ...\n"
      "  korvel_sim_robot --help\n"
      "\n"
      "Options:\n"
      "  --domain N                 DDS domain (default 10)\n"
      "  --whitelist IP[,IP...]     network interfaces the robots' participants use (default 127.0.0.1)\n"
      "  --robot SERIAL             one robot, MODEL-NUMBER or MODEL_NUMBER (e.g. Lyra7-A0012); the\n"
      "                             robot options after it apply to it\n"
      "  --help, -h                 print this help and exit\n"
      "\n"
      "Robot options (LIST: comma-separated numbers, one per joint):\n"
      "  --dof-e N                  external axes (default 0)\n"
      "  --dof-m N                  arm joints (default 7; 6 without --urdf serves the 6-joint arm)\n"
      "  --no-ft                    no force-torque sensor\n"
      "  --version TEXT             protocol version reported (default v1.8)\n"
      "  --software-version TEXT    software version reported (default v1.8)\n"
      "  --urdf PATH                URDF of the arm (default: the built-in 7- or 6-joint arm)\n"
      "  --tool PATH                tool file: \"key = value\" lines name, mass, CoM, inertia,\n"
      "                             tcp_location\n"
      "  --q-max LIST  --q-min LIST  --dq-max LIST  --tau-max LIST\n"
      "                             joint limits\n"
      "  --q-init LIST              joint positions at start\n"
      "  --state-period TICKS       1 ms ticks between real-time state samples (default 1)\n"
      "  --stream-period TICKS      1 ms ticks between data-stream samples (default 1)\n"
      "  --heartbeat-timeout MS     in a real-time mode, more than MS without a client heartbeat\n"
      "                             switches to IDLE (default 0: off)\n"
      "  --clear-fault-delay MS|never\n"
      "                             delay before a fault-clearing request clears a fault\n"
      "  --late-commands off|N      in a real-time mode, flag a state sample late once N of the last\n"
      "                             2000 1 ms command slots were missed (default 20); off: never.\n"
      "                             Slots the simulator's own loop lost (it woke 3 ms or more late,\n"
      "                             as when the host pauses the machine) are not counted\n"
      "\n"
      "Once every robot publishes, \"ready SERIAL...\" goes to standard output. Then each line on\n"
      "standard input, \"[SERIAL] COMMAND [ARGS...]\", is answered by one line starting with \"ok\" or\n"
      "\"error\". Without SERIAL a command applies to every robot; a query needs one robot.\n"
      "\"quit\", the end of standard input, SIGINT or SIGTERM shut the robots down; the exit status\n"
      "is 0 then, 2 for bad arguments and 1 when a robot cannot start. A line longer than 65536\n"
      "bytes is answered by one error line and the rest of it is ignored.\n"
      "\n"
      "Each robot publishes its state samples from a 1 ms loop at real-time priority (SCHED_FIFO 60),\n"
      "as a robot controller does, and receives commands on threads at SCHED_FIFO 80. A process\n"
      "that may not use real-time priority (not root, RLIMIT_RTPRIO too low) runs them at ordinary\n"
      "priority and says so once on standard error: a busy host then delays its samples.\n"
      "KORVEL_SIM_ORDINARY_PRIORITY=1 in the environment keeps the 1 ms loops at ordinary priority\n"
      "(the test command sets it: it runs dozens of simulated robots side by side).\n"
      "\n"
      "Line commands:\n"
   << korvel::sim::LineCommandHelpText(2);
}

struct Options {
  unsigned int domain = korvel::zum_wire::kRobotDomainId;
  std::vector<std::string> whitelist{"127.0.0.1"};
  std::vector<korvel::sim::RobotConfig> robots;
  std::vector<double> clear_fault_delay_ms;  // per robot; < -0.5 = never; NaN = default
};

Options ParseArgs(int argc, char** argv) {
  using korvel::sim::ParseNumberList;
  Options o;
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) throw std::invalid_argument(std::string("missing value after ") + argv[i]);
    return argv[++i];
  };
  auto robot = [&](const char* opt) -> korvel::sim::RobotConfig& {
    if (o.robots.empty()) throw std::invalid_argument(std::string(opt) + " comes after --robot");
    return o.robots.back();
  };
  auto integer = [](const std::string& s) {
    const std::vector<double> v = ParseNumberList(s);
    if (v.size() != 1) throw std::invalid_argument("expected one number: " + s);
    return static_cast<int>(v[0]);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--domain") {
      o.domain = static_cast<unsigned int>(integer(value(i)));
    } else if (a == "--whitelist") {
      o.whitelist.clear();
      std::string list = value(i);
      std::stringstream in(list);
      std::string ip;
      while (std::getline(in, ip, ',')) {
        if (!ip.empty()) o.whitelist.push_back(ip);
      }
    } else if (a == "--robot") {
      korvel::sim::RobotConfig c;
      c.serial_number = value(i);
      o.robots.push_back(c);
      o.clear_fault_delay_ms.push_back(std::nan(""));
    } else if (a == "--dof-e") {
      robot("--dof-e").dof_e = integer(value(i));
    } else if (a == "--dof-m") {
      robot("--dof-m").dof_m = integer(value(i));
    } else if (a == "--no-ft") {
      robot("--no-ft").has_ft_sensor = false;
    } else if (a == "--version") {
      robot("--version").protocol_version = value(i);
    } else if (a == "--software-version") {
      robot("--software-version").software_version = value(i);
    } else if (a == "--urdf") {
      robot("--urdf").urdf = ReadFile(value(i));
    } else if (a == "--tool") {
      robot("--tool").tool = korvel::sim::ParseToolText(ReadFile(value(i)));
    } else if (a == "--q-max") {
      robot("--q-max").q_max = ParseNumberList(value(i));
    } else if (a == "--q-min") {
      robot("--q-min").q_min = ParseNumberList(value(i));
    } else if (a == "--dq-max") {
      robot("--dq-max").dq_max = ParseNumberList(value(i));
    } else if (a == "--tau-max") {
      robot("--tau-max").tau_max = ParseNumberList(value(i));
    } else if (a == "--q-init") {
      robot("--q-init").q_init = ParseNumberList(value(i));
    } else if (a == "--state-period") {
      robot("--state-period").state_period_ticks = integer(value(i));
    } else if (a == "--stream-period") {
      robot("--stream-period").stream_period_ticks = integer(value(i));
    } else if (a == "--heartbeat-timeout") {
      robot("--heartbeat-timeout").heartbeat_timeout_ms = integer(value(i));
    } else if (a == "--late-commands") {
      // Slots missed per 2 s window before a sample is flagged late; "off"
      // never flags (runs on hosts too busy to keep the 1 ms rule).
      const std::string v = value(i);
      robot("--late-commands").late_command_miss_limit = v == "off" ? 0 : integer(v);
    } else if (a == "--clear-fault-delay") {
      robot("--clear-fault-delay");
      const std::string v = value(i);
      o.clear_fault_delay_ms.back() = v == "never" ? -1.0 : ParseNumberList(v).at(0);
    } else {
      throw std::invalid_argument("unknown argument " + a);
    }
  }
  if (o.robots.empty()) throw std::invalid_argument("no --robot given");
  for (auto& r : o.robots) {
    r.domain_id = o.domain;
    r.interface_whitelist = o.whitelist;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintHelp();
      return 0;
    }
  }
  Options options;
  try {
    options = ParseArgs(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "korvel_sim_robot: " << e.what() << "\n";
    return 2;
  }

  // SIGINT and SIGTERM reach only the main thread, and only while it waits
  // for input: every other thread inherits the blocked mask.
  sigset_t quit_signals, waiting_mask;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit_signals, &waiting_mask);
  sigdelset(&waiting_mask, SIGINT);
  sigdelset(&waiting_mask, SIGTERM);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::unique_ptr<korvel::sim::SimRobot>> robots;
  try {
    for (size_t i = 0; i < options.robots.size(); ++i) {
      robots.emplace_back(new korvel::sim::SimRobot(options.robots[i]));
      const double delay = options.clear_fault_delay_ms[i];
      if (!std::isnan(delay)) robots.back()->core().SetClearFaultDelay(delay < 0 ? -1.0 : delay / 1000.0);
    }
  } catch (const std::exception& e) {
    std::cerr << "korvel_sim_robot: " << e.what() << "\n";
    robots.clear();
    return 1;
  }

  std::vector<korvel::sim::SimRobot*> raw;
  std::string ready = "ready";
  for (auto& r : robots) {
    raw.push_back(r.get());
    ready += " " + r->serial_number();
  }
  korvel::sim::LineCommands commands(raw);
  std::cout << ready << std::endl;

  // Standard input may be anything: a line longer than the splitter's bound
  // gets one error reply and the rest of it is dropped as it is read.
  korvel::sim::LineSplitter lines;
  bool quit = false;
  auto pending_quit_signal = [&] {
    // While standard input is always readable (a file or a device that never
    // ends), ppoll returns at once and puts the old mask back before a
    // pending signal is delivered: look for one after every read.
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && (sigismember(&pending, SIGINT) || sigismember(&pending, SIGTERM));
  };
  while (!quit && !g_signalled) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    timespec timeout{0, 200000000};
    const int n = ppoll(&fd, 1, &timeout, &waiting_mask);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) continue;
    char chunk[4096];
    const ssize_t got = read(STDIN_FILENO, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of input
    lines.Add(
        chunk, static_cast<size_t>(got),
        [&](const std::string& line) {
          const std::string reply = commands.Execute(line, quit);
          if (!reply.empty()) std::cout << reply << std::endl;
          return !quit;
        },
        [&] {
          std::cout << korvel::sim::LineSplitter::OverlongReply() << std::endl;
          return true;
        });
    if (pending_quit_signal()) break;
  }
  robots.clear();
  return 0;
}
