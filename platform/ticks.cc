/*
 * Reads the monotonic clock as a 32-bit millisecond count that wraps, and sleeps on that same
 * clock.
 */
#include "platform/ticks.h"

#include <time.h>

#include <cerrno>

namespace platform {

uint32_t TickCountMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ms =
      static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

void SleepMs(int ms) {
  if (ms <= 0) return;
  timespec rest{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // Passing rest as both the request and the remainder makes each retry after a signal sleep only
  // the time still left.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &rest, &rest) == EINTR) {
  }
}

}  // namespace platform
