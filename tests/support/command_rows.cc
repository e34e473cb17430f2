/*
 * Builds MOD_COMMAND rows and MODBUSConf records for tests. TcpCommand and SerialCommand start
 * from Command and then set FailPoint, and ConfigurationWith fills a record's fixed command table.
 */
#include "tests/support/command_rows.h"

#include <utility>

namespace test_support {

MOD_COMMAND Command(std::string address, int32_t slave, int32_t function, int32_t count,
                    int32_t point, std::string reg, int32_t float_type, int32_t is_hex) {
  // The fields are given in declaration order; the literal 0 leaves FailPoint for the callers to
  // set.
  return {std::move(address), slave, function, count, point, 0, float_type, is_hex, std::move(reg)};
}

MOD_COMMAND TcpCommand(std::string address, int32_t slave, int32_t function, int32_t reference,
                       int32_t count, int32_t point, int32_t fail_point, int32_t float_type) {
  MOD_COMMAND c = Command(std::move(address), slave, function, count, point,
                          std::to_string(reference), float_type);
  c.FailPoint = fail_point;
  return c;
}

MOD_COMMAND SerialCommand(int32_t slave, int32_t function, int32_t reference, int32_t count,
                          int32_t point, int32_t fail_point) {
  // On a serial line the slave goes in as the address text, with slave ID 0: slave 17 and
  // reference 40001 give address "17" and register "40001".
  MOD_COMMAND c =
      Command(std::to_string(slave), 0, function, count, point, std::to_string(reference));
  c.FailPoint = fail_point;
  return c;
}

MODBUSConf ConfigurationWith(int32_t protocol, const std::vector<MOD_COMMAND>& commands) {
  MODBUSConf conf;
  conf.Protocol = protocol;
  // Every row of the table is written, and commands beyond its size are dropped.
  for (std::size_t i = 0; i < conf.Commands.size(); ++i) {
    conf.Commands[i] = i < commands.size() ? commands[i] : MOD_COMMAND::FillerRecord();
  }
  return conf;
}

}  // namespace test_support
