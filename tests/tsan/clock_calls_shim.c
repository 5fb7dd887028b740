/* Preloaded into every process of the ThreadSanitizer test run.
 *
 * GCC 12's ThreadSanitizer runtime intercepts pthread_mutex_timedlock and
 * pthread_timedjoin_np but not their clock-selecting forms,
 * pthread_mutex_clocklock (Fast DDS's timed mutexes use it through
 * libstdc++) and pthread_clockjoin_np (our timed thread join). A lock taken
 * or a thread joined behind the sanitizer's back makes it report races and
 * unlocks of mutexes that it never saw locked. These two wrappers turn each
 * call into the intercepted form with the same deadline, so the sanitizer
 * sees every lock and join.
 *
 * The deadline moves from the caller's clock to CLOCK_REALTIME, which is what
 * the intercepted forms take: remaining = deadline - now(clock), then
 * realtime deadline = now(CLOCK_REALTIME) + remaining. A wall-clock step in
 * between shifts one timed wait; that is acceptable in a test run. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <time.h>

static struct timespec realtime_deadline(clockid_t clock, const struct timespec *abstime) {
  if (clock == CLOCK_REALTIME) return *abstime;
  struct timespec now_c, now_r, out;
  clock_gettime(clock, &now_c);
  clock_gettime(CLOCK_REALTIME, &now_r);
  long long left_ns = (long long)(abstime->tv_sec - now_c.tv_sec) * 1000000000LL +
                      (abstime->tv_nsec - now_c.tv_nsec);
  if (left_ns < 0) left_ns = 0;
  long long total = (long long)now_r.tv_nsec + left_ns % 1000000000LL;
  out.tv_sec = now_r.tv_sec + (time_t)(left_ns / 1000000000LL) + (time_t)(total / 1000000000LL);
  out.tv_nsec = (long)(total % 1000000000LL);
  return out;
}

static int supported_clock(clockid_t clock) {
  return clock == CLOCK_MONOTONIC || clock == CLOCK_REALTIME;
}

int pthread_mutex_clocklock(pthread_mutex_t *mutex, clockid_t clock, const struct timespec *abstime) {
  if (!supported_clock(clock) || abstime == NULL || abstime->tv_nsec < 0 || abstime->tv_nsec >= 1000000000L) {
    return EINVAL;
  }
  const struct timespec deadline = realtime_deadline(clock, abstime);
  return pthread_mutex_timedlock(mutex, &deadline);
}

int pthread_clockjoin_np(pthread_t thread, void **retval, clockid_t clock, const struct timespec *abstime) {
  if (abstime == NULL) return pthread_join(thread, retval);
  if (!supported_clock(clock) || abstime->tv_nsec < 0 || abstime->tv_nsec >= 1000000000L) return EINVAL;
  const struct timespec deadline = realtime_deadline(clock, abstime);
  return pthread_timedjoin_np(thread, retval, &deadline);
}
