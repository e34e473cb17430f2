// Millisecond tick counter on the monotonic clock, and a plain sleep.
#ifndef PLATFORM_TICKS_H_
#define PLATFORM_TICKS_H_

#include <cstdint>

namespace platform {

// Milliseconds since an arbitrary start; wraps like a 32-bit tick counter.
uint32_t TickCountMs();
// Sleeps at least `ms` milliseconds (none for 0 or less).
void SleepMs(int ms);

}  // namespace platform

#endif  // PLATFORM_TICKS_H_
