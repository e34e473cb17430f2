/*
 * Checks the function kind table and its helpers. RegisterNumber reads register texts as decimal
 * or hexadecimal, and DecodeFloat assembles a float from four wire bytes in one of eight byte
 * orders. Each kind's row gives editor and log names, a runtime driver code, a wire function and
 * block sizing. The table tests walk every kind from 0 up to kFunctionKindCount, look each row up
 * by kind and again by driver code, and cross-check it against the wire function table. The value
 * lists turn a selection index into a baud rate, a bit count or a name, giving 0 or an empty text
 * when the index is out of range.
 */
#include "config/function_kind.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

struct RegisterCase {
  const char* text;
  // The flag is an integer rather than a bool, so values other than 0 and 1 can be tried.
  int32_t is_hex;
  long expected;
};

class RegisterNumberTest : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(RegisterNumberTest, ReadsTheTypedText) {
  EXPECT_EQ(RegisterNumber(GetParam().text, GetParam().is_hex), GetParam().expected);
}

// Traced: "1AH" with flag 1 is 0x1A = 26, and "40" with flag 1 is 0x40 = 64 without any trailing
// H. With flag 0 the decimal read stops at 'A' and gives 1. "GH" holds no hex digit and gives 0,
// and decimal accepts a leading blank or a minus sign.
INSTANTIATE_TEST_SUITE_P(Texts, RegisterNumberTest,
                         ::testing::Values(RegisterCase{"1AH", 1, 26}, RegisterCase{"26", 0, 26},
                                           RegisterCase{"1AH", 0, 1},
                                           // Only a flag of exactly 1 means hexadecimal.
                                           RegisterCase{"1AH", 2, 1}, RegisterCase{"1AH", -1, 1},
                                           RegisterCase{"ffh", 1, 255}, RegisterCase{"40", 1, 64},
                                           RegisterCase{"GH", 1, 0}, RegisterCase{"", 0, 0},
                                           RegisterCase{" 12", 0, 12}, RegisterCase{"-5", 0, -5}));

struct FloatCase {
  int32_t float_type;
  // w is the bytes in wire order. float_type says where bytes A to D of the big-endian value sit
  // in w, as kFloatTypeNames spells it. For example, code 1 ("CDAB") with w = 0F DB 40 49 takes A
  // and B from the last two bytes.
  uint8_t w[4];
  float expected;
};

class DecodeFloatTest : public ::testing::TestWithParam<FloatCase> {};

TEST_P(DecodeFloatTest, AssemblesValueFromWireBytes) {
  const auto& c = GetParam();
  const float value = DecodeFloat(c.float_type, c.w[0], c.w[1], c.w[2], c.w[3]);
  // Exact equality is expected because each expected float has exactly the four bytes given, only
  // reordered.
  EXPECT_EQ(value, c.expected) << "type " << c.float_type;
}

// 3.1415927f is 0x40490FDB: A=40 B=49 C=0F D=DB, four distinct bytes, so every order is
// told apart.
INSTANTIATE_TEST_SUITE_P(
    Orders, DecodeFloatTest,
    ::testing::Values(FloatCase{1, {0x00, 0x00, 0x41, 0x20}, 10.0f},
                      FloatCase{0, {0x41, 0x20, 0x00, 0x00}, 10.0f},
                      FloatCase{0, {0x40, 0x49, 0x0F, 0xDB}, 3.1415927f},
                      FloatCase{1, {0x0F, 0xDB, 0x40, 0x49}, 3.1415927f},
                      FloatCase{2, {0x49, 0x40, 0xDB, 0x0F}, 3.1415927f},
                      FloatCase{3, {0xDB, 0x0F, 0x49, 0x40}, 3.1415927f},
                      FloatCase{4, {0x49, 0x40, 0x0F, 0xDB}, 3.1415927f},
                      FloatCase{5, {0x40, 0x49, 0xDB, 0x0F}, 3.1415927f},
                      FloatCase{6, {0xDB, 0x0F, 0x40, 0x49}, 3.1415927f},
                      FloatCase{7, {0x0F, 0xDB, 0x49, 0x40}, 3.1415927f},
                      FloatCase{0, {0xC1, 0x20, 0x00, 0x00}, -10.0f},
                      // Codes the loader keeps but that name no order decode as 0.0.
                      FloatCase{8, {0x41, 0x20, 0x00, 0x00}, 0.0f},
                      FloatCase{10, {0x41, 0x20, 0x00, 0x00}, 0.0f},
                      FloatCase{-1, {0x41, 0x20, 0x00, 0x00}, 0.0f}));

