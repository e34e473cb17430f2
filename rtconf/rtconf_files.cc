// Loading a configuration for any command: a .rt3 or .rt2 file, a legacy .rtu text as the
// window imports it, or JSON from a file or standard input.
#include <unistd.h>

#include <cctype>
#include <iostream>
#include <string_view>

#include "config/conf_json.h"
#include "config/legacy_text.h"
#include "platform/atomic_file.h"
#include "rtconf/rtconf.h"

namespace rtconf {
namespace {

bool EndsWithIgnoringCase(std::string_view text, std::string_view end) {
  if (text.size() < end.size()) return false;
  for (std::size_t i = 0; i < end.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[text.size() - end.size() + i]);
    if (std::tolower(a) != static_cast<unsigned char>(end[i])) return false;
  }
  return true;
}

bool IsJsonPath(const std::string& path) {
  return path == "-" || EndsWithIgnoringCase(path, ".json");
}

// Standard input is read up to the size of the largest file the tool reads, and one byte
// more to tell that it goes on.
std::string ReadStandardInput() {
  constexpr std::size_t kLimit = platform::kMaxWholeFileBytes;
  std::vector<uint8_t> bytes;
  try {
    bytes = platform::ReadAtMost(STDIN_FILENO, kLimit, "standard input");
  } catch (const platform::FileError& e) {
    throw Failure(e.what());
  }
  if (bytes.size() > kLimit) {
    throw Failure("standard input: more than " + std::to_string(kLimit) +
                  " bytes, the most rtconf reads (as for a file): nothing done");
  }
  return {bytes.begin(), bytes.end()};
}

// A legacy text file as the window imports it: its settings over the New state, Modbus RTU,
// and its commands from row 0 on. An import that stops is a problem of its own.
MODBUSConf ImportLegacy(const std::string& path, std::vector<ConfProblem>& problems) {
  LegacyImportSettings s;
  std::vector<MOD_COMMAND> commands;
  const LegacyImportResult result = ImportLegacyText(path, s, commands);
  if (result.outcome == LegacyImportResult::Outcome::CannotOpen) {
    throw Failure(path + ": " + result.message);
  }
  if (result.outcome != LegacyImportResult::Outcome::Complete) {
    problems.push_back({-1, "", result.message});
  }
  MODBUSConf conf;
  conf.ComPort = s.ComPort;
  conf.BaudIndex = s.BaudIndex;
  conf.DataBitsIndex = s.DataBitsIndex;
  conf.ParityIndex = s.ParityIndex;
  conf.StopBitsIndex = s.StopBitsIndex;
  conf.ScanPeriodPoint = s.ScanPeriodPoint;
  conf.FailPoint = s.FailPoint;
  conf.ScanInterval = s.ScanInterval;
  conf.SignalEOS = s.SignalEOS;
  conf.Protocol = 1;
  if (commands.size() > conf.Commands.size()) {
    problems.push_back(
        {-1, "",
         std::to_string(commands.size()) + " commands: the window saves the first 1000 only"});
  }
  for (std::size_t row = 0; row < conf.Commands.size(); ++row) {
    conf.Commands[row] = row < commands.size() ? commands[row] : MOD_COMMAND::FillerRecord();
  }
  return conf;
}

}  // namespace

std::string ReadText(const std::string& path) {
  if (path == "-") return ReadStandardInput();
  try {
    const std::vector<uint8_t> bytes = platform::ReadWholeFile(path);
    return {bytes.begin(), bytes.end()};
  } catch (const platform::FileError& e) {
    throw Failure(e.what());
  }
}

std::string Shown(const std::string& path) {
  return path == "-" ? "standard input" : path;
}

MODBUSConf JsonRecord(const std::string& source, const std::string& named) {
  try {
    return ConfFromJsonText(ReadText(source));
  } catch (const ConfJsonError& e) {
    throw Failure(Shown(named) + ": " + e.what());
  }
}

MODBUSConf LoadBinary(const std::string& path) {
  MODBUSConf conf;
  try {
    conf.Load(path);
  } catch (const ConfigFileError& e) {
    throw Failure(e.what());
  }
  return conf;
}

MODBUSConf LoadAny(const std::string& path, std::vector<ConfProblem>& problems) {
  if (IsJsonPath(path)) return JsonRecord(path, path);
  if (EndsWithIgnoringCase(path, ".rtu")) return ImportLegacy(path, problems);
  return LoadBinary(path);
}

MODBUSConf LoadWhole(const std::string& path, bool partial) {
  std::vector<ConfProblem> stops;
  MODBUSConf conf = LoadAny(path, stops);
  if (stops.empty()) return conf;
  std::string messages;
  for (const ConfProblem& stop : stops) {
    messages += (messages.empty() ? "" : "\nrtconf: ") + Shown(path) + ": " + DescribeProblem(stop);
  }
  if (!partial) throw Failure(messages + " (--partial takes what was read)");
  std::cerr << "rtconf: " << messages << "\n";
  return conf;
}

bool Report(const std::string& path, const std::vector<ConfProblem>& problems, std::ostream& out,
            const char* prefix, const char* kind) {
  for (const ConfProblem& p : problems) {
    out << prefix << Shown(path) << ": " << kind << DescribeProblem(p) << "\n";
  }
  return problems.empty();
}

}  // namespace rtconf
