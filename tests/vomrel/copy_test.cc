// vomrel copy, run as a program: a whole point database taken from a file to the tests'
// PostgreSQL server and back to a new file loses nothing, a target that holds anything is
// refused and kept unless the copy replaces it, and a database a driver runs on is not copied
// unless told.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/postgres_server.h"
#include "tests/vomrel/backends.h"
#include "vomrel/client.h"
#include "vomrel/store.h"

namespace vomrel {
namespace {

using test_support::TempFolder;
using test_support::Vomrel;

constexpr int kPoints = 10000;
constexpr int kLines = 1000;
// The messages as a file keeps them once older ones were dropped: the ids start later.
constexpr int kFirstMessageId = 501;

std::string Describe(const std::optional<int64_t>& value) {
  return value ? std::to_string(*value) : "none";
}
std::string Describe(const std::optional<bool>& value) {
  return value ? (*value ? "true" : "false") : "none";
}
template <typename T>
std::string Describe(const T& value) {
  std::ostringstream text;
  text.precision(17);
  text << value;
  return text.str();
}

// The differences between two copies' contents, field by field, up to a few dozen.
class Differences {
 public:
  template <typename T>
  void Field(const std::string& row, const char* name, const T& a, const T& b) {
    if (a == b) return;
    if (list_.size() < 40)
      list_.push_back(row + " " + name + ": " + Describe(a) + " / " + Describe(b));
    ++count_;
  }
  void Sizes(const char* what, size_t a, size_t b) { Field(what, "count", a, b); }
  bool empty() const { return count_ == 0; }
  friend std::ostream& operator<<(std::ostream& out, const Differences& d) {
    out << d.count_ << " differences";
    for (const std::string& line : d.list_) out << "\n  " << line;
    return out;
  }

