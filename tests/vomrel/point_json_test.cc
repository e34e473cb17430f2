// A point's JSON text, made directly for publishers, is the object the tool prints.
#include "vomrel/point_json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;

struct PointCase {
  // The name becomes the generated test's suffix through the lambda at the end, so each must be
  // unique and usable in a test name.
  const char* name;
  vomrel::PointState point;
};

class PointJsonText : public testing::TestWithParam<PointCase> {};

TEST_P(PointJsonText, IsTheObjectAsNlohmannPrintsIt) {
  const vomrel::PointState& p = GetParam().point;
  // Keys go into a default nlohmann object, which keeps them sorted, so the expected text lists
  // keys alphabetically whatever the order here. Worked case: status 0x1D & 0x10 is 0x10, so
  // "failed" is true, while 0x09 gives false; an owner below zero or an empty time or delivered
  // prints null.
  json expected = {{"point", p.point},
                   {"value", p.value},
                   {"status", p.status},
                   {"failed", (p.status & 0x10) != 0},
                   {"time", p.time ? json(vomrel::IsoTime(*p.time)) : json(nullptr)},
                   {"owner", p.owner >= 0 ? json(p.owner) : json(nullptr)},
                   {"pending", p.pending},
                   {"delivered", p.delivered ? json(*p.delivered) : json(nullptr)},
                   {"text", p.text},
                   {"descriptor", p.descriptor},
                   {"tag", p.tag},
                   {"units", p.units},
                   {"alarm", p.alarm}};
  // Only a point owned from another machine carries this key; the first two cases print no
  // "owner_host" at all.
  if (!p.owner_host.empty()) expected["owner_host"] = p.owner_host;
  // Compact output keeps UTF-8 unescaped, and the replace handler puts U+FFFD for invalid bytes
  // instead of throwing, which the text_not_utf8 case depends on.
  const std::string printed = expected.dump(-1, ' ', false, json::error_handler_t::replace);
  EXPECT_EQ(vomrel::PointJsonText(p), printed);
  // Parsing the expected text back checks the structured form too, whose byte-for-byte text was
  // checked just above.
  EXPECT_EQ(vomrel::PointJson(p), json::parse(printed));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PointJsonText,
    testing::Values(PointCase{"never_written", {.point = 7}},
                    PointCase{"read_by_a_driver",
                              {.point = 310,
                               .value = 77.25,
                               .status = 0x09,
                               .text = "ok",
                               .descriptor = "Boiler \"A\" pressure",
                               .tag = "PT-1\\2",
                               .units = "kPa",
                               .alarm = 3,
                               .owner = 0,
                               .time = 1797306741123}},
                    PointCase{"failed_output_on_a_server",
                              {.point = 2,
                               .value = -1e30,
                               .status = 0x1D,
                               .text = "line\nbreak\t\x01",
                               .pending = true,
                               .owner = 4,
                               .owner_host = "hall-3",
                               .delivered = false}},
                    PointCase{"text_not_utf8",
                              {.point = 3, .value = 0.1, .text = "\xff\xfe caf\xc3\xa9"}}),
    [](const testing::TestParamInfo<PointCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
