#include "platform/descriptors.h"

#include <sys/resource.h>

#include <algorithm>

namespace platform {

DescriptorLimit RaiseDescriptorLimit(uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  // RLIM_INFINITY is the largest rlim_t, so the comparisons hold for it as well.
  const rlim_t raised = std::min<rlim_t>(std::max<rlim_t>(limit.rlim_cur, wanted), limit.rlim_max);
  if (raised != limit.rlim_cur) {
    rlimit wider = limit;
    wider.rlim_cur = raised;
    // Raising the soft limit up to the hard one needs no privilege; should it fail all the
    // same, the limit stays as it was and is reported so.
    if (::setrlimit(RLIMIT_NOFILE, &wider) == 0) limit = wider;
  }
  return {limit.rlim_cur, limit.rlim_max};
}

}  // namespace platform