 private:
  std::vector<std::string> list_;
  size_t count_ = 0;
};

// `with_hosts`: the device rows' machines are compared too (both on a server).
Differences Compare(const DatabaseContents& a, const DatabaseContents& b, bool with_hosts) {
  Differences d;
  d.Sizes("points", a.points.size(), b.points.size());
  for (size_t i = 0; i < std::min(a.points.size(), b.points.size()); ++i) {
    const PointState& p = a.points[i];
    const PointState& q = b.points[i];
    const std::string row = "point " + std::to_string(p.point);
    d.Field(row, "number", p.point, q.point);
    d.Field(row, "value", p.value, q.value);
    d.Field(row, "status", p.status, q.status);
    d.Field(row, "text", p.text, q.text);
    d.Field(row, "descriptor", p.descriptor, q.descriptor);
    d.Field(row, "tag", p.tag, q.tag);
    d.Field(row, "units", p.units, q.units);
    d.Field(row, "alarm", p.alarm, q.alarm);
    d.Field(row, "pending", p.pending, q.pending);
    d.Field(row, "owner", p.owner, q.owner);
    d.Field(row, "owner_host", p.owner_host, q.owner_host);
    d.Field(row, "time", p.time, q.time);
    d.Field(row, "delivered", p.delivered, q.delivered);
    d.Field(row, "owner_gone", p.owner_gone, q.owner_gone);
  }
  for (const auto& [what, x, y] : {std::tuple{"message", &a.messages, &b.messages},
                                   std::tuple{"change line", &a.changes, &b.changes}}) {
    d.Sizes(what, x->size(), y->size());
    for (size_t i = 0; i < std::min(x->size(), y->size()); ++i) {
      const std::string row = std::string(what) + " " + std::to_string((*x)[i].id);
      d.Field(row, "id", (*x)[i].id, (*y)[i].id);
      d.Field(row, "time", (*x)[i].time, (*y)[i].time);
      d.Field(row, "origin", (*x)[i].origin, (*y)[i].origin);
      d.Field(row, "text", (*x)[i].text, (*y)[i].text);
    }
  }
  d.Sizes("device rows", a.devices.size(), b.devices.size());
  for (size_t i = 0; i < std::min(a.devices.size(), b.devices.size()); ++i) {
    const DeviceRecord& x = a.devices[i];
    const DeviceRecord& y = b.devices[i];
    const std::string row = "device row " + std::to_string(i);
    d.Field(row, "slot", x.slot, y.slot);
    if (with_hosts) d.Field(row, "host", x.host, y.host);
    d.Field(row, "device", x.device, y.device);
    d.Field(row, "unit", x.unit, y.unit);
    d.Field(row, "requests", x.requests, y.requests);
    d.Field(row, "good", x.good, y.good);
    d.Field(row, "timeouts", x.timeouts, y.timeouts);
    d.Field(row, "exceptions", x.exceptions, y.exceptions);
    d.Field(row, "errors", x.errors, y.errors);
    d.Field(row, "last_error", x.last_error, y.last_error);
    d.Field(row, "last_error_time", x.last_error_time, y.last_error_time);
    d.Field(row, "last_good_time", x.last_good_time, y.last_good_time);
    d.Field(row, "rtt_ms_last", x.rtt_ms_last, y.rtt_ms_last);
    d.Field(row, "rtt_ms_mean", x.rtt_ms_mean, y.rtt_ms_mean);
    d.Field(row, "rtt_ms_max", x.rtt_ms_max, y.rtt_ms_max);
  }
  return d;
}

DatabaseContents ContentsOf(const std::string& database) {
  return OpenStoreForReading(database)->Export();
}

void Sql(sqlite3* db, const char* sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << error;
}

// A file as years of a plant leave it, written with SQLite itself: kPoints points with every
// field set in many ways (texts that need quoting, units beyond ASCII, values no decimal
// writes exactly, pending requests with and without the driver's word, points never read),
// kLines system messages after older ones were dropped and kLines change lines, several
// sharing a millisecond, and device rows of two slots.
void WritePlantFile(const std::string& path) {
  OpenStore(path)->ScanCount();  // the schema
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(db, sqlite3_close);
  Sql(db, "BEGIN");
  sqlite3_stmt* raw = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO points(point, value, status, text, descriptor, tag, "
                               "units, alarm, pending, owner, time, delivery) "
                               "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, -1, ?, ?)",
                               -1, &raw, nullptr),
            SQLITE_OK);
  const int statuses[] = {0x00, 0x01, 0x05, 0x09, 0x10, 0x11, 0x15};
  const char* units[] = {"m\xc2\xb3/h",
                         "\xc2\xb0"
                         "C",
                         "bar", ""};
  const char* texts[] = {"", "running", "he said \"on\", {x} \\ y", "NULL", "a,b"};
  for (int i = 1; i <= kPoints; ++i) {
    const int point = i * 3 + (i % 2);  // not every number
    sqlite3_bind_int(raw, 1, point);
    sqlite3_bind_double(raw, 2, i % 17 == 0 ? -1e300 / i : i / 7.0 - 700.0);
    sqlite3_bind_int(raw, 3, statuses[i % 7]);
    const std::string text = std::string(texts[i % 5]) + (i % 5 ? std::to_string(i) : "");
    sqlite3_bind_text(raw, 4, text.c_str(), -1, SQLITE_TRANSIENT);
    const std::string descriptor = "Pump " + std::to_string(i) + " outlet";
    sqlite3_bind_text(raw, 5, descriptor.c_str(), -1, SQLITE_TRANSIENT);
    const std::string tag = "P" + std::to_string(i);
    sqlite3_bind_text(raw, 6, tag.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(raw, 7, units[i % 4], -1, SQLITE_STATIC);
    sqlite3_bind_int(raw, 8, i % 11 == 0 ? i % 256 : 0);
    sqlite3_bind_int(raw, 9, i % 13 == 0);
    if (i % 5 == 0) {
      sqlite3_bind_null(raw, 10);
    } else {
      sqlite3_bind_int64(raw, 10, 1'765'432'100'000 + int64_t{i} * 37);
    }
    sqlite3_bind_int(raw, 11, i % 3);
    ASSERT_EQ(sqlite3_step(raw), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_reset(raw);
  }
  sqlite3_finalize(raw);
  for (const auto& [table, first] :
       {std::pair{"messages", kFirstMessageId}, std::pair{"changes", 1}}) {
    const std::string sql =
        std::string("INSERT INTO ") + table + "(id, time, origin, text) VALUES(?, ?, ?, ?)";
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr), SQLITE_OK);
    for (int id = first; id < first + kLines; ++id) {
      char time[64];
      std::snprintf(time, sizeof time, "2026-12-%02d %02d:%02d:%02d.%03d", 1 + id / 500,
                    id / 60 % 24, id % 60, id / 3 % 60, id / 3 % 1000);
      sqlite3_bind_int(raw, 1, id);
      sqlite3_bind_text(raw, 2, time, -1, SQLITE_TRANSIENT);
      const std::string origin = "Modbus slot " + std::to_string(id % 4);
      sqlite3_bind_text(raw, 3, origin.c_str(), -1, SQLITE_TRANSIENT);
      const std::string text = "Point " + std::to_string(id) +
                               ": \"Zeit\xc3\xbc"
                               "berschreitung\"";
      sqlite3_bind_text(raw, 4, text.c_str(), -1, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(raw), SQLITE_DONE) << sqlite3_errmsg(db);
      sqlite3_reset(raw);
    }
    sqlite3_finalize(raw);
  }
  Sql(db,
      "INSERT INTO devices VALUES"
      "(0, '10.0.0.5:502', 1, 1000, 990, 6, 3, 1, 'Reply time-out', 1765432100987, "
      "1765432101005, 1.5, 2.25, 12.125),"
      "(0, '10.0.0.6:502', 247, 40, 40, 0, 0, 0, '', NULL, 1765432101000, 0.1, 0.2, 0.3),"
      "(3, 'COM3', 17, 7, 0, 7, 0, 0, 'Reply time-out', 1765432109999, NULL, 0, 0, 0)");
  Sql(db, "COMMIT");
}

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = test_support::PostgresServer::Shared(&why);
    if (!server_) GTEST_SKIP() << why;
  }

  test_support::PostgresServer* server_ = nullptr;
  TempFolder folder_;
};

