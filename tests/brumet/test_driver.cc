// TestDriver: a driver plug-in that shows the host working. Its configuration is
// "POINT INTERVAL RESULT": every cycle it writes the cycle number to POINT, copies the
// value of each point with a write request to that point + 1000, and waits INTERVAL ms,
// until termination is requested; then it returns RESULT. Each abort writes the number of
// aborts so far to POINT + 1.
#include <atomic>
#include <cstdio>

#include "dbclient/vomrel_client.h"

namespace {

// Set by PPMain, read by AbortProc on the host's signal thread.
std::atomic<int> point{0};
std::atomic<int> aborts{0};

}  // namespace

extern "C" int PPMain(int, const char* config) {
  InitDriverClient(3, 0);
  int first_point = 0;
  int interval = 0;
  int result = 0;
  if (std::sscanf(config, "%d %d %d", &first_point, &interval, &result) != 3 || first_point <= 0) {
    return -1;
  }
  point = first_point;
  if (result != 0) return result;
  for (int cycle = 1;; ++cycle) {
    WritePointValue(point, static_cast<float>(cycle));
    for (int request = FirstWriteRequest(); request != 0; request = NextWriteRequest(request)) {
      WritePointValue(request + 1000, static_cast<float>(ReadPointValue(request)));
    }
    WaitMilliseconds(interval);
    if (TerminationRequested()) return 0;
  }
}

extern "C" int AbortProc(void) {
  WritePointValue(point + 1, static_cast<float>(++aborts));
  return AcknowledgeAbort();
}
