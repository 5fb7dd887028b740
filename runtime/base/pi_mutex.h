// A mutex with priority inheritance: a thread that holds it runs at the
// priority of the highest thread waiting for it, so that a real-time thread
// that needs the lock is not held up for as long as ordinary load keeps an
// ordinary holder from running. Lockable like std::mutex (lock, try_lock,
// unlock; std::lock_guard, std::unique_lock); not copyable.
#pragma once

#include <pthread.h>

#include <system_error>

namespace korvel {
namespace base {

class PiMutex {
 public:
  PiMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    const int err = pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
    if (err != 0) throw std::system_error(err, std::generic_category(), "pthread_mutex_init");
  }
  ~PiMutex() { pthread_mutex_destroy(&m_); }
  PiMutex(const PiMutex&) = delete;
  PiMutex& operator=(const PiMutex&) = delete;

  void lock() {
    const int err = pthread_mutex_lock(&m_);
    if (err != 0) throw std::system_error(err, std::generic_category(), "pthread_mutex_lock");
  }
  bool try_lock() noexcept { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() noexcept { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

}  // namespace base
}  // namespace korvel