TEST(FloatTypeNamesTest, NamesInCodeOrder) {
  // Names are indexed by byte-order code. The letters give the order of A to D in the wire bytes,
  // which the DecodeFloat cases above depend on.
  EXPECT_EQ(kFloatTypeNames[0], "ABCD");
  EXPECT_EQ(kFloatTypeNames[1], "CDAB");
  EXPECT_EQ(kFloatTypeNames[7], "CDBA");
}

struct KindCase {
  int32_t kind;
  int modbus_function;
  const char* editor_name;
  const char* log_name;
  int driver_code;
  // count_factor is checked as stored: 2 for the float read and 0 for the tag write.
  int count_factor;
};

class FunctionKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(FunctionKindTest, RowOfTheKind) {
  const KindCase& c = GetParam();
  const FunctionKindInfo* info = FindFunctionKind(c.kind);
  ASSERT_NE(info, nullptr);
  // The wire code comes from WireFunctionCode and not from a plain field, so a kind's sent
  // function can differ from both its listed number and its driver code.
  EXPECT_EQ(WireFunctionCode(*info), c.modbus_function);
  EXPECT_EQ(info->editor_name, c.editor_name);
  EXPECT_EQ(info->log_name, c.log_name);
  EXPECT_EQ(info->driver_code, c.driver_code);
  EXPECT_EQ(info->count_factor, c.count_factor);
}

// The float read sends function 3 but runs under driver code 17, and the alarm status write runs
// under 21 while sending 6. The wire code and the driver code are therefore separate columns.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FunctionKindTest,
    ::testing::Values(KindCase{ReadCoilStatus, 1, "1 - Read Coil Status (multiple 1 bit read)",
                               "Read Coil Status", 1, 1},
                      KindCase{PresetMultipleRegisters, 16, "16 - Preset Multiple Registers",
                               "Preset Multiple Registers", 16, 1},
                      KindCase{ReadHoldingFloat, 3, "3 - Read Holding Register as float",
                               "Read Holding Registers as float", 17, 2},
                      KindCase{PresetFromTag, 16, "16 - Preset Multiple Registers from Tag",
                               "Preset Multiple Registers from Tag", 19, 0},
                      KindCase{PresetFromAlarmStatus, 6,
                               "16 - Preset Multiple Registers from Alarm Status",
                               "Preset Multiple Registers from Alarm Status", 21, 1},
                      KindCase{ReadHoldingString, 3, "3 - Read Holding Register as string",
                               "Read Holding Register as string", 23, 1}));

// Driver codes must be unique because FindDriverCode resolves a code to a single row. Kinds just
// outside 0 to kFunctionKindCount-1 give nullptr.
TEST(FunctionKindTableTest, EveryKindHasDistinctDriverCodeAndOutsideNamesNone) {
  for (int kind = 0; kind < kFunctionKindCount; ++kind) {
    ASSERT_NE(FindFunctionKind(kind), nullptr) << kind;
    for (int other = 0; other < kind; ++other) {
      // Each pair is compared once, checking only earlier kinds against the current one.
      EXPECT_NE(FindFunctionKind(kind)->driver_code, FindFunctionKind(other)->driver_code);
    }
  }
  EXPECT_EQ(FindFunctionKind(-1), nullptr);
  EXPECT_EQ(FindFunctionKind(kFunctionKindCount), nullptr);
}

// The runtime code leads back to its kind; the codes between and beyond name none.
TEST(FunctionKindTableTest, DriverCodesLeadBackToTheirKind) {
  for (int kind = 0; kind < kFunctionKindCount; ++kind) {
    const FunctionKindInfo* info = FindFunctionKind(kind);
    EXPECT_EQ(FindDriverCode(info->driver_code), info) << kind;
  }
  // No row uses any of these codes; 24 is one past 23, the highest driver code in the cases above.
  for (const int code : {-1, 0, 7, 11, 15, 24, 65535}) {
    EXPECT_EQ(FindDriverCode(code), nullptr) << code;
  }
}

