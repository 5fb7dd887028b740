// korvel_vyt_wan_peer: one side of a transparent WAN pair in its own process,
// for the two-process tests and benchmarks.
//
//   korvel_vyt_wan_peer --role leader|follower --server 0|1 --address IP
//                       --port P --idx I --pair LEADER_SN FOLLOWER_SN
//                       [--peer-bound-ms MS]
//
// Builds the pair's link and client (its robot over 127.0.0.1), writes
// "ready" and then steps the client every 1 ms. Line commands on standard
// input, each answered by one line: init, start, engage 0|1, stop, quit;
// "engaged" answers "ok engaged 0|1"; "peerbound MS" sets the peer's stall
// bound (0: the product's). The peer's stall bound is 10 s (a loaded host
// holds a healthy peer up), unless --peer-bound-ms gives it.
//
//   korvel_vyt_wan_peer --foreign --server 0|1 --address IP --port P --idx I
//
// A foreign client on the link instead: no robot and no law, only the link,
// sending one message every 1 ms stamped with the wall clock. Line commands:
//   wrench FX FY FZ MX MY MZ   the wrench it sends (any double: 1e6, nan)
//   alternate FX FY FZ MX MY MZ  every other message carries this wrench
//                              instead ("alternate off": none does)
//   engage 0|1                 the engage flag it sends
//   silent 0|1                 stops / resumes sending
//   matched                    "ok matched 0|1": whether its writer has
//                              matched the site's reader (DDS discovery
//                              over TCP done: what it sends now arrives)
//   quit
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <memory>
#include <string>
#include <thread>

#include "vyt_client/data_stream_over_wan.h"
#include "vyt_client/transparent_wan_client.h"

namespace {

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The foreign client: the link alone, fed by this process.
int RunForeign(uint32_t idx, const korvel::vyt::NetworkCfg& cfg) {
  using korvel::vyt_client::DataStreamOverWAN;
  auto link = std::make_shared<DataStreamOverWAN>(idx, cfg);
  std::mutex mutex;
  DataStreamOverWAN::Message msg;
  std::array<float, 6> other{};
  bool alternate = false, odd = false;
  bool silent = false;
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    auto next = std::chrono::steady_clock::now();
    while (!stop.load()) {
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
      std::lock_guard<std::mutex> lock(mutex);
      if (silent) continue;
      msg.milliseconds_since_epoch(WallClockMs());
      odd = !odd;
      if (alternate && odd) {
        DataStreamOverWAN::Message m = msg;
        m.effort_wrench() = other;
        link->WriteDataToTripleBufAndPub(m);
      } else {
        link->WriteDataToTripleBufAndPub(msg);
      }
    }
  });
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") {
      std::cout << "ok quit" << std::endl;
      break;
    }
    if (cmd == "matched") {
      std::cout << "ok matched " << (link->writer_matched() ? 1 : 0) << std::endl;
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (cmd == "wrench") {
      for (std::size_t i = 0; i < 6; ++i) {
        std::string v;
        in >> v;
        msg.effort_wrench()[i] = static_cast<float>(std::stod(v));
      }
    } else if (cmd == "alternate") {
      std::string v;
      in >> v;
      alternate = v != "off";
      for (std::size_t i = 0; alternate && i < 6; ++i) {
        if (i > 0) in >> v;
        other[i] = static_cast<float>(std::stod(v));
      }
    } else if (cmd == "engage") {
      int on = 0;
      in >> on;
      msg.engage(on != 0);
    } else if (cmd == "silent") {
      int on = 0;
      in >> on;
      silent = on != 0;
    } else {
      std::cout << "error unknown command" << std::endl;
      continue;
    }
    std::cout << "ok " << line << std::endl;
  }
  stop.store(true);
  sender.join();
  link.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using korvel::vyt_client::DataStreamOverWAN;
  using korvel::vyt_client::TransparentWANClient;
  korvel::vyt::NetworkCfg cfg;
  cfg.lan_interface_whitelist = {"127.0.0.1"};
  cfg.wan_interface_whitelist = {"127.0.0.1"};
  korvel::vyt::Role role = korvel::vyt::UNKNOWN_ROLE;
  uint32_t idx = 0;
  std::pair<std::string, std::string> pair;
  bool foreign = false;
  int64_t peer_bound_ns = 10'000'000'000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--foreign") {
      foreign = true;
    } else if (a == "--role") {
      role = next() == "leader" ? korvel::vyt::WAN_TELEOP_LEADER : korvel::vyt::WAN_TELEOP_FOLLOWER;
    } else if (a == "--server") {
      cfg.is_tcp_server = next() == "1";
    } else if (a == "--address") {
      cfg.public_ipv4_address = next();
    } else if (a == "--port") {
      cfg.listening_port = static_cast<uint32_t>(std::stoul(next()));
    } else if (a == "--idx") {
      idx = static_cast<uint32_t>(std::stoul(next()));
    } else if (a == "--peer-bound-ms") {
      peer_bound_ns = static_cast<int64_t>(std::stoll(next())) * 1'000'000;
    } else if (a == "--pair") {
      pair.first = next();
      pair.second = next();
    } else {
      std::cerr << "unknown argument " << a << std::endl;
      return 2;
    }
  }
  if (foreign) {
    try {
      return RunForeign(idx, cfg);
    } catch (const std::exception& e) {
      std::cout << "error " << e.what() << std::endl;
      return 1;
    }
  }
  try {
    auto link = std::make_shared<DataStreamOverWAN>(idx, cfg);
    auto client = std::make_shared<TransparentWANClient>(pair, idx, link, role, cfg);
    client->SetOperationalPollPeriodForTest(0.05);
    // This loaded host holds a healthy robot's or peer's samples up for
    // longer than the stale bounds now and then; the two-process tests take
    // faults away on the other side, not here.
    korvel::vyt_client::frame::LoopSettings relaxed;
    relaxed.stale_sample_bound_ns = 10'000'000'000;
    relaxed.peer_stall_bound_ns = peer_bound_ns;
    client->Configure(relaxed);
    std::atomic<bool> stop{false};
    std::thread stepper([&] {
      auto next = std::chrono::steady_clock::now();
      while (!stop.load()) {
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
        client->Step();
      }
    });
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      try {
        if (line == "quit") {
          std::cout << "ok quit" << std::endl;
          break;
        } else if (line == "init") {
          client->Init(true);
        } else if (line == "start") {
          client->Start();
        } else if (line == "stop") {
          client->Stop();
        } else if (line.rfind("engage ", 0) == 0) {
          client->Engage(line.substr(7) == "1");
        } else if (line == "engaged") {
          std::cout << "ok engaged " << (client->is_engaged() ? 1 : 0) << std::endl;
          continue;
        } else if (line.rfind("peerbound ", 0) == 0) {
          relaxed.peer_stall_bound_ns = static_cast<int64_t>(std::stoll(line.substr(10))) * 1'000'000;
          client->Configure(relaxed);
        } else {
          std::cout << "error unknown command" << std::endl;
          continue;
        }
        std::cout << "ok " << line << std::endl;
      } catch (const std::exception& e) {
        std::cout << "error " << e.what() << std::endl;
      }
    }
    stop.store(true);
    stepper.join();
    client.reset();
    link.reset();
  } catch (const std::exception& e) {
    std::cout << "error " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
