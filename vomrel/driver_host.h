// What the driver host adds to the client operations: it claims a driver slot for its
// process before calling the driver and releases it when the driver has returned.
#ifndef VOMREL_DRIVER_HOST_H_
#define VOMREL_DRIVER_HOST_H_

#ifdef __cplusplus
extern "C" {
#endif

// Claims the first free driver slot (one whose process is gone counts as free) for this
// process with the driver's name and configuration, and binds the process to it. Returns
// the slot, or -1 when every slot is taken or the database cannot be used.
int ClaimDriverSlot(const char* name, const char* configuration);
// Commits buffered writes and frees the bound slot.
void ReleaseDriverSlot(void);
// Nonzero once the bound slot has been asked to stop (by a signal, the operators' tool or
// the configuration program). Unlike TerminationRequested it commits nothing, so another
// thread of the host may poll it while the driver is in the middle of a scan.
int SlotTerminateRequested(void);
// The process of the driver running in `slot` of this machine; 0 when none runs there.
int GetDriverSlotProcess(int slot);

#ifdef __cplusplus
}
#endif

#endif  // VOMREL_DRIVER_HOST_H_