// From a file to the server and back to a new file: every field of every point, line and
// device row arrives as it was, and new lines follow the copied ones on either side.
TEST_F(CopyTest, FileToServerAndBackLosesNothing) {
  const std::string source = folder_.Path("plant.db");
  ASSERT_NO_FATAL_FAILURE(WritePlantFile(source));
  const DatabaseContents original = ContentsOf(source);
  ASSERT_EQ(original.points.size(), size_t{kPoints});
  ASSERT_EQ(original.messages.size(), size_t{kLines});
  ASSERT_EQ(original.changes.size(), size_t{kLines});
  ASSERT_EQ(original.devices.size(), 3u);
  const std::string counts =
      "copied 10000 points, 1000 system messages, 1000 change lines, 3 device rows";

  const std::string server = server_->Uri(server_->NewDatabase());
  auto there = Vomrel({"--db", source, "copy", "--to", server});
  ASSERT_EQ(there.exit_code, 0) << there.errors;
  EXPECT_NE(there.output.find(counts), std::string::npos) << there.output;
  const DatabaseContents on_server = ContentsOf(server);
  const Differences to_server = Compare(original, on_server, false);
  EXPECT_TRUE(to_server.empty()) << to_server;
  // The file's rows are this machine's on the server.
  for (const DeviceRecord& row : on_server.devices) EXPECT_FALSE(row.host.empty());

  const std::string back = folder_.Path("again/plant.db");
  auto home = Vomrel({"--db", server, "copy", "--to", back});
  ASSERT_EQ(home.exit_code, 0) << home.errors;
  EXPECT_NE(home.output.find(counts), std::string::npos) << home.output;
  const Differences round_trip = Compare(original, ContentsOf(back), true);
  EXPECT_TRUE(round_trip.empty()) << round_trip;

  for (const std::string& database : {server, back}) {
    SCOPED_TRACE(database);
    auto store = OpenStore(database);
    store->AppendLine(LogKind::kSystemMessage, "test", "after the copy");
    store->AppendLine(LogKind::kChange, "test", "after the copy");
    EXPECT_EQ(store->LastLineId(LogKind::kSystemMessage), kFirstMessageId + kLines);
    EXPECT_EQ(store->LastLineId(LogKind::kChange), kLines + 1);
  }
}

