// The C operations: each acts on the process's one Client.
#include <algorithm>
#include <chrono>
#include <span>

#include "dbclient/device_statistics.h"
#include "dbclient/vomrel_client.h"
#include "vomrel/client.h"
#include "vomrel/driver_host.h"

using vomrel::PointTextField;
using vomrel::ProcessClient;

extern "C" {

// Both int arguments are ignored. The result is whatever the process's one Client returns, and
// every other operation below acts on that same Client.
int InitDriverClient(int, int) {
  return ProcessClient().InitDriverClient();
}
void WritePointValue(int point, float value) {
  ProcessClient().WritePointValue(point, value);
}
// A null array or a count of zero or less returns before the Client is touched, so the cast to
// size_t only ever sees a positive count. For example, count 3 from first_point 10 writes points
// 10, 11 and 12 under one lock.
void WritePointValues(int first_point, const float* values, int count) {
  if (values == nullptr || count <= 0) return;
  ProcessClient().WritePointValues(first_point, std::span(values, static_cast<std::size_t>(count)));
}
double ReadPointValue(int point) {
  return ProcessClient().ReadPointValue(point);
}
void WritePointText(int point, const char* text) {
  ProcessClient().WritePointText(point, text);
}
// The three text getters differ only in the PointTextField they pass. The 44 in the parameter is
// not enforced, because the array decays to a plain pointer.
void GetPointDescriptor(int point, char buffer[44]) {
  ProcessClient().GetPointText(point, PointTextField::kDescriptor, buffer);
}
void GetPointTag(int point, char buffer[44]) {
  ProcessClient().GetPointText(point, PointTextField::kTag, buffer);
}
void GetPointUnits(int point, char buffer[44]) {
  ProcessClient().GetPointText(point, PointTextField::kUnits, buffer);
}
void SetPointStatus(int point, int status) {
  ProcessClient().SetPointStatus(point, status);
}
int GetPointStatus(int point) {
  return ProcessClient().GetPointStatus(point);
}
unsigned char GetPointAlarmState(int point) {
  return ProcessClient().GetPointAlarmState(point);
}
void SignalEndOfScan(void) {
  ProcessClient().SignalEndOfScan();
}
void WaitMilliseconds(int ms) {
  ProcessClient().WaitMilliseconds(ms);
}
int FirstWriteRequest(void) {
  return ProcessClient().FirstWriteRequest();
}
int NextWriteRequest(int point) {
  return ProcessClient().NextWriteRequest(point);
}
void ReportWriteResult(int point, int delivered) {
  ProcessClient().ReportWriteResult(point, delivered);
}
void PostSystemMessage(const char* text) {
  ProcessClient().PostSystemMessage(text);
}
int AcknowledgeAbort(void) {
  return ProcessClient().AcknowledgeAbort();
}
int GetEventQueueHead(void) {
  return ProcessClient().GetEventQueueHead();
}
void ReadEventQueueEntry(int position, void* record) {
  ProcessClient().ReadEventQueueEntry(position, record);
}
// This commits the scan's buffered writes first. When the slot is asked to stop, it also gives
// back the write requests the driver has not asked for yet. SlotTerminateRequested below does
// neither.
int TerminationRequested(void) {
  return ProcessClient().TerminationRequested();
}
void SetTerminateFlag(int slot) {
  ProcessClient().SetTerminateFlag(slot);
}
// As with the text getters, the 260-byte sizes are not checked here; both arrays arrive as
// pointers.
void GetDriverSlot(int slot, char name[260], char configuration[260]) {
  ProcessClient().GetDriverSlot(slot, name, configuration);
}
int GetDriverSlotProcess(int slot) {
  return ProcessClient().GetDriverSlotProcess(slot);
}
int GetDatabaseFile(char* buffer, int size) {
  return ProcessClient().GetDatabaseFile(buffer, size);
}
void LogChangeMessage(const char* text) {
  ProcessClient().LogChangeMessage(text);
}

void PublishDeviceStatistics(const struct DeviceStatistics* devices, int count) {
  ProcessClient().PublishDeviceStatistics(devices, count);
}

int ClaimDriverSlot(const char* name, const char* configuration) {
  return ProcessClient().ClaimDriverSlot(name, configuration);
}
int ClaimDriverSlotAlone(const char* name, const char* configuration, int* other_slot,
                         int* other_pid) {
  return ProcessClient().ClaimDriverSlotAlone(name, configuration, other_slot, other_pid);
}
// The return value is the full length of the problem text, so a caller can spot a cut. For
// example, a 50-byte problem with size 20 copies 19 bytes and a terminator, and returns 50.
int DriverSlotClaimProblem(char* buffer, int size) {
  return ProcessClient().ClaimProblem(buffer, size);
}
void TerminateBoundSlot(void) {
  ProcessClient().TerminateBoundSlot();
}
// The Client's bool becomes 0 when both the buffered writes and the release were taken, and -1
// otherwise.
int ReleaseDriverSlot(void) {
  return ProcessClient().ReleaseDriverSlot() ? 0 : -1;
}
// This bypasses the Client and sets the deadline directly. A negative count is raised to 0, so -5
// sets the deadline to now.
void BoundDatabaseWaits(int milliseconds) {
  vomrel::SetStopDeadline(std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(std::max(milliseconds, 0)));
}
int SlotTerminateRequested(void) {
  return ProcessClient().SlotTerminateRequested();
}

}  // extern "C"
