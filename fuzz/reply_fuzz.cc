// Reply decoding of one framing, picked at build time by FUZZ_FRAMING (0 Modbus/TCP, 1 RTU,
// 2 ASCII, 3 RTU over TCP). The first input bytes build the request; the rest is what the
// device sends, fed to the decoder as the master's receive loop does: serial lines one
// byte at a time, TCP streams in segments whose lengths come from the input too.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "mbmaster/mbus_frame.h"
#include "mbmaster/mbus_master.h"
#include "mbmaster/mbus_pdu.h"
#include "platform/wire_functions.h"

namespace {

constexpr bool kStream = FUZZ_FRAMING == 0 || FUZZ_FRAMING == 3;

const mbus::Framing& Framing() {
  switch (FUZZ_FRAMING) {
    case 0:
      return mbus::kMbapFraming;
    case 2:
      return mbus::kAsciiFraming;
    default:
      return mbus::kRtuFraming;
  }
}

uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// A request the kit would send: any function of the wire table, the quantity held to its
// limit.
mbus::Pdu Request(const uint8_t* p) {
  const wire::Function& function = wire::kFunctions[p[0] % wire::kFunctions.size()];
  const uint16_t address = Get16(p + 1);
  const uint16_t raw = Get16(p + 3);
  const auto quantity = static_cast<uint16_t>(1 + raw % function.max_quantity);
  if (function.form.access == wire::kRead) {
    return mbus::ReadRequest(function.code, address, quantity);
  }
  if (function.form.access == wire::kWriteSingle) {
    return mbus::WriteSingleRequest(function.code, address, raw);
  }
  static const std::array<uint16_t, wire::kMostValues> kValues{};
  return mbus::WriteMultipleRequest(function.code, address, std::span(kValues).first(quantity));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 8;  // request 5, slave 1, transaction 2
  if (size < kHeader) return 0;
  const mbus::Pdu request = Request(data);
  const uint8_t slave = data[5];
  const uint16_t transaction = Get16(data + 6);
  // A TCP stream's segment length, from the first byte of the device's bytes.
  const std::size_t segment = kStream && size > kHeader ? 1 + data[kHeader] : 1;
  std::span<const uint8_t> device(data + kHeader + (kStream ? 1 : 0),
                                  size - std::min(size, kHeader + (kStream ? 1 : 0)));

  std::array<uint8_t, mbus::kMaxFrameLength> buffer;
  std::size_t have = 0;
  for (;;) {
    const mbus::Decoded decoded =
        Framing().decode(std::span(buffer).first(have), transaction, slave, request.view());
    switch (decoded.status) {
      case mbus::Decoded::Status::kFrame: {
        if (decoded.used == 0 || decoded.used > have || decoded.pdu.length == 0 ||
            decoded.pdu.length > mbus::kMaxPduLength) {
          std::abort();
        }
        const int check = mbus::CheckReplyPdu(request.view(), decoded.pdu.view(), slave == 0);
        if (check != kMbusSuccess && check != kMbusInvalidReply && check < kMbusException) {
          std::abort();
        }
        return 0;
      }
      case mbus::Decoded::Status::kError:
        if (decoded.used > have || decoded.code < kMbusBusProtocolErrorClass) std::abort();
        return 0;
      case mbus::Decoded::Status::kStale:
        if (decoded.used == 0 || decoded.used > have) std::abort();
        std::memmove(buffer.data(), buffer.data() + decoded.used, have - decoded.used);
        have -= decoded.used;
        continue;
      case mbus::Decoded::Status::kNeedMore:
        break;
    }
    // Every decoder must give a verdict within the largest frame, or the master would wait
    // for bytes that can never make a reply.
    if (have == buffer.size()) std::abort();
    if (device.empty()) return 0;
    const std::size_t n = std::min({segment, device.size(), buffer.size() - have});
    std::copy_n(device.begin(), n, buffer.begin() + static_cast<std::ptrdiff_t>(have));
    have += n;
    device = device.subspan(n);
  }
}
