// The tool's commands on points: list, get, set (and wait for the driver's word), status,
// describe, alarm.
#include <errno.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <regex>

#include "vomrel/terminal_text.h"
#include "vomrel/tool.h"

namespace vomrel::tool {

namespace {

// Descriptor, tag and units are read into buffers of kPointTextBufferSize bytes.
constexpr size_t kPointTextMaxLength = kPointTextBufferSize - 1;

// A driver claims an output point with status 13 and an input point with 25: this bit
// tells them apart.
constexpr int kOutputBit = 0x04;

// Numbers as operators write them: decimal, or hexadecimal with 0x.
int ParseFlags(const std::string& text, long limit, const char* what) {
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || errno != 0 || value < 0 || value > limit) {
    throw UsageError(std::string(what) + " must be a number from 0 to " + std::to_string(limit) +
                     ", not \"" + text + "\"");
  }
  return static_cast<int>(value);
}

void CheckPointText(const char* what, const std::string& text) {
  if (text.size() > kPointTextMaxLength) {
    throw UsageError(std::string(what) + " is longer than " + std::to_string(kPointTextMaxLength) +
                     " characters");
  }
}

// How often set --wait looks at a file again; on a server it wakes on the server's word, and
// looks again after a second at most in case the word came before it listened.
constexpr int kLookAgainMs = 100;

constexpr int kLongestServerWaitMs = 1000;

// A driver may post why a write failed just after its word that it did: this long is
// waited for that message.
constexpr auto kReasonGrace = std::chrono::seconds(1);

int MillisecondsUntil(std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// The text of the newest system message after `after_id` that names the point ("Point 310:
// ...", "... point 310 ..."), the number as a whole.
std::optional<std::string> NewestMessageNaming(Store& store, int point, int64_t after_id) {
  const std::regex naming("point\\s+" + std::to_string(point) + "(?![0-9])",
                          std::regex::ECMAScript | std::regex::icase);
  const std::vector<LogLine> lines = store.ReadLines(LogKind::kSystemMessage, after_id);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (std::regex_search(line->text, naming)) return line->text;
  }
  return std::nullopt;
}

// Where a request the tool stopped waiting for is.
std::string RequestLeft(const PointState& point, const DriverSlot& owner) {
  if (point.pending)
    return "the request for point " + std::to_string(point.point) + " stays pending";
  return DriverName(owner) + " took the request for point " + std::to_string(point.point) +
         " and gave no word of its delivery";
}

// set --wait: waits for the owner's word on the request just stored, until `timeout_s`
// passes, Ctrl-C, or the owner ends; prints the word and returns the exit status.
int WaitForWriteResult(Store& store, const std::string& request, int point, const DriverSlot& owner,
                       int64_t messages_before, double timeout_s) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_s));
  for (;;) {
    const PointState state = store.ReadPoint(point);
    if (state.delivered && *state.delivered) {
      std::cout << request << ": delivered by " << DriverName(owner) << '\n';
      return kDone;
    }
    if (state.delivered) {
      std::optional<std::string> reason = NewestMessageNaming(store, point, messages_before);
      const auto give_up = std::chrono::steady_clock::now() + kReasonGrace;
      while (!reason && !interrupted && std::chrono::steady_clock::now() < give_up) {
        const int left = MillisecondsUntil(give_up);
        WaitForChange(store, Change::kLine, left, std::min(left, kLookAgainMs));
        reason = NewestMessageNaming(store, point, messages_before);
      }
      std::cout << request << ": not delivered" << (reason ? ": " + TerminalSafe(*reason) : "")
                << '\n';
      return kFailed;
    }
    if (state.owner == kNoSlot) {
      std::cerr << "vomrel: " << DriverName(owner) << " no longer runs; "
                << RequestLeft(state, owner) << '\n';
      return kFailed;
    }
    if (interrupted) {
      std::cerr << "vomrel: interrupted before a driver answered; " << RequestLeft(state, owner)
                << '\n';
      return kFailed;
    }
    const int left = MillisecondsUntil(deadline);
    if (left == 0) {
      std::cerr << "vomrel: no driver answered within " << FormatValue(timeout_s) << " s; "
                << RequestLeft(state, owner) << '\n';
      return kFailed;
    }
    WaitForChange(store, Change::kWriteResult, std::min(left, kLongestServerWaitMs),
                  std::min(left, kLookAgainMs));
  }
}

}  // namespace

int PointsCommand(Store& store, const ToolArguments& a) {
  PrintPoints(store.ListPoints(a.from, a.to), a.as_json);
  return kDone;
}

int GetCommand(Store& store, const ToolArguments& a) {
  std::optional<PointState> found = store.FindPoint(a.point);
  if (!found) throw Refusal("point " + std::to_string(a.point) + " does not exist");
  PrintPoints({*found}, a.as_json);
  return kDone;
}

int SetCommand(Store& store, const ToolArguments& a) {
  const int point = a.point;
  std::optional<PointState> found = store.FindPoint(point);
  const std::vector<DriverSlot> drivers = store.ListEveryHostsSlots();
  const DriverSlot* owner = nullptr;
  for (const DriverSlot& driver : drivers) {
    if (found && driver.slot == found->owner && driver.host == found->owner_host &&
        !driver.name.empty() && !driver.gone) {
      owner = &driver;
    }
  }
  std::string point_name = "point " + std::to_string(point);
  if (owner && (found->status & kOutputBit) == 0) {
    throw Refusal(point_name + " is an input of " + owner->name + " in slot " +
                  std::to_string(owner->slot) + " (" + owner->configuration +
                  "): its value comes from the device; nothing set");
  }
  // The driver's message on a failed write comes after the request.
  const int64_t messages_before = a.wait ? store.LastLineId(LogKind::kSystemMessage) : 0;
  store.SetOutputValue(point, a.value);
  const std::string request = point_name + " = " + FormatValue(a.value);
  if (owner && a.wait) {
    return WaitForWriteResult(store, request, point, *owner, messages_before, a.timeout_s);
  }
  if (owner) {
    std::cout << request << ": write requested of " << DriverName(*owner) << "\n";
    return kDone;
  }
  std::cout << request << ": write requested; it waits for a driver\n";
  std::cerr << "vomrel: warning: no running driver owns " << point_name
            << "; the request stays pending until a driver claims it\n";
  return a.wait ? kFailed : kDone;
}

int StatusCommand(Store& store, const ToolArguments& a) {
  store.CommitPointWrites({{.point = a.point, .status = ParseFlags(a.number, INT_MAX, "STATUS")}},
                          false);
  return kDone;
}

int DescribeCommand(Store& store, const ToolArguments& a) {
  if (!a.descriptor && !a.tag && !a.units) {
    throw UsageError("describe needs --descriptor, --tag or --units");
  }
  // Every text is checked before any is stored, so a refused one changes nothing.
  if (a.descriptor) CheckPointText("descriptor", *a.descriptor);
  if (a.tag) CheckPointText("tag", *a.tag);
  if (a.units) CheckPointText("units", *a.units);
  if (a.descriptor) store.SetPointText(a.point, PointTextField::kDescriptor, *a.descriptor);
  if (a.tag) store.SetPointText(a.point, PointTextField::kTag, *a.tag);
  if (a.units) store.SetPointText(a.point, PointTextField::kUnits, *a.units);
  return kDone;
}

int AlarmCommand(Store& store, const ToolArguments& a) {
  store.SetAlarm(a.point, ParseFlags(a.number, 255, "FLAGS"));
  return kDone;
}

}  // namespace vomrel::tool
