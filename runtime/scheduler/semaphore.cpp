#include "runtime/scheduler/semaphore.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "runtime/base/log.h"

namespace korvel {
namespace scheduler {

namespace log = korvel::base::log;

namespace {
std::string ErrnoText() { return std::string(std::strerror(errno)); }
}  // namespace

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