// A file that an earlier version made is copied as it reads, and stays as it was: the copy
// only reads it. The points of the driver it recorded in a slot arrive owned by no one.
TEST_F(CopyTest, FilesOfEarlierVersionsAreCopiedAsTheyReadAndKept) {
  for (int version = 1; version <= 4; ++version) {
    SCOPED_TRACE(version);
    const std::string name = "vomrel-version" + std::to_string(version) + ".db";
    const std::string source = folder_.Path(name);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string fixture = std::string(VOMREL_TEST_FILES "/") + name + suffix;
      if (std::filesystem::exists(fixture)) std::filesystem::copy_file(fixture, source + suffix);
    }
    const auto bytes = [&] {
      std::ifstream file(source, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(file), {});
    };
    const std::string before = bytes();
    DatabaseContents wanted = ContentsOf(source);
    ASSERT_FALSE(wanted.points.empty());
    for (PointState& point : wanted.points) {
      if (point.owner != kNoSlot) point.status &= ~kPointStatusOwned;
      point.owner = kNoSlot;
      point.owner_gone = false;
    }

    const std::string server = server_->Uri(server_->NewDatabase());
    // The driver the newest file recorded is known by its process id alone, which may run.
    auto copied = Vomrel({"--db", source, "copy", "--while-running", "--to", server});
    ASSERT_EQ(copied.exit_code, 0) << copied.errors;
    const Differences differences = Compare(wanted, ContentsOf(server), false);
    EXPECT_TRUE(differences.empty()) << differences;
    EXPECT_EQ(bytes(), before);
  }
}

// What a target may hold already, put there as programs put it.
enum class Holding { kPoint, kSystemMessage, kChangeLine, kDeviceRow };

void Hold(const std::string& database, Holding holding) {
  auto store = OpenStore(database);
  switch (holding) {
    case Holding::kPoint:
      store->SetPointText(77, PointTextField::kTag, "kept");
      break;
    case Holding::kSystemMessage:
      store->AppendLine(LogKind::kSystemMessage, "brumet", "kept");
      break;
    case Holding::kChangeLine:
      store->AppendLine(LogKind::kChange, "skerrin", "kept");
      break;
    case Holding::kDeviceRow: {
      const int slot = store->ClaimSlot("Modbus", "kept.rt3", ::getpid()).value();
      store->BindSlot(slot);
      store->PublishDevices({{.device = "10.9.9.9:502", .unit = 9, .requests = 1}});
      store->ReleaseSlot(slot, ::getpid());
      break;
    }
  }
}

class CopyTargetTest : public ::testing::TestWithParam<Backend> {};

// A target that holds anything is refused and left as it was; --replace empties it in the
// copy's transaction, after which it holds the source and nothing else.
TEST_P(CopyTargetTest, TargetThatHoldsAnythingIsRefusedAndKeptUnlessReplaced) {
  TempFolder folder;
  const std::string source = folder.Path("source.db");
  {
    auto store = OpenStore(source);
    store->SetOutputValue(5, 42.5);
    store->SetPointText(6, PointTextField::kDescriptor, "Valve");
    store->AppendLine(LogKind::kSystemMessage, "brumet", "from the source");
  }
  const DatabaseContents wanted = ContentsOf(source);
  for (Holding holding :
       {Holding::kPoint, Holding::kSystemMessage, Holding::kChangeLine, Holding::kDeviceRow}) {
    SCOPED_TRACE(static_cast<int>(holding));
    BackendDatabase target(GetParam());
    if (target.path().empty()) GTEST_SKIP() << target.why();
    Hold(target.path(), holding);
    const DatabaseContents before = ContentsOf(target.path());

    auto refused = Vomrel({"--db", source, "copy", "--to", target.path()});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.errors.find("holds points, system messages, change lines or device "
                                  "statistics already"),
              std::string::npos)
        << refused.errors;
    EXPECT_NE(refused.errors.find("--replace"), std::string::npos) << refused.errors;
    EXPECT_EQ(refused.output, "");
    const Differences kept = Compare(before, ContentsOf(target.path()), true);
    EXPECT_TRUE(kept.empty()) << kept;

    auto replaced = Vomrel({"--db", source, "copy", "--to", target.path(), "--replace"});
    ASSERT_EQ(replaced.exit_code, 0) << replaced.errors;
    EXPECT_NE(replaced.output.find("copied 2 points, 1 system messages, 0 change lines, 0 "
                                   "device rows"),
              std::string::npos)
        << replaced.output;
    const Differences copied = Compare(wanted, ContentsOf(target.path()), true);
    EXPECT_TRUE(copied.empty()) << copied;
  }
}

