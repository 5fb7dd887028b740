// A named POSIX semaphore owned by one scheduler task.
#pragma once

#include <semaphore.h>

#include <string>

#include "runtime/base/qel_state.h"

namespace korvel {
namespace scheduler {

// The system names of scheduler tasks' semaphores: "/korvel.<pid>.<n>.<task>",
// <pid> being the creating process and <n> a sequence number within it.
constexpr const char* kTaskSemaphorePrefix = "/korvel.";

// Removes the task semaphores that processes which no longer run left
// behind in `shmDir` (where the system keeps named semaphores as
// "sem.<name>"): a process that crashed or was killed never removes its
// tasks' names, and without this they would stay until the next reboot.
// Only names of the form above are touched, and only when their <pid> is
// neither this process nor any other running process (kill(pid, 0) fails
// with ESRCH). Returns how many were removed. A semaphore of a process in
// another PID namespace that shares the folder looks dead from here; its
// holders keep working, since only the name goes.
int removeStaleTaskSemaphores(const std::string& shmDir = "/dev/shm");

class Semaphore {
 public:
  Semaphore() = default;
  virtual ~Semaphore();

  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Creates a fresh semaphore named `name` with count 0. A leftover of that
  // name (say, from a crashed process) is removed first and never reused, so
  // no other holder can share this semaphore's count.
  QelSt init(const std::string& name);
  // Blocks until the count is positive and takes one; a signal does not end
  // the wait.
  QelSt wait();
  // Adds one to the count.
  QelSt post();
  // Takes every pending count without blocking; returns how many there were.
  int drain();
  // The current count (0 if the semaphore is not open).
  int value() const;

  bool isOpen() const { return m_sem != nullptr; }
  const std::string& name() const { return m_name; }

 private:
  void release();

  sem_t* m_sem = nullptr;
  std::string m_name;
};

}  // namespace scheduler
}  // namespace korvel
