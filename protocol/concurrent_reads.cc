// Reads on many TCP-kind channels at once: one poll loop keeps one request in flight per
// source, each attempt with its own deadline and each failed attempt with its own pause.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "protocol/modbus_main_protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

bool ReadsBits(int function) {
  return function == 1 || function == 2;
}

}  // namespace

void ModbusMainProtocol::ReadConcurrently(int sources,
                                          const std::function<bool(int, ReadRequest&)>& next,
                                          const std::function<void(int, int, int)>& done) {
  enum class State { kFinished, kAwaitingReply, kPausing };
  struct Source {
    State state = State::kFinished;
    ReadRequest read;
    Master master;
    int attempt = 0;
    int last_code = kMbusSuccess;  // the kit's result of the last attempt
    Clock::time_point resume;
  };
  std::vector<Source> flights(static_cast<std::size_t>(sources));

  const auto attempt = [&](Source& s) {
    const ReadRequest& r = s.read;
    const int code = ReadsBits(r.function)
                         ? s.master->StartRead(r.function, r.slave, r.start_ref, r.bits)
                         : s.master->StartRead(r.function, r.slave, r.start_ref, r.registers);
    if (code == kMbusSuccess) {
      s.state = State::kAwaitingReply;
      return;
    }
    s.last_code = code;
    // The pause follows every failed attempt, the last one too.
    s.state = State::kPausing;
    s.resume = Clock::now() + std::chrono::milliseconds(kRetryPauseMs);
  };
  // Takes the source's reads until one is in flight or the source has no more; reads that
  // find no open channel end at once, as they do alone.
  const auto advance = [&](int index) {
    Source& s = flights[static_cast<std::size_t>(index)];
    s.state = State::kFinished;
    s.master.reset();
    while (!Stopping() && next(index, s.read)) {
      auto [master, result] = LookUp(s.read.channel);
      if (!master) {
        done(index, result, kMbusSuccess);
        continue;
      }
      s.master = std::move(master);
      s.attempt = 0;
      s.last_code = kMbusSuccess;
      attempt(s);
      return;
    }
  };
  const auto end_read = [&](int index, int result) {
    Source& s = flights[static_cast<std::size_t>(index)];
    s.master.reset();
    done(index, result, result == TransferSuccess ? kMbusSuccess : s.last_code);
    advance(index);
  };

  for (int i = 0; i < sources; ++i) advance(i);
  std::vector<pollfd> waits;
  std::vector<int> waiting;
  while (!Stopping()) {
    waits.clear();
    waiting.clear();
    Clock::time_point earliest = Clock::time_point::max();
    for (int i = 0; i < sources; ++i) {
      const Source& s = flights[static_cast<std::size_t>(i)];
      if (s.state == State::kAwaitingReply) {
        const MbusMasterFunctions::ReplyWait wait = s.master->AwaitedReply();
        waits.push_back({wait.fd, POLLIN, 0});
        waits.push_back({wait.wake_fd, POLLIN, 0});
        waiting.push_back(i);
        earliest = std::min(earliest, wait.deadline);
      } else if (s.state == State::kPausing) {
        earliest = std::min(earliest, s.resume);
      }
    }
    if (earliest == Clock::time_point::max()) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now());
    const int ready =
        ::poll(waits.data(), waits.size(), static_cast<int>(std::max<long long>(0, left.count())));
    if (ready < 0 && errno != EINTR) return;
    if (Stopping()) return;
    const Clock::time_point now = Clock::now();
    for (std::size_t w = 0; w < waiting.size(); ++w) {
      const int index = waiting[w];
      Source& s = flights[static_cast<std::size_t>(index)];
      const bool woken = waits[2 * w].revents != 0 || waits[2 * w + 1].revents != 0;
      if (!woken && now < s.master->AwaitedReply().deadline) continue;
      // Receives the whole reply, waiting for the rest of it at most until the deadline.
      const int code = ReadsBits(s.read.function) ? s.master->FinishRead(s.read.bits)
                                                  : s.master->FinishRead(s.read.registers);
      if (code == kMbusSuccess) {
        end_read(index, TransferSuccess);
        continue;
      }
      s.last_code = code;
      s.state = State::kPausing;
      s.resume = Clock::now() + std::chrono::milliseconds(kRetryPauseMs);
    }
    if (Stopping()) return;
    for (int i = 0; i < sources; ++i) {
      Source& s = flights[static_cast<std::size_t>(i)];
      if (s.state != State::kPausing || Clock::now() < s.resume) continue;
      if (++s.attempt >= kReadAttempts) {
        end_read(i, TransferFailed);
      } else {
        attempt(s);
      }
    }
  }
}
