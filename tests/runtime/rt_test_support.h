// Helpers for the runtime tests: privilege probes, thread counting, captured
// console output and signal handlers installed without SA_RESTART.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvel_test_util.h"

namespace rt_test {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// ThreadSanitizer intercepts mlockall too and makes it do nothing (its shadow
// memory could not be locked either).
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// Every runtime thread locks the process's memory before it runs its function.
inline bool CanLockMemory(std::string* why) {
  if (::mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
    *why = std::string("memory locking is not permitted (") + std::strerror(errno) +
           "): run as root, or grant CAP_IPC_LOCK or a large enough memlock limit";
    return false;
  }
  return true;
}

// SCHED_FIFO at the highest priority on CPU 1, and memory locking.
inline bool HasRealTimePrivileges(std::string* why) {
  if (!CanLockMemory(why)) return false;
  std::string reason;
  pid_t probeTid = 0;
  std::thread probe([&reason, &probeTid] {
    probeTid = static_cast<pid_t>(::syscall(SYS_gettid));
    sched_param p{};
    p.sched_priority = ::sched_get_priority_max(SCHED_FIFO);
    int rc = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p);
    if (rc != 0) {
      reason = std::string("SCHED_FIFO is not permitted (") + std::strerror(rc) +
               "): run as root, or grant CAP_SYS_NICE or an rtprio limit of 99";
      return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(1, &set);
    rc = ::pthread_setaffinity_np(::pthread_self(), sizeof(set), &set);
    if (rc != 0) reason = std::string("cannot run on CPU 1 (") + std::strerror(rc) + ")";
  });
  probe.join();
  // join() returns once the probe has cleared its thread id, a little before
  // the kernel removes it from /proc/self/task; a test that counts threads
  // right after this must not count it.
  const std::string probeTask = "/proc/self/task/" + std::to_string(probeTid);
  for (int i = 0; i < 2000 && ::access(probeTask.c_str(), F_OK) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!reason.empty()) {
    *why = reason;
    return false;
  }
  return true;
}

#define RT_TEST_REQUIRE_MEMLOCK()                         \
  do {                                                    \
    std::string why_;                                     \
    if (!rt_test::CanLockMemory(&why_)) GTEST_SKIP() << why_; \
  } while (0)

#define RT_TEST_REQUIRE_REALTIME()                                \
  do {                                                            \
    std::string why_;                                             \
    if (!rt_test::HasRealTimePrivileges(&why_)) GTEST_SKIP() << why_; \
  } while (0)

// Number of threads of this process.
inline int ThreadCount() {
  korvel_test::StartSanitizerThreads();
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Waits (generously: a joined thread leaves /proc only once the kernel has
// run its exit, which a host that holds the CPU delays) for the thread count
// to come back to `expected`.
inline bool ThreadCountReturnsTo(int expected) {
  for (int i = 0; i < 2000; ++i) {
    if (ThreadCount() == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ThreadCount() == expected;
}

// The threads of this process, "tid:name:state" each, for a failure message.
inline std::string ThreadList() {
  std::string out;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream stat(std::string("/proc/self/task/") + e->d_name + "/stat");
      std::string line;
      std::getline(stat, line);
      const auto open = line.find('('), close = line.rfind(')');
      const std::string name =
          open != std::string::npos && close != std::string::npos ? line.substr(open + 1, close - open - 1) : "?";
      const std::string state = close != std::string::npos && close + 2 < line.size() ? line.substr(close + 2, 1) : "?";
      out += std::string(e->d_name) + ":" + name + ":" + state + " ";
    }
    ::closedir(d);
  }
  return out;
}

// Semaphores of this process in /dev/shm.
inline std::vector<std::string> OwnSemaphores() {
  std::vector<std::string> out;
  const std::string prefix = "sem.korvel." + std::to_string(::getpid()) + ".";
  if (DIR* d = ::opendir("/dev/shm")) {
    while (dirent* e = ::readdir(d)) {
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) out.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

inline bool SemaphoreNameExists(const std::string& name) {
  const std::string file = "/dev/shm/sem." + (name[0] == '/' ? name.substr(1) : name);
  return ::access(file.c_str(), F_OK) == 0;
}

// A SIGUSR1 handler installed without SA_RESTART (as a Python program's
// SIGINT handler is): blocking calls it interrupts fail with EINTR.
inline std::atomic<int>& SignalsHandled() {
  static std::atomic<int> n{0};
  return n;
}
inline void CountingHandler(int) { SignalsHandled().fetch_add(1); }
inline void InstallNonRestartingHandler(int sig = SIGUSR1) {
  struct sigaction sa {};
  sa.sa_handler = &CountingHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART
  ::sigaction(sig, &sa, nullptr);
}

// Standard output captured while alive.
class StdoutCapture {
 public:
  StdoutCapture() { testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    if (!m_done) testing::internal::GetCapturedStdout();
  }
  std::string Take() {
    m_done = true;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool m_done = false;
};

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

inline int CountOccurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace rt_test
