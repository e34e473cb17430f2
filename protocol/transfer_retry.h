// The retry rule of every transfer of the engine, whether it runs alone (waiting for each
// reply) or beside others in the concurrent reads' poll loop: each failed attempt is
// followed by a pause, the last one too, and after the pause by the next attempt while the
// function's attempts last. Both loops step one of these, so they cannot come to differ.
#ifndef PROTOCOL_TRANSFER_RETRY_H_
#define PROTOCOL_TRANSFER_RETRY_H_

#include "mbmaster/mbus_master.h"

class TransferRetry {
 public:
  // The pause after a failed attempt, in ms.
  static constexpr int kPauseMs = 10;

  explicit TransferRetry(int attempts) : attempts_(attempts) {}

  // An attempt ended with the kit's code: true when it succeeded and the transfer is done;
  // false when the pause follows.
  bool AttemptEnded(int code) {
    last_attempt_result_ = code;
    return code == kMbusSuccess;
  }
  // The pause is over: true when another attempt follows, false when the transfer failed.
  bool PauseEnded() { return ++made_ < attempts_; }

  // The kit's code of the last attempt; kMbusSuccess before the first.
  int LastAttemptResult() const { return last_attempt_result_; }

 private:
  int attempts_;
  int made_ = 0;
  int last_attempt_result_ = kMbusSuccess;
};

#endif  // PROTOCOL_TRANSFER_RETRY_H_
