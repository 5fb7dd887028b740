// One side of a joint WAN pair in its own process, driven by line commands
// on standard input (one reply line per command, "ok ..." or "error ...";
// log lines of the library go to standard output as well).
//
//   korvel_joint_wan_side link SERIAL server|client PORT [ADDRESS]
//       a bare link. Commands:
//         publish                  start the publishing thread
//         send                     one pass of the publishing thread
//         fill V                   outgoing positions all V, velocities all -V
//         fillq Q0,...,Q6 V        outgoing positions Q, velocities all V
//                                  (numbers as strtod reads them: nan, inf)
//         activate 0|1
//         status                   ok connected=C activated=A received=N marked=M
//                                     peer0=P process=K maxgap=G
//                                  (G: the longest time between two peer
//                                  messages since the last status, ms)
//   korvel_joint_wan_side ctrl SERIAL server|client PORT [ADDRESS]
//       a JointTeleopWAN on the simulated robot SERIAL (domain 10). Commands:
//         init | start | stop | activate 0|1 | softlimit DEG
//         sync remote | sync none | sync Q0,Q1,...   (rad)
//         status                   ok connected=C activated=A fault=F received=N
//                                     failures=K initialized=I q=Q0,...
//         peer                     ok positions=... velocities=... activated=A
//                                  (the peer's newest message)
//         robotbound MS            the robot's stale-sample bound (test seam)
//         peerbound MS             the peer's stall bound (test seam)
//         destroy                  destroys the controller (the process stays)
//   Both: quit (also the end of standard input). ADDRESS is the server's
//   public address (default 127.0.0.1; another loopback address puts a relay
//   in between, see sim/tcp_relay.h).
// Every participant is limited to 127.0.0.1. Fast timings of the frame's
// long waits are used (test seam).
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vyt/joint_wan_link.h"
#include "vyt_client/fault_guards.h"
#ifdef KORVEL_JWAN_SIDE_CTRL
#include "vyt/detail/controller_frame.h"
#include "vyt/detail/test_seam.h"
#endif

