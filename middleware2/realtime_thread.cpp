/*
 * Tries to raise the calling thread to SCHED_FIFO and keeps the outcome per thread. That outcome
 * answers later calls whatever priority they ask for, so a refused thread is not tried again.
 */
#include "middleware2/realtime_thread.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace korvel {
namespace middleware2 {

namespace {

// Once per process: a refusal is said on standard error.
std::atomic<bool> g_refusal_said{false};

// Per thread: 0 not tried yet, 1 real-time, 2 refused.
thread_local int t_state = 0;

void SayRefusal(int priority, int err) noexcept {
  // exchange hands false to one caller only, so threads refused at the same moment still print one
  // message.
  if (g_refusal_said.exchange(true)) return;
  std::fprintf(stderr,
               "korvel: a DDS receive thread of the 1 ms streams runs at ordinary priority: SCHED_FIFO %d was "
               "refused (%s); load on this host can delay its samples\n",
               priority, std::strerror(err));
  std::fflush(stderr);
}

}  // namespace

bool RaiseThisThreadOnce(int priority) noexcept {
  if (t_state != 0) return t_state == 1;
  int policy = SCHED_OTHER;
  sched_param param{};
  // For priority 80, a thread at SCHED_RR 85 is kept, while one at SCHED_FIFO 50 goes on to be
  // raised.
  if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 &&
      (policy == SCHED_FIFO || policy == SCHED_RR) && param.sched_priority >= priority) {
    t_state = 1;
    return true;
  }
  param.sched_priority = priority;
  const int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  t_state = err == 0 ? 1 : 2;
  if (err != 0) SayRefusal(priority, err);
  return err == 0;
}

}  // namespace middleware2
}  // namespace korvel
