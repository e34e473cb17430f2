// Argument limits, buffer handling and result texts of the master functions. A master that
// is not open answers a request within the limits with "Illegal state error", so the
// limits show without any peer.
#include "mbmaster/mbus_master.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace {

// The split-read check below takes the function code as the enumerator index plus 1. kCoils
// through kInput must therefore stay first, in the order of functions 1 to 4.
enum class Op { kCoils, kInputs, kHolding, kInput, kCoil, kRegister, kMultiple };

// Both buffers are filled with count copies of 7 before each call, so a read that cleared its
// buffer shows zeros. For the multiple write, count is the number of registers sent, each of value
// 7.
int Call(MbusMasterFunctions& master, Op op, int slave, int ref, std::size_t count,
         std::vector<int32_t>& bits, std::vector<uint16_t>& registers) {
  bits.assign(count, 7);
  registers.assign(count, 7);
  switch (op) {
    case Op::kCoils:
      return master.ReadCoils(slave, ref, bits);
    case Op::kInputs:
      return master.ReadDiscreteInputs(slave, ref, bits);
    case Op::kHolding:
      return master.ReadHoldingRegisters(slave, ref, registers);
    case Op::kInput:
      return master.ReadInputRegisters(slave, ref, registers);
    case Op::kCoil:
      // Single writes always send the value 1 and ignore count.
      return master.WriteSingleCoil(slave, ref, 1);
    case Op::kRegister:
      return master.WriteSingleRegister(slave, ref, 1);
    case Op::kMultiple:
      return master.WriteMultipleRegisters(slave, ref, registers);
  }
  // Reached only for an op outside the enumerators.
  return -1;
}

// The cases mark the edges of each limit: up to 2000 coils, 125 registers per read and 123 per
// multiple write. They reject a count of 0, references 0 and 65537 with 1 to 65536 accepted, and
// slaves above 255 or below 0. Slave 0 is rejected for reads and accepted for writes.
TEST(MasterLimits, ArgumentsCheckedBeforeAnythingIsSent) {
  const struct {
    Op op;
    int slave;
    int ref;
    std::size_t count;
    bool within;
  } cases[] = {
      {Op::kCoils, 1, 1, 2000, true},      {Op::kCoils, 1, 1, 2001, false},
      {Op::kCoils, 0, 1, 1, false},        {Op::kInputs, 255, 65536, 1, true},
      {Op::kInputs, 256, 1, 1, false},     {Op::kInputs, 1, 65537, 1, false},
      {Op::kHolding, 1, 1, 125, true},     {Op::kHolding, 1, 1, 126, false},
      {Op::kHolding, 1, 1, 0, false},      {Op::kHolding, 1, 0, 1, false},
      {Op::kHolding, 1, -32768, 1, false}, {Op::kInput, 1, 32767, 125, true},
      {Op::kInput, -1, 1, 1, false},       {Op::kCoil, 0, 65536, 0, true},
      {Op::kCoil, 1, 0, 0, false},         {Op::kCoil, 256, 1, 0, false},
      {Op::kRegister, 0, 1, 0, true},      {Op::kRegister, 1, 65537, 0, false},
      {Op::kMultiple, 0, 1, 123, true},    {Op::kMultiple, 1, 1, 124, false},
      {Op::kMultiple, 1, 1, 0, false},     {Op::kMultiple, 1, 0, 1, false},
  };
  // Never opened, so any call whose arguments pass gets kMbusIllegalState. That separates argument
  // errors from state errors without a peer.
  MbusTcpMasterProtocol master;
  std::vector<int32_t> bits;
  std::vector<uint16_t> registers;
  for (const auto& c : cases) {
    // The op is printed as its enumerator index.
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.op) << " slave " << c.slave << " ref "
                                    << c.ref << " count " << c.count);
    EXPECT_EQ(Call(master, c.op, c.slave, c.ref, c.count, bits, registers),
              c.within ? kMbusIllegalState : kMbusIllegalArgument);
    // A read within the limits clears its buffer before it sends; one outside leaves it.
    const bool read_bits = c.op == Op::kCoils || c.op == Op::kInputs;
    const bool read_registers = c.op == Op::kHolding || c.op == Op::kInput;
    // 0 means the read cleared its buffer, and 7 means the buffer was left as filled.
    const int expected = c.within ? 0 : 7;
    if (read_bits) {
      EXPECT_EQ(std::vector<int32_t>(c.count, expected), bits);
    }
    if (read_registers) {
      EXPECT_EQ(std::vector<uint16_t>(c.count, static_cast<uint16_t>(expected)), registers);
    }
    // Writes have no split-read form, so they end here.
    if (!read_bits && !read_registers) continue;
    // The split read checks its arguments and clears its buffer as the whole read does.
    const int function = static_cast<int>(c.op) + 1;
    // The buffers are refilled because the whole read just cleared them in the within-limits
    // cases.
    bits.assign(c.count, 7);
    registers.assign(c.count, 7);
    // std::span views the vector's own storage, so what StartRead writes shows in bits or
    // registers.
    EXPECT_EQ(read_bits ? master.StartRead(function, c.slave, c.ref, std::span(bits))
                        : master.StartRead(function, c.slave, c.ref, std::span(registers)),
              c.within ? kMbusIllegalState : kMbusIllegalArgument);
    if (read_bits) {
      EXPECT_EQ(std::vector<int32_t>(c.count, expected), bits);
    } else {
      EXPECT_EQ(std::vector<uint16_t>(c.count, static_cast<uint16_t>(expected)), registers);
    }
  }
}

