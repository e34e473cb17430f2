// TestDriver: a driver plug-in that shows the host working. Its configuration is
// "POINT INTERVAL RESULT [FIRST LAST]": it claims the points FIRST to LAST as outputs; every
// cycle it writes the cycle number to POINT, copies the value of each point with a write
// request (the database hands it those of its own points) to that point + 1000, and waits
// INTERVAL ms, until termination is requested; then it returns RESULT. Each abort writes
// the number of aborts so far to POINT + 1.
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
  int first_output = 1;
  int last_output = 0;
  int fields = std::sscanf(config, "%d %d %d %d %d", &first_point, &interval, &result,
                           &first_output, &last_output);
  if ((fields != 3 && fields != 5) || first_point <= 0) return -1;
  point = first_point;
  if (result != 0) return result;
  for (int output = first_output; output <= last_output; ++output) SetPointStatus(output, 13);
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