// While a driver runs on the source the copy is refused, naming the driver, and no target
// is made; told to copy all the same, its points arrive without their owner.
TEST_P(CopyTargetTest, SourceWithARunningDriverIsRefusedUnlessTold) {
  BackendDatabase source(GetParam());
  if (source.path().empty()) GTEST_SKIP() << source.why();
  Client driver(source.path());
  ASSERT_EQ(driver.ClaimDriverSlot("Modbus", "plant.rt3"), 0);
  driver.SetPointStatus(8, 0x19);
  driver.WritePointValue(8, 12.5f);
  driver.SignalEndOfScan();

  TempFolder folder;
  const std::string target = folder.Path("copy.db");
  auto refused = Vomrel({"--db", source.path(), "copy", "--to", target});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.errors.find("Modbus in slot 0 (plant.rt3)"), std::string::npos)
      << refused.errors;
  EXPECT_NE(refused.errors.find("--while-running"), std::string::npos) << refused.errors;
  EXPECT_FALSE(std::filesystem::exists(target));

  auto told = Vomrel({"--db", source.path(), "copy", "--to", target, "--while-running"});
  ASSERT_EQ(told.exit_code, 0) << told.errors;
  const std::optional<PointState> copied = OpenStoreForReading(target)->FindPoint(8);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->value, 12.5);
  EXPECT_EQ(copied->status, 0x09 & ~kPointStatusOwned);  // the driver's good read, unowned
  EXPECT_EQ(copied->owner, kNoSlot);
  driver.ReleaseDriverSlot();
}

INSTANTIATE_TEST_SUITE_P(Backends, CopyTargetTest, kBothBackends, BackendName);

// Two machines' rows of one slot, device and unit cannot both go to a file: the copy fails
// with the reason, a file it made is removed and one that was there keeps what it held.
TEST_F(CopyTest, FailedCopyLeavesTheTargetAsItWas) {
  const std::string server = server_->Uri(server_->NewDatabase());
  for (const char* host : {"line1", "line2"}) {
    setenv("VOMREL_HOST", host, 1);
    Hold(server, Holding::kDeviceRow);
  }
  unsetenv("VOMREL_HOST");
  ASSERT_EQ(ContentsOf(server).devices.size(), 2u);

  const std::string made = folder_.Path("new.db");
  const std::string kept = folder_.Path("kept.db");
  Hold(kept, Holding::kPoint);
  const DatabaseContents before = ContentsOf(kept);
  for (const std::string& target : {made, kept}) {
    SCOPED_TRACE(target);
    auto failed = Vomrel({"--db", server, "copy", "--to", target, "--replace"});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_NE(failed.errors.find("from several machines"), std::string::npos) << failed.errors;
  }
  EXPECT_FALSE(std::filesystem::exists(made));
  EXPECT_FALSE(std::filesystem::exists(made + "-slots"));
  const Differences unchanged = Compare(before, ContentsOf(kept), true);
  EXPECT_TRUE(unchanged.empty()) << unchanged;
}

}  // namespace
}  // namespace vomrel
