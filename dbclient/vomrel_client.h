// The monitoring database's client operations, as the driver and the configuration
// program call them. libvomrel implements them over the point database file.
//
// Points are positive ints. Every call returns at once except WaitMilliseconds.
// Results are only those named here; a bad argument is a no-op (or 0 for a read).
#ifndef DBCLIENT_VOMREL_CLIENT_H_
#define DBCLIENT_VOMREL_CLIENT_H_

#ifdef __cplusplus
extern "C" {
#endif

// Status bits of a point. The database records the driver slot that set the owned bit on
// a point no driver owned, and clears the bit when that slot is freed. A value or text
// written by a driver clears the failed bit and stamps the point's time.
enum {
  kPointStatusOwned = 0x08,   // a driver owns the point
  kPointStatusFailed = 0x10,  // the value is a failed read, or not read since the claim
};

// Length of a point's descriptor, tag or units buffer: 43 characters and a zero.
enum { kPointTextBufferSize = 44 };
// Length of each of GetDriverSlot's two buffers.
enum { kDriverSlotBufferSize = 260 };
// Number of driver slots and event queue entries; size of one event record in bytes.
enum { kDriverSlotCount = 32, kEventQueueLength = 1000, kEventRecordSize = 128 };
// Longest change line LogChangeMessage keeps.
enum { kChangeLineMaxLength = 255 };

int InitDriverClient(int kind, int reserved);

void WritePointValue(int point, float value);
// The values of `count` points from `first_point` on, as WritePointValue of each in turn.
void WritePointValues(int first_point, const float* values, int count);
double ReadPointValue(int point);
void WritePointText(int point, const char* text);
void GetPointDescriptor(int point, char buffer[44]);
void GetPointTag(int point, char buffer[44]);
void GetPointUnits(int point, char buffer[44]);
void SetPointStatus(int point, int status);
int GetPointStatus(int point);
unsigned char GetPointAlarmState(int point);

void SignalEndOfScan(void);
void WaitMilliseconds(int ms);

// Points with a pending output value that the calling driver's slot owns, in point order;
// 0 ends the sequence. Requests for other points stay pending for their owners.
int FirstWriteRequest(void);
int NextWriteRequest(int point);
// The calling driver's word on a write request it took: `delivered` nonzero when the device
// took the value, 0 when it was not sent (refused, no channel, time-out, exception reply).
// Kept with the point for an operator who waits for it, only while the driver's slot owns
// the point and no newer request waits. The scan's buffered writes are committed first, so
// that what the driver wrote about the write is there when the word is.
void ReportWriteResult(int point, int delivered);

void PostSystemMessage(const char* text);
int AcknowledgeAbort(void);

// Circular queue of kEventQueueLength records; the head is the next write position.
int GetEventQueueHead(void);
void ReadEventQueueEntry(int position, void* record);

// Nonzero once the calling driver's slot has been asked to stop.
int TerminationRequested(void);
void SetTerminateFlag(int slot);
void GetDriverSlot(int slot, char name[260], char configuration[260]);
// The process of the driver in `slot` (of this machine); 0 when the slot is free. The
// configuration program asks it to tell whose driver it would stop.
int GetDriverSlotProcess(int slot);
// The point database file this process uses, zero-terminated in `buffer` when it fits in
// `size` bytes; empty for a database server. Returns the file name's length.
int GetDatabaseFile(char* buffer, int size);

// Records one configuration change line; longer lines are cut at kChangeLineMaxLength.
void LogChangeMessage(const char* text);

#ifdef __cplusplus
}
#endif

#endif  // DBCLIENT_VOMREL_CLIENT_H_
