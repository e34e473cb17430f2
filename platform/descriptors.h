// The process's limit on open file descriptors (RLIMIT_NOFILE).
#ifndef PLATFORM_DESCRIPTORS_H_
#define PLATFORM_DESCRIPTORS_H_

#include <cstdint>

namespace platform {

struct DescriptorLimit {
  uint64_t soft = 0;  // what the process may open now
  uint64_t hard = 0;  // how far it may raise that itself
};

// Raises the soft limit to `wanted`, never past the hard limit and never down; the limit
// as it is afterwards.
DescriptorLimit RaiseDescriptorLimit(uint64_t wanted);

}  // namespace platform

#endif  // PLATFORM_DESCRIPTORS_H_
