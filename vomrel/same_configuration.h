// Whether two drivers of one machine run on the same configuration: a host refuses to start
// a second driver on a file that a running one already polls its devices from.
#ifndef VOMREL_SAME_CONFIGURATION_H_
#define VOMREL_SAME_CONFIGURATION_H_

#include <sys/types.h>

#include <string>

namespace vomrel {

// True when `mine`, as this process was given it, and `theirs`, as the process `their_pid`
// was given it, name the same file. A relative name is taken from its own process's working
// folder (this one's when the other's cannot be read); names of no file compare as paths.
bool SameConfiguration(const std::string& mine, const std::string& theirs, pid_t their_pid);

}  // namespace vomrel

#endif  // VOMREL_SAME_CONFIGURATION_H_
