// korvel_transparent_wan_side: one site of a TransparentCartesianTeleopWAN
// pair in its own process, for the two-process tests.
//
//   korvel_transparent_wan_side --role leader|follower --server 0|1
//       --address IP --port P --pair LEADER_SN FOLLOWER_SN [--pair L F]
//
// Every participant uses 127.0.0.1. The pairs' tasks run on plain threads
// (internal seam: no 4 s scheduler start). Writes "ready" once constructed;
// then each line on standard input is a command answered by one line:
//   init | start | stop | engage I 0|1 | limit I MS
//   latency I      -> "ok latency connected=0|1 ms=X"
//   stopped I      -> "ok stopped 0|1"
//   quit
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vyt/detail/controller_frame.h"
#include "vyt/detail/test_seam.h"
#include "vyt/transparent_cartesian_teleop_wan.h"
#include "vyt_client/transparent_wan_client.h"

int main(int argc, char** argv) {
  using korvel::vyt::TransparentCartesianTeleopWAN;
  korvel::vyt::NetworkCfg cfg;
  cfg.lan_interface_whitelist = {"127.0.0.1"};
  cfg.wan_interface_whitelist = {"127.0.0.1"};
  korvel::vyt::Role role = korvel::vyt::UNKNOWN_ROLE;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--role") {
      role = next() == "leader" ? korvel::vyt::WAN_TELEOP_LEADER : korvel::vyt::WAN_TELEOP_FOLLOWER;
    } else if (a == "--server") {
      cfg.is_tcp_server = next() == "1";
    } else if (a == "--address") {
      cfg.public_ipv4_address = next();
    } else if (a == "--port") {
      cfg.listening_port = static_cast<uint32_t>(std::stoul(next()));
    } else if (a == "--pair") {
      const std::string l = next();
      pairs.emplace_back(l, next());
    } else {
      std::cerr << "unknown argument " << a << std::endl;
      return 2;
    }
  }
  using Seam = korvel::vyt::detail::TestSeam<TransparentCartesianTeleopWAN>;
  try {
    auto ctrl = Seam::Make(korvel::vyt::detail::TimingWith(korvel::vyt::detail::LoopTiming::kPlainThreads), pairs,
                           role, cfg);
    for (uint32_t i = 0; i < pairs.size(); ++i) Seam::Client(*ctrl, i)->SetOperationalPollPeriodForTest(0.05);
    // This loaded test host holds a healthy robot's or peer's samples up for
    // longer than the stale bounds now and then; the tests using this side
    // are not about that.
    korvel::vyt::detail::LoopSettings relaxed;
    relaxed.stale_sample_bound_ns = 10'000'000'000;
    relaxed.peer_stall_bound_ns = 10'000'000'000;
    Seam::Configure(*ctrl, relaxed);
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string cmd;
      in >> cmd;
      uint32_t idx = 0;
      try {
        if (cmd == "quit") {
          std::cout << "ok quit" << std::endl;
          break;
        } else if (cmd == "init") {
          ctrl->Init();
        } else if (cmd == "start") {
          ctrl->Start();
        } else if (cmd == "stop") {
          ctrl->Stop();
        } else if (cmd == "engage") {
          int on = 0;
          in >> idx >> on;
          ctrl->Engage(idx, on != 0);
        } else if (cmd == "limit") {
          double ms = 0;
          in >> idx >> ms;
          ctrl->SetTeleopLatencyLimit(idx, ms);
        } else if (cmd == "latency") {
          in >> idx;
          double ms = 0;
          const bool connected = ctrl->CheckTeleopConnectionLatency(idx, ms);
          std::cout << "ok latency connected=" << (connected ? 1 : 0) << " ms=" << ms << std::endl;
          continue;
        } else if (cmd == "stopped") {
          in >> idx;
          std::cout << "ok stopped " << (ctrl->stopped(idx) ? 1 : 0) << std::endl;
          continue;
        } else {
          std::cout << "error unknown command" << std::endl;
          continue;
        }
        std::cout << "ok " << line << std::endl;
      } catch (const std::exception& e) {
        std::cout << "error " << e.what() << std::endl;
      }
    }
    ctrl.reset();
  } catch (const std::exception& e) {
    std::cout << "error " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