// The split read takes functions 1 to 4 into the buffer of their kind, on TCP kinds only,
// and has no reply to finish before a request has gone out.
TEST(MasterSplitRead, FunctionsBuffersAndKinds) {
  // One-element buffers pass the count limits, so only the function, buffer kind or master kind
  // can cause each result.
  std::vector<int32_t> bits(1);
  std::vector<uint16_t> registers(1);
  MbusTcpMasterProtocol tcp;
  // Function 3 reads registers, so a bit buffer is rejected; function 2 reads bits, so a register
  // buffer is rejected below.
  EXPECT_EQ(tcp.StartRead(3, 1, 1, std::span(bits)), kMbusIllegalArgument);
  EXPECT_EQ(tcp.StartRead(2, 1, 1, std::span(registers)), kMbusIllegalArgument);
  // Only functions 1 to 4 are taken; 5 is rejected even with a register buffer.
  EXPECT_EQ(tcp.StartRead(5, 1, 1, std::span(registers)), kMbusIllegalArgument);
  EXPECT_EQ(tcp.FinishRead(std::span(registers)), kMbusIllegalState);
  MbusRtuMasterProtocol rtu;
  // Valid arguments on the RTU kind still give kMbusIllegalState, unlike the argument errors on
  // TCP.
  EXPECT_EQ(rtu.StartRead(3, 1, 1, std::span(registers)), kMbusIllegalState);
  EXPECT_EQ(rtu.FinishRead(std::span(registers)), kMbusIllegalState);
  // With no request out, the awaited reply has no descriptor, given as -1.
  EXPECT_EQ(rtu.AwaitedReply().fd, -1);
}

TEST(MasterState, PortOnlySetWhileClosedAndTimeoutKept) {
  MbusTcpMasterProtocol master;
  EXPECT_FALSE(master.IsOpen());
  // Ports 1 to 65535 are accepted while closed; 0 and 65536 are rejected.
  EXPECT_EQ(master.SetPort(1502), kMbusSuccess);
  EXPECT_EQ(master.SetPort(0), kMbusIllegalArgument);
  EXPECT_EQ(master.SetPort(65536), kMbusIllegalArgument);
  // The default timeout is 1000, and a set value is returned unchanged.
  EXPECT_EQ(master.Timeout(), 1000);
  master.SetTimeout(250);
  EXPECT_EQ(master.Timeout(), 250);
  // Close on a master that was never opened leaves it closed.
  master.Close();
  EXPECT_FALSE(master.IsOpen());
}

// Each text is compared character for character, so changing any message string means changing
// this table. Codes 3, 165 and -1 show that an unlisted code gets the fallback text.
TEST(MasterTexts, EveryCodeAndUnknown) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "Operation was successful"},
      {1, "Illegal argument error"},
      {2, "Illegal state error"},
      {4, "No data table configured"},
      {5, "Slave address 0 is illegal in this context"},
      {64, "I/O error class"},
      {65, "I/O error"},
      {66, "Port or socket open error"},
      {67, "Serial port already open"},
      {68, "TCP/IP connection error"},
      {69, "TCP/IP connection was closed by remote peer"},
      {70, "Socket library error"},
      {71, "TCP Port alread bound"},
      {72, "Listen failed"},
      {73, "File descriptors exceeded"},
      {74, "No permission to access serial or TCP port"},
      {75, "TCP Port not available"},
      {128, "Fieldbus protocol error class"},
      {129, "Checksum error"},
      {130, "Invalid frame error"},
      {131, "Invalid reply error"},
      {132, "Reply time-out"},
      {133, "Send time-out"},
      {134, "Invalid MPAB indentifer"},
      {160, "Modbus exception response"},
      {161, "Illegal Function exception response"},
      {162, "Illegal Data Address exception response"},
      {163, "Illegal Data Value exception response"},
      {164, "Slave Device Failure exception response"},
      {170, "Gateway Path Unavailable exception response"},
      {171, "Gateway Target Device Failed exception response"},
      {3, "Unknown error"},
      {165, "Unknown error"},
      {-1, "Unknown error"},
  };
  // EXPECT_STREQ compares the C strings' contents, and the streamed code names the failing entry.
  for (const auto& c : cases) EXPECT_STREQ(MbusErrorText(c.code), c.text) << c.code;
}

}  // namespace
