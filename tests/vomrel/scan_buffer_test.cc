// The scan's write buffer: one entry per point whatever the order of the writes, found
// again after the entries were put in point order, and empty after a commit.
#include "vomrel/scan_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vomrel {
namespace {

struct OrderCase {
  const char* what;
  std::vector<int> points;  // in the order written; a point may come again
};

class ScanBufferOrder : public testing::TestWithParam<OrderCase> {};

// Each write stores the number of writes so far as the value: the entry of a point holds
// its last write, and the commit order is the points' order.
TEST_P(ScanBufferOrder, OneEntryPerPointInPointOrder) {
  ScanBuffer buffer;
  std::vector<int> distinct;
  double n = 0;
  for (int point : GetParam().points) {
    buffer.At(point).value = ++n;
    if (std::find(distinct.begin(), distinct.end(), point) == distinct.end()) {
      distinct.push_back(point);
    }
  }
  std::sort(distinct.begin(), distinct.end());
  auto last_value = [&](int point) {
    double value = 0;
    double k = 0;
    for (int p : GetParam().points) {
      ++k;
      if (p == point) value = k;
    }
    return value;
  };

  const std::vector<PointWrite>& ordered = buffer.InPointOrder();
  ASSERT_EQ(ordered.size(), distinct.size());
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    EXPECT_EQ(ordered[i].point, distinct[i]);
    EXPECT_EQ(ordered[i].value, last_value(distinct[i])) << distinct[i];
  }
  // After the ordering (a commit that failed keeps the entries): every point still finds
  // its own entry, and a further write lands in it rather than in a second one.
  for (int point : distinct) {
    const PointWrite* found = buffer.Find(point);
    ASSERT_NE(found, nullptr) << point;
    EXPECT_EQ(found->point, point);
    EXPECT_EQ(found->value, last_value(point));
    buffer.At(point).status = point % 7;
  }
  EXPECT_EQ(buffer.size(), distinct.size());
  for (int point : distinct) EXPECT_EQ(buffer.Find(point)->status, point % 7);
  EXPECT_EQ(buffer.Find(distinct.back() + 1), nullptr);

  buffer.Clear();
  EXPECT_TRUE(buffer.empty());
  for (int point : distinct) EXPECT_EQ(buffer.Find(point), nullptr) << point;
  // A new scan starts with fresh entries.
  buffer.At(distinct.front()).value = -1.0;
  EXPECT_EQ(buffer.size(), 1u);
  EXPECT_FALSE(buffer.Find(distinct.front())->status.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ScanBufferOrder,
    testing::Values(OrderCase{"Rising", {1, 2, 3, 10000, 65535}},
                    OrderCase{"Falling", {500, 400, 300, 2, 1}},
                    OrderCase{"WrittenAgain", {5, 6, 5, 7, 6, 5}},
                    // Points past the direct table, mixed with points in it.
                    OrderCase{"FarPoints", {300000, 7, 131071, 131072, 2000000000, 8, 300000}},
                    OrderCase{"StatusThenValue", {20000, 12, 11, 20000, 12}},
                    // A driver's scan: the scan-period point written after the last flush,
                    // then the reads' points.
                    OrderCase{"TwoRuns", {20000, 1, 2, 3, 4, 900, 901}},
                    OrderCase{"ManyRuns", {30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 1}}),
    [](const testing::TestParamInfo<OrderCase>& param_info) {
      return std::string(param_info.param.what);
    });

}  // namespace
}  // namespace vomrel
