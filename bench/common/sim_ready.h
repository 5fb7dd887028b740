// Waiting for simulated robots before a benchmark connects to them.
//
// A simulator prints its ready line once every robot publishes; on a busy
// host a client connecting right then may still not see its first state
// sample within the robot client's connect wait (2 s), and the benchmark
// would fail "Failed to connect to [...]". So after the ready line a
// benchmark connects a client to each robot once (all robots at once),
// trying again while the host is too slow for it, and only then builds what
// it measures.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zum/robot.h"

namespace korvel_bench {

// Returns once a robot client has connected to every robot in `serials`
// (and been closed again); throws std::runtime_error naming the robots that
// did not accept one within `timeout_sec`, with the last error of each.
inline void WaitForRobots(const std::vector<std::string>& serials, const std::vector<std::string>& whitelist,
                          double timeout_sec = 60.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
  std::vector<std::future<std::string>> probes;
  for (const std::string& serial : serials) {
    probes.push_back(std::async(std::launch::async, [serial, &whitelist, deadline] {
      std::string error;
      do {
        try {
          korvel::zum::Robot probe(serial, whitelist, false, false);
          return std::string();
        } catch (const std::exception& e) {
          error = e.what();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      } while (std::chrono::steady_clock::now() < deadline);
      return error;
    }));
  }
  std::string failed;
  for (size_t i = 0; i < serials.size(); ++i) {
    const std::string error = probes[i].get();
    if (!error.empty()) failed += (failed.empty() ? "" : "; ") + serials[i] + ": " + error;
  }
  if (!failed.empty()) throw std::runtime_error("simulated robots not reachable: " + failed);
}

}  // namespace korvel_bench
