// rtconf's parts shared by its commands: the failures that end a command, the values of the
// command line, the loading of a file in any form the tool reads, and one function per
// command that adds it to the command line.
#ifndef RTCONF_RTCONF_H_
#define RTCONF_RTCONF_H_

#include <CLI/CLI.hpp>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/conf_check.h"
#include "config/modbus_conf.h"

namespace rtconf {

// A failure that names its file in the message already: exit 1.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An argument that names nothing the tool can work on: wrong usage, exit 2.
class UsageFailure : public Failure {
 public:
  using Failure::Failure;
};

// What the command line gave, and the command it chose to run. Only one command runs, so
// its arguments share these values.
struct Arguments {
  std::string path;  // the file the command works on, which a failed output names
  std::string other_path;
  std::string as;
  std::string topic;
  bool compact = false;
  bool names = false;
  bool force = false;
  bool json_output = false;
  bool partial = false;
  bool strict = false;
  bool hex = false;
  int row = 0;
  int com_number = 0;
  std::function<int()> action;
};

// The text of the file, or of standard input for "-".
std::string ReadText(const std::string& path);

// "standard input" for "-", else the path.
std::string Shown(const std::string& path);

// The JSON at `source`; messages name `named` (the file being written, for write).
MODBUSConf JsonRecord(const std::string& source, const std::string& named);
MODBUSConf LoadBinary(const std::string& path);

// The record a file holds in any of the forms the tool reads; a legacy import that stops is
// one of `problems`.
MODBUSConf LoadAny(const std::string& path, std::vector<ConfProblem>& problems);

// The record of `path` for json, diff and test. A legacy file whose import stopped, or
// that holds more commands than a file keeps, is refused with the import's messages;
// `partial` takes what was read, the messages still printed.
MODBUSConf LoadWhole(const std::string& path, bool partial);

// Prints each problem on one line naming the file; true when there was none.
bool Report(const std::string& path, const std::vector<ConfProblem>& problems, std::ostream& out,
            const char* prefix, const char* kind = "");

// The commands, in the order the help lists them.
void AddShowCommand(CLI::App& app, Arguments& args);
void AddJsonCommand(CLI::App& app, Arguments& args);
void AddWriteCommand(CLI::App& app, Arguments& args);
void AddCheckCommand(CLI::App& app, Arguments& args);
void AddDiffCommand(CLI::App& app, Arguments& args);
void AddMapCommand(CLI::App& app, Arguments& args);
void AddPortCommand(CLI::App& app, Arguments& args);
void AddTestCommand(CLI::App& app, Arguments& args);
void AddHelpCommand(CLI::App& app, Arguments& args);

}  // namespace rtconf

#endif  // RTCONF_RTCONF_H_
