// Millisecond tick counter on the monotonic clock.
#ifndef PLATFORM_TICKS_H_
#define PLATFORM_TICKS_H_

#include <cstdint>

namespace platform {

// Milliseconds since an arbitrary start; wraps like a 32-bit tick counter.
uint32_t TickCountMs();

}  // namespace platform

#endif  // PLATFORM_TICKS_H_
