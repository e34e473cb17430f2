// The scan's write buffer: one write per point whatever the order and kind of the writes,
// handed to a commit in point order, and empty after a commit.
#include "vomrel/scan_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "dbclient/vomrel_client.h"

namespace vomrel {
namespace {

std::vector<PointWrite> Committed(const ScanBuffer& buffer) {
  std::vector<PointWrite> writes;
  buffer.ForEach([&](const PointWrite& write) { writes.push_back(write); });
  return writes;
}

struct OrderCase {
  const char* what;
  std::vector<int> points;  // in the order written; a point may come again
};

class ScanBufferOrder : public testing::TestWithParam<OrderCase> {};

// Each write stores the number of writes so far as the value, every third through an entry
// of its own rather than as a value alone: a point's write holds its last value, and the
// commit order is the points' order.
TEST_P(ScanBufferOrder, OneWritePerPointInPointOrder) {
  ScanBuffer buffer;
  std::vector<int> distinct;
  double n = 0;
  for (int point : GetParam().points) {
    ++n;
    if (static_cast<int>(n) % 3 == 0) {
      buffer.At(point).value = n;
    } else {
      buffer.WriteValue(point, n);
    }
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

  std::vector<PointWrite> writes = Committed(buffer);
  ASSERT_EQ(writes.size(), distinct.size());
  EXPECT_EQ(buffer.size(), distinct.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].point, distinct[i]);
    EXPECT_EQ(writes[i].value, last_value(distinct[i])) << distinct[i];
  }
  // After a commit that failed the writes are kept: every point finds its write, and a
  // further write of another kind joins it rather than making a second one.
  for (int point : distinct) {
    const std::optional<PointWrite> found = buffer.Find(point);
    ASSERT_TRUE(found.has_value()) << point;
    EXPECT_EQ(found->point, point);
    EXPECT_EQ(found->value, last_value(point));
    buffer.At(point).status = point % 7;
  }
  EXPECT_EQ(buffer.size(), distinct.size());
  for (const PointWrite& write : Committed(buffer)) {
    EXPECT_EQ(write.status, write.point % 7);
    EXPECT_EQ(write.value, last_value(write.point));
  }
  EXPECT_FALSE(buffer.Find(distinct.back() + 1).has_value());
  for (int point : distinct) buffer.At(point).text = buffer.KeepText("scan 1");

  buffer.Clear();
  EXPECT_TRUE(buffer.empty());
  EXPECT_TRUE(Committed(buffer).empty());
  for (int point : distinct) EXPECT_FALSE(buffer.Find(point).has_value()) << point;
  // A new scan starts afresh, whatever the last one left, in the order of its own points.
  for (auto point = distinct.rbegin(); point != distinct.rend(); ++point) {
    buffer.WriteValue(*point, -1.0);
  }
  writes = Committed(buffer);
  ASSERT_EQ(writes.size(), distinct.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].point, distinct[i]);
    EXPECT_EQ(writes[i].value, -1.0);
    EXPECT_TRUE(writes[i].fresh);
    EXPECT_FALSE(writes[i].status.has_value()) << distinct[i];
    EXPECT_EQ(writes[i].text, nullptr) << distinct[i];
  }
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

// A value from a device and a status in the same scan: a status written before the value
// loses its failed bit, one written after it stands as written.
TEST(ScanBuffer, ValueAndStatusOfOneScanMakeOneWrite) {
  constexpr int kFailedOwned = kPointStatusFailed | kPointStatusOwned;
  for (const int point : {40, 300000}) {
    ScanBuffer buffer;
    buffer.At(point).status = kFailedOwned;
    buffer.WriteValue(point, 2.5);
    std::optional<PointWrite> write = buffer.Find(point);
    ASSERT_TRUE(write.has_value());
    EXPECT_EQ(write->status, kPointStatusOwned) << point;
    EXPECT_EQ(write->value, 2.5);
    EXPECT_TRUE(write->fresh);

    buffer.Clear();
    buffer.WriteValue(point, 3.5);
    buffer.At(point).status = kFailedOwned;
    write = buffer.Find(point);
    ASSERT_TRUE(write.has_value());
    EXPECT_EQ(write->status, kFailedOwned) << point;
    EXPECT_EQ(write->value, 3.5);
    EXPECT_TRUE(write->fresh);
    EXPECT_EQ(buffer.size(), 1u);
  }
}

}  // namespace
}  // namespace vomrel
