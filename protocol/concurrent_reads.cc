// Reads on many TCP-kind channels at once: one poll loop keeps one request in flight per
// source, each attempt with its own deadline and each failed attempt with its own pause, and
// drives the connects of the opens that the sources' callbacks make. Nothing in the loop
// waits for one source: replies are taken in the pieces they come in, connects go on beside
// the reads.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "protocol/modbus_main_protocol.h"
#include "protocol/transfer_retry.h"

namespace {

using Clock = std::chrono::steady_clock;

void AddWait(std::vector<pollfd>& waits, const MbusMasterFunctions::ReplyWait& wait, short events) {
  waits.push_back({wait.fd, events, 0});
  waits.push_back({wait.wake_fd, POLLIN, 0});
}

// The wait that AddWait put at `at` has something to say.
bool Woken(const std::vector<pollfd>& waits, std::size_t at) {
  return waits[at].revents != 0 || waits[at + 1].revents != 0;
}

}  // namespace

void ModbusMainProtocol::ReadConcurrently(int sources,
                                          const std::function<bool(int, ReadRequest&)>& next,
                                          const std::function<void(int, int, int)>& done,
                                          const std::function<void(const Channel&)>& connected) {
  // Opens made by the callbacks connect in this loop; any still connecting when the loop
  // ends early (a stop) end as failed opens.
  struct LoopConnects {
    ModbusMainProtocol& engine;
    std::vector<Connect> list;
    explicit LoopConnects(ModbusMainProtocol& e) : engine(e) { engine.loop_connects_ = &list; }
    ~LoopConnects() {
      engine.loop_connects_ = nullptr;
      for (const Connect& connect : list) {
        connect.channel.master_->Close();
        engine.EndConnect(connect, connect.channel.master_->ContinueOpen());
      }
    }
    LoopConnects(const LoopConnects&) = delete;
    LoopConnects& operator=(const LoopConnects&) = delete;
  } connects(*this);

  enum class State { kFinished, kConnecting, kAwaitingReply, kPausing };
  struct Source {
    State state = State::kFinished;
    ReadRequest read;
    const wire::Function* function = nullptr;  // the read's row of the wire table
    Master master;
    TransferRetry retry{0};
    Clock::time_point resume;
  };
  std::vector<Source> flights(static_cast<std::size_t>(sources));

  // The attempt ended with the kit's code: done, or the pause follows.
  const auto attempt_ended = [&](Source& s, int code) {
    if (s.retry.AttemptEnded(code)) return true;
    s.state = State::kPausing;
    s.resume = Clock::now() + std::chrono::milliseconds(TransferRetry::kPauseMs);
    return false;
  };
  const auto attempt = [&](Source& s) {
    const ReadRequest& r = s.read;
    const int start = EngineReference(*s.function, r.start_ref);
    const int code = wire::CarriesBits(r.type)
                         ? s.master->StartRead(s.function->code, r.slave, start, r.bits)
                         : s.master->StartRead(s.function->code, r.slave, start, r.registers);
    // A request on its way is an attempt still running.
    if (code == kMbusSuccess) {
      s.state = State::kAwaitingReply;
      return;
    }
    attempt_ended(s, code);
  };
  // Starts the source's read once its channel is done connecting; a read that finds no open
  // channel ends at once, as it does alone (false).
  const auto start = [&](int index) {
    Source& s = flights[static_cast<std::size_t>(index)];
    const Channel& channel = s.read.channel;
    if (channel && channel.master_->Connecting()) {
      s.master = channel.master_;
      s.state = State::kConnecting;
      return true;
    }
    auto [master, result] = LookUp(channel);
    if (!master) {
      s.state = State::kFinished;
      s.master.reset();
      done(index, result, kMbusSuccess);
      return false;
    }
    s.master = std::move(master);
    s.function = wire::FindFunction(wire::Form{s.read.type, wire::kRead});
    s.retry = TransferRetry(s.function->attempts);
    attempt(s);
    return true;
  };
  // Takes the source's reads until one is under way or the source has no more.
  const auto advance = [&](int index) {
    Source& s = flights[static_cast<std::size_t>(index)];
    s.state = State::kFinished;
    s.master.reset();
    while (!Stopping() && next(index, s.read)) {
      if (start(index)) return;
    }
  };
  const auto end_read = [&](int index, int result) {
    Source& s = flights[static_cast<std::size_t>(index)];
    s.state = State::kFinished;
    s.master.reset();
    done(index, result, s.retry.LastAttemptResult());
    advance(index);
  };

  for (int i = 0; i < sources; ++i) advance(i);
  std::vector<pollfd> waits;
  std::vector<int> waiting;
  std::vector<std::pair<Connect, int>> ended;  // connects over in this round, with their results
  while (!Stopping()) {
    waits.clear();
    waiting.clear();
    Clock::time_point earliest = Clock::time_point::max();
    for (const Connect& connect : connects.list) {
      const MbusMasterFunctions::ReplyWait wait = connect.channel.master_->AwaitedConnect();
      AddWait(waits, wait, POLLOUT);
      earliest = std::min(earliest, wait.deadline);
    }
    const std::size_t connect_waits = waits.size();
    for (int i = 0; i < sources; ++i) {
      const Source& s = flights[static_cast<std::size_t>(i)];
      if (s.state == State::kAwaitingReply) {
        const MbusMasterFunctions::ReplyWait wait = s.master->AwaitedReply();
        AddWait(waits, wait, POLLIN);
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

    // Connects first, so that reads waiting for them can start in this round. The list is
    // walked before any of them is told, since `connected` may open channels of its own.
    Clock::time_point now = Clock::now();
    std::size_t kept = 0;
    ended.clear();
    for (std::size_t c = 0; c < connects.list.size(); ++c) {
      Connect& connect = connects.list[c];
      MbusMasterFunctions& master = *connect.channel.master_;
      if (Woken(waits, 2 * c) || now >= master.AwaitedConnect().deadline) {
        const int result = master.ContinueOpen();
        if (!master.Connecting()) {
          ended.emplace_back(std::move(connect), result);
          continue;
        }
      }
      if (kept != c) connects.list[kept] = std::move(connect);
      ++kept;
    }
    connects.list.resize(kept);
    for (const auto& [connect, result] : ended) {
      // Each is told right after its end is written, while LastOpenFailure() is its own.
      if (EndConnect(connect, result) && connected && !Stopping()) connected(connect.channel);
    }

    now = Clock::now();
    for (std::size_t w = 0; w < waiting.size(); ++w) {
      const int index = waiting[w];
      Source& s = flights[static_cast<std::size_t>(index)];
      if (!Woken(waits, connect_waits + 2 * w) && now < s.master->AwaitedReply().deadline) {
        continue;
      }
      // What has come of the reply, without waiting for the rest of it.
      const std::optional<int> code = wire::CarriesBits(s.read.type)
                                          ? s.master->FinishRead(s.read.bits)
                                          : s.master->FinishRead(s.read.registers);
      if (code && attempt_ended(s, *code)) end_read(index, TransferSuccess);
    }
    if (Stopping()) return;
    for (int i = 0; i < sources; ++i) {
      Source& s = flights[static_cast<std::size_t>(i)];
      if (s.state == State::kConnecting && !s.master->Connecting()) {
        if (!start(i)) advance(i);
        continue;
      }
      if (s.state != State::kPausing || Clock::now() < s.resume) continue;
      if (s.retry.PauseEnded()) {
        attempt(s);
      } else {
        end_read(i, TransferFailed);
      }
    }
  }
}