// Every kind's wire form is one that a function of the wire table sends, and a kind whose
// count is sent is held to that function's limit.
TEST(FunctionKindTableTest, WireFormsAreSentAndLimitsAreTheirFunctions) {
  for (int kind = 0; kind < kFunctionKindCount; ++kind) {
    SCOPED_TRACE(kind);
    const FunctionKindInfo* info = FindFunctionKind(kind);
    // Every kind's wire descriptor must resolve. A write kind must map to a function whose access
    // is not kRead, and a read kind to one whose access is kRead.
    const wire::Function* function = wire::FindFunction(info->wire);
    ASSERT_NE(function, nullptr);
    EXPECT_EQ(function->form.access != wire::kRead, info->is_write);
    // A transfer_limit of 0 means the kind is not held to a count limit, as the alarm status row
    // shows. Any other value must equal the wire function's max_quantity.
    if (info->transfer_limit != 0) {
      EXPECT_EQ(info->transfer_limit, function->max_quantity);
    }
  }
}

// The alarm status row holds both numbers: the runtime table lists 16, the wire gets 6.
TEST(FunctionKindTableTest, AlarmStatusListsSixteenAndSendsSix) {
  const FunctionKindInfo* alarm = FindFunctionKind(PresetFromAlarmStatus);
  EXPECT_EQ(alarm->listed_function, 16);
  EXPECT_EQ(WireFunctionCode(*alarm), 6);
  EXPECT_EQ(alarm->phase, DriverPhase::kAlarmStatus);
  EXPECT_EQ(alarm->transfer_limit, 0);
}

struct BlockCase {
  int32_t kind;
  int count;
  // count is the block's register count as written; points is what PointsOfBlock derives from it.
  int points;
  bool claims;
  int text_registers;
};

TEST(FunctionKindTableTest, PointsClaimsAndTextRegistersByKind) {
  // Worked numbers: a float read of 6 registers gives 6 / 2 = 3 points, and a string read of 8
  // registers gives 1 point. The descriptor, tag and units writes each take one point while
  // reserving 20, 16 and 4 text registers.
  const BlockCase cases[] = {
      {ReadCoilStatus, 7, 7, true, 0},          {ReadHoldingFloat, 6, 3, true, 0},
      {ReadHoldingString, 8, 1, false, 0},      {ReadHoldingSignedInt, 5, 5, false, 0},
      {PresetMultipleRegisters, 4, 4, true, 0}, {PresetFromDescriptor, 1, 1, false, 20},
      {PresetFromTag, 1, 1, false, 16},         {PresetFromUnits, 1, 1, false, 4},
      {PresetFromAlarmStatus, 3, 3, false, 0},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.kind);
    const FunctionKindInfo& info = *FindFunctionKind(c.kind);
    EXPECT_EQ(PointsOfBlock(info, c.count), c.points);
    EXPECT_EQ(info.claims_points, c.claims);
    EXPECT_EQ(info.text_registers, c.text_registers);
  }
  // An invalid kind such as -1 gives false instead of failing.
  EXPECT_TRUE(HasFloatType(ReadHoldingFloat));
  EXPECT_FALSE(HasFloatType(ReadHoldingRegister));
  EXPECT_FALSE(HasFloatType(-1));
}

// Baud rates run from index 0 (1200) to 6 (62500). Every list gives 0 or an empty text for any
// index past either end.
TEST(ValueListTest, IndexesAndOutOfRange) {
  EXPECT_EQ(BaudRateAt(0), 1200);
  EXPECT_EQ(BaudRateAt(3), 9600);
  EXPECT_EQ(BaudRateAt(6), 62500);
  EXPECT_EQ(BaudRateAt(7), 0);
  EXPECT_EQ(BaudRateAt(-1), 0);
  EXPECT_EQ(DataBitsAt(0), 7);
  EXPECT_EQ(DataBitsAt(1), 8);
  EXPECT_EQ(DataBitsAt(2), 0);
  EXPECT_EQ(StopBitsAt(0), 1);
  EXPECT_EQ(StopBitsAt(1), 2);
  EXPECT_EQ(StopBitsAt(-1), 0);
  EXPECT_EQ(ParityNameAt(2), "Even");
  EXPECT_EQ(ParityNameAt(4), "Space");
  EXPECT_EQ(ParityNameAt(5), "");
  EXPECT_EQ(ProtocolNameAt(0), "TCP");
  EXPECT_EQ(ProtocolNameAt(2), "ASCII");
  EXPECT_EQ(ProtocolNameAt(3), "");
}

}  // namespace
