// Starting other programs: posix_spawn with an argument vector, never through a shell,
// so an argument holding blanks, quotes or semicolons reaches the program as one argument.
#ifndef PLATFORM_PROCESS_H_
#define PLATFORM_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// Folder of the running program's executable, without a trailing slash; empty when the
// kernel cannot tell.
std::string ExecutableFolder();

// The program to start for `name`: the file of that name next to the running program
// when it is executable there, else the first executable match on PATH, else `name`
// itself (posix_spawnp then reports it missing).
std::string LocateProgram(const std::string& name);

// How StartDetached starts a program.
struct DetachedStart {
  // In a session of its own, with every signal at its default and none blocked: it has no
  // controlling terminal, so neither the hang-up of the caller's terminal nor a Ctrl-C typed
  // there reaches it, and it goes on after the caller ends.
  bool own_session = false;
  // Standard input from /dev/null, standard output and error to this descriptor; -1: the
  // caller's standard streams.
  int output = -1;
};

// Starts argv[0] with the given arguments, the caller's environment and working folder,
// and file descriptors 0 to 2 only. The caller does not wait for it: a detached thread
// collects its exit status so that it leaves no zombie. Returns the process id, or -1
// when it could not be started.
pid_t StartDetached(const std::vector<std::string>& argv, const DetachedStart& how = {});

// What a program run to its end left.
struct ProgramResult {
  // Its exit status; -1 when it could not be started or was ended by a signal.
  int exit_status = -1;
  std::string output;
  std::string errors;
};

// Starts argv[0] (searched on PATH when it holds no '/') with the caller's environment,
// standard input from /dev/null and no other handle of ours, waits for its end and collects
// what it wrote to standard output and standard error.
ProgramResult RunProgram(const std::vector<std::string>& argv);

}  // namespace platform

#endif  // PLATFORM_PROCESS_H_
