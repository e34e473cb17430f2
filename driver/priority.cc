#include "driver/priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

namespace driver {
namespace {

// The nice value that stands for the high priority class: above normal, short of the
// real-time range.
constexpr int kHighClassNice = -10;

}  // namespace

void RaiseProcessAndThreadPriority() {
  setpriority(PRIO_PROCESS, 0, kHighClassNice);
  int policy = SCHED_OTHER;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return;
  param.sched_priority = sched_get_priority_max(policy);
  pthread_setschedparam(pthread_self(), policy, &param);
}

}  // namespace driver
