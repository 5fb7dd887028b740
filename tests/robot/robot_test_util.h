// Helpers of the robot-client tests: exception texts and leak checks. The
// child process and reply parsing come from harness/child_process.h.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

#include "harness/child_process.h"
#include "tests/common/korvel_test_util.h"

namespace korvel_test {

// What `f` throws when it is expected to throw E: the text, "wrong exception
// type: <text>" for another exception, "no exception" when it returns.
template <class E, class F>
std::string ThrownText(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong exception type: ") + e.what();
  }
  return "no exception";
}

// What `f` throws, as "<type>: <text>" (the most derived of the standard
// types the robot client throws), "none" when it returns.
template <class F>
std::string Thrown(F&& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::length_error& e) {
    return std::string("length_error: ") + e.what();
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range: ") + e.what();
  } catch (const std::logic_error& e) {
    return std::string("logic_error: ") + e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  }
  return "none";
}

inline double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

inline const std::vector<std::string>& Loopback() {
  static const std::vector<std::string> wl{"127.0.0.1"};
  return wl;
}

// Number of threads of this process.
inline int ThreadCount() {
  StartSanitizerThreads();
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// Number of DDS participants of this process on `domain`.
inline size_t ParticipantCount(int domain = 10) {
  return eprosima::fastdds::dds::DomainParticipantFactory::get_instance()
      ->lookup_participants(static_cast<eprosima::fastdds::dds::DomainId_t>(domain))
      .size();
}

// The arguments process `pid` was started with (empty once it is gone).
inline std::vector<std::string> ProcessArgs(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string::size_type start = 0;
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

// The child processes of this process that run `program` (its file name,
// e.g. "korvel_wan_link"), zombies not counted.
inline size_t ChildProcessCount(const std::string& program) {
  size_t n = 0;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      const auto open = line.find('(');
      const auto close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
      const std::string comm = line.substr(open + 1, close - open - 1);
      const char state = line[close + 2];
      const int ppid = std::atoi(line.c_str() + close + 4);
      if (ppid == getpid() && state != 'Z' && program.compare(0, 15, comm) == 0) ++n;
    }
    closedir(d);
  }
  return n;
}

// Waits until the thread and participant counts are back to a baseline.
inline bool BackToBaseline(int threads, size_t participants,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  return WaitFor([&] { return ThreadCount() <= threads && ParticipantCount() <= participants; },
                 timeout, std::chrono::milliseconds(20));
}

}  // namespace korvel_test
