// The wire table as the kit reads it: each row found by its code and by its form, and the
// largest request of each function and its reply within one PDU.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>

#include "mbmaster/mbus_master.h"
#include "mbmaster/mbus_pdu.h"
#include "platform/wire_functions.h"

namespace {

// The request of `function` that moves the most values it allows.
mbus::Pdu LargestRequest(const wire::Function& function) {
  const auto quantity = static_cast<uint16_t>(function.max_quantity);
  switch (function.form.access) {
    case wire::kRead:
      return mbus::ReadRequest(function.code, 0, quantity);
    case wire::kWriteSingle:
      return mbus::WriteSingleRequest(function.code, 0, 0);
    case wire::kWriteMultiple:
      break;
  }
  static const std::array<uint16_t, wire::kMostValues> kValues{};
  return mbus::WriteMultipleRequest(function.code, 0, std::span(kValues).first(quantity));
}

TEST(WireTable, RowsAreFoundByCodeAndByForm) {
  std::set<int> codes;
  for (const wire::Function& function : wire::kFunctions) {
    SCOPED_TRACE(static_cast<int>(function.code));
    EXPECT_TRUE(codes.insert(function.code).second);
    EXPECT_EQ(wire::FindFunction(function.code), &function);
    EXPECT_EQ(wire::FindFunction(function.form), &function);
    EXPECT_EQ(wire::MaxQuantity(function.form), function.max_quantity);
    EXPECT_GE(function.attempts, 1);
    EXPECT_LE(function.max_quantity, wire::kMostValues);
  }
  EXPECT_EQ(wire::FindFunction(0), nullptr);
  EXPECT_EQ(wire::FindFunction(0x83), nullptr);
  // The input tables are read only.
  EXPECT_EQ(wire::FindFunction(wire::Form{wire::kInputRegister, wire::kWriteSingle}), nullptr);
  EXPECT_EQ(wire::MaxQuantity({wire::kDiscreteInput, wire::kWriteMultiple}), 0);
}

// What the kit sends and expects back for the largest quantity of each function fits in
// one PDU, and the reply of that length checks out against its request.
TEST(WireTable, LargestRequestAndReplyFitOnePdu) {
  for (const wire::Function& function : wire::kFunctions) {
    SCOPED_TRACE(static_cast<int>(function.code));
    const mbus::Pdu request = LargestRequest(function);
    ASSERT_LE(request.length, mbus::kMaxPduLength);
    EXPECT_EQ(request.bytes[0], function.code);
    const std::size_t reply_length = mbus::ReplyPduLength(request.view());
    ASSERT_LE(reply_length, mbus::kMaxPduLength);
    // A regular reply: a read's byte count, a write's echo of the request's first fields.
    mbus::Pdu reply = request;
    reply.length = reply_length;
    if (function.form.access == wire::kRead) {
      reply.bytes[1] = static_cast<uint8_t>(reply_length - 2);
    }
    EXPECT_EQ(mbus::CheckReplyPdu(request.view(), reply.view(), false), kMbusSuccess);
  }
}

}  // namespace