namespace {

using korvel::vyt::NetworkCfg;
using korvel::vyt::detail::JointWanLink;

std::vector<std::string> Split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

std::vector<double> Numbers(const std::string& text) {
  std::string t = text;
  for (char& c : t) {
    if (c == ',') c = ' ';
  }
  std::vector<double> out;
  for (const auto& w : Split(t)) out.push_back(std::stod(w));
  return out;
}

std::string Join(const std::vector<double>& v) {
  std::ostringstream out;
  out.precision(6);
  for (size_t i = 0; i < v.size(); ++i) out << (i ? "," : "") << v[i];
  return out.str();
}

void Reply(const std::string& line) {
  std::cout << line << std::endl;
}

NetworkCfg Settings(const std::string& role, unsigned port, const std::string& address) {
  NetworkCfg cfg;
  cfg.is_tcp_server = role == "server";
  cfg.public_ipv4_address = address;
  cfg.listening_port = port;
  cfg.lan_interface_whitelist = {"127.0.0.1"};
  cfg.wan_interface_whitelist = {"127.0.0.1"};
  return cfg;
}

int RunLink(const std::string& serial, const NetworkCfg& cfg) {
  std::atomic<uint64_t> marked{0};
  std::atomic<int64_t> last_ns{0}, max_gap_ns{0};
  JointWanLink link(serial, cfg, [&](const JointWanLink::Message& m) {
    if (m.pending_activation_sync()) marked.fetch_add(1);
    const int64_t now = korvel::vyt_client::MonotonicNowNs();
    const int64_t last = last_ns.exchange(now);
    if (last != 0 && now - last > max_gap_ns.load()) max_gap_ns.store(now - last);
  });
  Reply("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto a = Split(line);
    if (a.empty()) continue;
    try {
      if (a[0] == "quit") {
        Reply("ok quit");
        break;
      } else if (a[0] == "publish") {
        link.StartPublishing();
        Reply("ok");
      } else if (a[0] == "send") {
        Reply(link.PublishOnce() ? "ok" : "error write refused");
      } else if (a[0] == "fill" && a.size() == 2) {
        const double v = std::stod(a[1]);
        const std::vector<double> q(7, v), dq(7, -v);
        link.FillOutgoing(q.data(), dq.data(), 7);
        Reply("ok");
      } else if (a[0] == "fillq" && a.size() == 3) {
        std::vector<double> q = Numbers(a[1]);
        q.resize(7, 0.0);
        const std::vector<double> dq(7, std::strtod(a[2].c_str(), nullptr));
        link.FillOutgoing(q.data(), dq.data(), 7);
        Reply("ok");
      } else if (a[0] == "activate" && a.size() == 2) {
        link.Activate(a[1] == "1");
        Reply("ok");
      } else if (a[0] == "status") {
        const auto peer = link.PeerSnapshot();
        std::ostringstream out;
        out << "ok connected=" << link.connected() << " activated=" << link.activated()
            << " received=" << link.messages_received() << " marked=" << marked.load()
            << " peer0=" << peer.positions()[0] << " process=" << JointWanLink::process_message_count()
            << " maxgap=" << static_cast<double>(max_gap_ns.exchange(0)) / 1e6;
        Reply(out.str());
      } else {
        Reply("error unknown command: " + line);
      }
    } catch (const std::exception& e) {
      Reply(std::string("error ") + e.what());
    }
  }
  return 0;
}

#ifdef KORVEL_JWAN_SIDE_CTRL
int RunCtrl(const std::string& serial, const NetworkCfg& cfg) {
  korvel::vyt::detail::FrameTiming timing;
  timing.fault_clear_timeout_sec = 3;
  timing.operator_poll_sec = 0.05;
  timing.machine_poll_sec = 0.02;
  timing.loop = korvel::vyt::detail::LoopTiming::kPlainThreads;  // steps on a plain thread, started at once
  std::unique_ptr<korvel::vyt::JointTeleopWAN> wan;
  try {
    wan = korvel::vyt::detail::TestSeam<korvel::vyt::JointTeleopWAN>::Make(timing, serial, cfg);
  } catch (const std::exception& e) {
    Reply(std::string("error ") + e.what());
    return 1;
  }
  Reply("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto a = Split(line);
    if (a.empty()) continue;
    try {
      if (a[0] == "quit") {
        Reply("ok quit");
        break;
      } else if (!wan) {
        Reply("error destroyed");
      } else if (a[0] == "destroy") {
        wan.reset();
        Reply("ok");
      } else if (a[0] == "robotbound" && a.size() == 2) {
        using Seam = korvel::vyt::detail::TestSeam<korvel::vyt::JointTeleopWAN>;
        korvel::vyt::detail::LoopSettings settings = Seam::Settings(*wan);
        settings.stale_sample_bound_ns = static_cast<int64_t>(std::stod(a[1]) * 1e6);
        Seam::Configure(*wan, settings);
        Reply("ok");
      } else if (a[0] == "peerbound" && a.size() == 2) {
        using Seam = korvel::vyt::detail::TestSeam<korvel::vyt::JointTeleopWAN>;
        korvel::vyt::detail::LoopSettings settings = Seam::Settings(*wan);
        settings.peer_stall_bound_ns = static_cast<int64_t>(std::stod(a[1]) * 1e6);
        Seam::Configure(*wan, settings);
        Reply("ok");
      } else if (a[0] == "init") {
        wan->Init();
        Reply("ok");
      } else if (a[0] == "sync" && a.size() == 2) {
        if (a[1] == "remote") {
          wan->SyncPose(true, {});
        } else if (a[1] == "none") {
          wan->SyncPose(false, {});
        } else {
          wan->SyncPose(false, Numbers(a[1]));
        }
        Reply("ok");
      } else if (a[0] == "start") {
        wan->Start();
        Reply("ok");
      } else if (a[0] == "stop") {
        wan->Stop();
        Reply("ok");
      } else if (a[0] == "activate" && a.size() == 2) {
        wan->Activate(a[1] == "1");
        Reply("ok");
      } else if (a[0] == "softlimit" && a.size() == 2) {
        wan->SetSoftLimit(std::stod(a[1]));
        Reply("ok");
      } else if (a[0] == "status") {
        const auto s = wan->robot_states();
        auto& link = korvel::vyt::detail::TestSeam<korvel::vyt::JointTeleopWAN>::Link(*wan);
        std::ostringstream out;
        out << "ok connected=" << link.connected() << " activated=" << link.activated()
            << " fault=" << wan->fault() << " received=" << link.messages_received()
            << " failures=" << korvel::vyt::detail::TestSeam<korvel::vyt::JointTeleopWAN>::StepFailures(*wan)
            << " initialized=" << korvel::vyt::detail::TestSeam<korvel::vyt::JointTeleopWAN>::Initialized(*wan)
            << " q=" << Join(s.link_position);
        Reply(out.str());
      } else if (a[0] == "peer") {
        auto& link = korvel::vyt::detail::TestSeam<korvel::vyt::JointTeleopWAN>::Link(*wan);
        const auto m = link.PeerSnapshot();
        std::vector<double> p(m.positions().begin(), m.positions().end());
        std::vector<double> v(m.velocities().begin(), m.velocities().end());
        std::ostringstream out;
        out << "ok positions=" << Join(p) << " velocities=" << Join(v) << " activated=" << m.activated();
        Reply(out.str());
      } else {
        Reply("error unknown command: " + line);
      }
    } catch (const std::exception& e) {
      Reply(std::string("error ") + e.what());
    }
  }
  wan.reset();
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s link|ctrl SERIAL server|client PORT [ADDRESS]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const NetworkCfg cfg =
      Settings(argv[3], static_cast<unsigned>(std::stoul(argv[4])), argc == 6 ? argv[5] : "127.0.0.1");
  if (mode == "link") return RunLink(argv[2], cfg);
#ifdef KORVEL_JWAN_SIDE_CTRL
  if (mode == "ctrl") return RunCtrl(argv[2], cfg);
#endif
  return 2;
}
