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
// As ClaimDriverSlot, but claims nothing while a driver of the same name runs on this
// machine on the same configuration file (a relative name taken from that driver's own
// working folder): returns -2 then, with that driver's slot and process in `other_slot` and
// `other_pid`. Of two hosts started at once on one file, one runs.
int ClaimDriverSlotAlone(const char* name, const char* configuration, int* other_slot,
                         int* other_pid);
// After a claim that returned -1: why the database could not be used (opened, read or
// written; a server named without its password) into `buffer`, cut to `size` - 1 bytes,
// and its full length; 0 and an empty text when the database answered and every slot was
// taken. A host tells waiting for its database from finding the slots full by it.
int DriverSlotClaimProblem(char* buffer, int size);
// Asks the driver in the slot this process holds now to stop: the slot it claimed at the
// start, or the one it claimed again after another driver was given that one.
void TerminateBoundSlot(void);
// Commits buffered writes and frees the bound slot. Returns 0, or -1 when the database did
// not take both in time: the slot is then freed by the next driver or operator that finds
// this process gone (on a server, once its lease has run out).
int ReleaseDriverSlot(void);
// From now on every wait of this process for the point database ends within
// `milliseconds`, and a call after that fails at once. A host asked to stop calls it, so
// that a database that does not answer holds neither its driver's last calls nor the
// giving back of the slot. An earlier bound stays.
void BoundDatabaseWaits(int milliseconds);
// Nonzero once the bound slot has been asked to stop (by a signal, the operators' tool or
// the configuration program). Unlike TerminationRequested it commits nothing, so another
// thread of the host may poll it while the driver is in the middle of a scan.
int SlotTerminateRequested(void);

#ifdef __cplusplus
}
#endif

#endif  // VOMREL_DRIVER_HOST_H_
