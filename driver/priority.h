// Scheduling priorities of the driver's process and of its one thread.
#ifndef DRIVER_PRIORITY_H_
#define DRIVER_PRIORITY_H_

namespace driver {

// Best effort: the process's nice value to the high class and the calling thread to the
// highest priority of its policy. A refusal (no privilege) leaves the priorities as they
// were and is not an error.
void RaiseProcessAndThreadPriority();

}  // namespace driver

#endif  // DRIVER_PRIORITY_H_
