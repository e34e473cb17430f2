// Command rows and configuration records as tests write them.
#ifndef TESTS_SUPPORT_COMMAND_ROWS_H_
#define TESTS_SUPPORT_COMMAND_ROWS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "config/modbus_conf.h"

namespace test_support {

// A row as the editor fills it: the address (an IP address for Modbus TCP, the slave
// address on a serial line), the slave ID, function kind, count, database point and
// register text as typed; the command's fail point is 0.
MOD_COMMAND Command(std::string address, int32_t slave, int32_t function, int32_t count,
                    int32_t point, std::string reg, int32_t float_type = 0, int32_t is_hex = 0);

// A Modbus TCP command to unit `slave` at `address`, from the decimal reference
// `reference`.
MOD_COMMAND TcpCommand(std::string address, int32_t slave, int32_t function, int32_t reference,
                       int32_t count, int32_t point, int32_t fail_point = 0,
                       int32_t float_type = 0);

// A command on a serial line to the slave address `slave`, from the decimal reference
// `reference`.
MOD_COMMAND SerialCommand(int32_t slave, int32_t function, int32_t reference, int32_t count,
                          int32_t point, int32_t fail_point = 0);

// A record of `protocol` holding `commands` from row 0 on and filler records after them, as
// the window saves its command table; every other setting as a new record has it.
MODBUSConf ConfigurationWith(int32_t protocol, const std::vector<MOD_COMMAND>& commands);

}  // namespace test_support

#endif  // TESTS_SUPPORT_COMMAND_ROWS_H_
