#include "runtime/scheduler/semaphore.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/base/log.h"

namespace korvel {
namespace scheduler {

namespace log = korvel::base::log;

namespace {

std::string ErrnoText() { return std::string(std::strerror(errno)); }

// The creating process of a task semaphore's file name "sem.korvel.<pid>.<n>.<task>";
// 0 when the name is not one of ours.
pid_t TaskSemaphoreOwner(const std::string& file) {
  const std::string prefix = std::string("sem.") + (kTaskSemaphorePrefix + 1);  // "sem.korvel."
  if (file.compare(0, prefix.size(), prefix) != 0) return 0;
  std::size_t i = prefix.size();
  unsigned long long pid = 0;
  const std::size_t pidStart = i;
  while (i < file.size() && file[i] >= '0' && file[i] <= '9') {
    pid = pid * 10 + static_cast<unsigned>(file[i] - '0');
    if (pid > 0x7fffffffULL) return 0;
    ++i;
  }
  if (i == pidStart || i >= file.size() || file[i] != '.') return 0;
  const std::size_t seqStart = ++i;
  while (i < file.size() && file[i] >= '0' && file[i] <= '9') ++i;
  if (i == seqStart || i >= file.size() || file[i] != '.') return 0;
  return static_cast<pid_t>(pid);
}

bool ProcessRuns(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

int removeStaleTaskSemaphores(const std::string& shmDir) {
  DIR* dir = ::opendir(shmDir.c_str());
  if (dir == nullptr) return 0;
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(dir)) {
    const std::string file = entry->d_name;
    const pid_t owner = TaskSemaphoreOwner(file);
    if (owner <= 0 || owner == ::getpid() || ProcessRuns(owner)) continue;
    stale.push_back(file);
  }
  ::closedir(dir);
  int removed = 0;
  for (const std::string& file : stale) {
    // What sem_unlink does for the name "/" + file without "sem.".
    if (::unlink((shmDir + "/" + file).c_str()) == 0) ++removed;
  }
  return removed;
}

Semaphore::~Semaphore() { release(); }

void Semaphore::release() {
  if (m_sem == nullptr) return;
  if (::sem_close(m_sem) != 0) log::error("sem_close() failed: {}", ErrnoText());
  m_sem = nullptr;
  if (::sem_unlink(m_name.c_str()) != 0) log::error("sem_unlink() failed: {}", ErrnoText());
}

QelSt Semaphore::init(const std::string& name) {
  release();
  m_name = name;
  ::sem_unlink(m_name.c_str());  // a leftover of this name, if any; ENOENT is the usual outcome
  sem_t* sem = ::sem_open(m_name.c_str(), O_CREAT | O_EXCL, 0644, 0);
  if (sem == SEM_FAILED) {
    log::error("[korvel::Scheduler] Failed to open semaphore: root privilege is required");
    return _MakeQelState(QelGeneralState::FAULT);
  }
  m_sem = sem;
  return _MakeQelState(QelGeneralState::OK);
}

QelSt Semaphore::wait() {
  if (m_sem == nullptr) {
    errno = EINVAL;
    log::error("sem_wait() failed: {}", ErrnoText());
    return _MakeQelState(QelGeneralState::FAULT);
  }
  // A signal handler installed without SA_RESTART (a Python program's SIGINT
  // handler, for one) interrupts the wait with EINTR; that is no reason to
  // end a control loop, so the wait is resumed.
  int rc;
  do {
    rc = ::sem_wait(m_sem);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    log::error("sem_wait() failed: {}", ErrnoText());
    return _MakeQelState(QelGeneralState::FAULT);
  }
  return _MakeQelState(QelGeneralState::OK);
}

QelSt Semaphore::post() {
  if (m_sem == nullptr) {
    errno = EINVAL;
    log::error("sem_post() failed: {}", ErrnoText());
    return _MakeQelState(QelGeneralState::FAULT);
  }
  if (::sem_post(m_sem) != 0) {
    log::error("sem_post() failed: {}", ErrnoText());
    return _MakeQelState(QelGeneralState::FAULT);
  }
  return _MakeQelState(QelGeneralState::OK);
}

int Semaphore::drain() {
  if (m_sem == nullptr) return 0;
  int n = 0;
  while (true) {
    if (::sem_trywait(m_sem) == 0) {
      ++n;
    } else if (errno != EINTR) {
      break;  // EAGAIN: nothing left
    }
  }
  return n;
}

int Semaphore::value() const {
  int v = 0;
  if (m_sem == nullptr || ::sem_getvalue(m_sem, &v) != 0) return 0;
  return v;
}

}  // namespace scheduler
}  // namespace korvel
