// The database file over time: files of the previous schema, the file's modes, the bounded
// history, and a file removed under a running driver.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/database_check.h"
#include "tests/support/temp_folder.h"
#include "vomrel/client.h"

namespace vomrel {
namespace {

using test_support::TempFolder;

// The schema version of the files this version writes.
constexpr int kThisSchema = 5;

// The schema of the previous version, as it created its files, and a plant's worth of
// content: an input and an output claimed by drivers that have ended, a pending output,
// texts, an alarm, a message and a change line.
constexpr char kVersion1File[] = R"sql(
CREATE TABLE IF NOT EXISTS points(
  point INTEGER PRIMARY KEY,
  value REAL NOT NULL DEFAULT 0,
  status INTEGER NOT NULL DEFAULT 0,
  text TEXT NOT NULL DEFAULT '',
  descriptor TEXT NOT NULL DEFAULT '',
  tag TEXT NOT NULL DEFAULT '',
  units TEXT NOT NULL DEFAULT '',
  alarm INTEGER NOT NULL DEFAULT 0,
  pending INTEGER NOT NULL DEFAULT 0,
  rev INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS points_pending ON points(point) WHERE pending <> 0;
CREATE TABLE IF NOT EXISTS counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
INSERT OR IGNORE INTO counters VALUES('point_rev', 0), ('event_head', 0), ('scan_count', 0);
CREATE TABLE IF NOT EXISTS events(position INTEGER PRIMARY KEY, record BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS messages(id INTEGER PRIMARY KEY, time TEXT NOT NULL,
                                    origin TEXT NOT NULL, text TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS changes(id INTEGER PRIMARY KEY, time TEXT NOT NULL,
                                   origin TEXT NOT NULL, text TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS slots(slot INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT '',
                                 configuration TEXT NOT NULL DEFAULT '',
                                 pid INTEGER NOT NULL DEFAULT 0,
                                 terminate INTEGER NOT NULL DEFAULT 0);
WITH RECURSIVE n(slot) AS (SELECT 0 UNION ALL SELECT slot + 1 FROM n WHERE slot < 31)
INSERT OR IGNORE INTO slots(slot) SELECT slot FROM n;
INSERT INTO points(point, value, status, text, descriptor, tag, units, alarm, pending, rev)
  VALUES (100, 12.5, 25, '', 'Tank level', 'LT-1', 'm', 32, 0, 3),
         (200, 7, 13, '', '', '', '', 0, 1, 4),
         (300, 0, 25, 'ABC', '', '', '', 0, 0, 5);
UPDATE counters SET value = 5 WHERE name = 'point_rev';
UPDATE counters SET value = 17 WHERE name = 'scan_count';
INSERT INTO messages(time, origin, text)
  VALUES ('2026-01-02 03:04:05.678', 'Modbus slot 0', 'Point 100: ownership conflict');
INSERT INTO changes(time, origin, text) VALUES ('2026-01-02 03:04:06.000', 'skerrin', 'Command 1');
)sql";

void MakeFile(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  ASSERT_EQ(sqlite3_exec(raw, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(raw);
}

int UserVersion(const std::string& path) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &statement, nullptr);
  int version = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
  sqlite3_finalize(statement);
  return version;
}

TEST(SchemaTest, FileOfThePreviousSchemaIsReadAsItIsAndUpgradedInPlace) {
  TempFolder folder;
  const std::string path = folder.Path("vomrel.db");
  MakeFile(path, kVersion1File);

  // Read only: the points as they were, the file not changed.
  auto reader = OpenStoreForReading(path);
  std::vector<PointState> read = reader->ListPoints(1, 1000);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].status, 25);
  EXPECT_EQ(read[0].owner, kNoSlot);
  EXPECT_FALSE(read[0].time);
  EXPECT_EQ(UserVersion(path), 0);

  auto store = OpenStore(path);
  EXPECT_EQ(UserVersion(path), kThisSchema);
  EXPECT_EQ(test_support::IntegrityCheck(path), "ok");
  PointState level = store->ReadPoint(100);
  EXPECT_EQ(level.value, 12.5);
  EXPECT_EQ(level.descriptor, "Tank level");
  EXPECT_EQ(level.tag, "LT-1");
  EXPECT_EQ(level.units, "m");
  EXPECT_EQ(level.alarm, 32);
  // The owned bits no driver released are gone, since no driver runs; nothing else is.
  EXPECT_EQ(level.status, 25 & ~kPointStatusOwned);
  EXPECT_EQ(level.owner, kNoSlot);
  EXPECT_FALSE(level.time);
  PointState output = store->ReadPoint(200);
  EXPECT_EQ(output.status, 13 & ~kPointStatusOwned);
  EXPECT_TRUE(output.pending);
  EXPECT_EQ(store->ReadPoint(300).text, "ABC");
  EXPECT_EQ(store->ScanCount(), 17);
  ASSERT_EQ(store->ReadLines(LogKind::kSystemMessage, 0).size(), 1u);
  EXPECT_EQ(store->ReadLines(LogKind::kChange, 0).at(0).text, "Command 1");

  // A driver now claims the output cleanly and is handed its pending request.
  Client driver(path);
  ASSERT_EQ(driver.ClaimDriverSlot("Modbus", "plant.rt3"), 0);
  EXPECT_EQ(driver.GetPointStatus(200) & kPointStatusOwned, 0);
  driver.SetPointStatus(200, 13);
  driver.SignalEndOfScan();
  EXPECT_EQ(driver.FirstWriteRequest(), 200);
  EXPECT_EQ(OpenStoreForReading(path)->ReadPoint(200).owner, 0);
}

// What both earlier versions' files were made with: vomrel set 200 42.5; vomrel status 100
// 25; vomrel status 200 13; vomrel describe 100 --descriptor "Tank level" --tag LT-1
// --units m; vomrel alarm 100 0x20. Statuses are compared under `status_mask`.
void ExpectTheToolsPoints(Store& store, int status_mask) {
  PointState level = store.ReadPoint(100);
  EXPECT_EQ(level.descriptor, "Tank level");
  EXPECT_EQ(level.tag, "LT-1");
  EXPECT_EQ(level.units, "m");
  EXPECT_EQ(level.alarm, 0x20);
  EXPECT_EQ(level.status, 25 & status_mask);
  PointState output = store.ReadPoint(200);
  EXPECT_EQ(output.value, 42.5);
  EXPECT_EQ(output.status, 13 & status_mask);
  EXPECT_TRUE(output.pending);
  EXPECT_EQ(store.EventQueueHead(), 1);
  EXPECT_EQ(store.ReadEvent(0)[0], 100);
}

// tests/vomrel/files/vomrel-version1.db was made by the previous version's own tool:
//   vomrel set 200 42.5; vomrel status 100 25; vomrel status 200 13;
//   vomrel describe 100 --descriptor "Tank level" --tag LT-1 --units m; vomrel alarm 100 0x20
// and checkpointed, so that it is one self-contained file.
TEST(SchemaTest, FileMadeByThePreviousVersionIsUpgradedLosingNothing) {
  TempFolder folder;
  const std::string path = folder.Path("vomrel.db");
  std::filesystem::copy_file(VOMREL_TEST_FILES "/vomrel-version1.db", path);
  EXPECT_EQ(UserVersion(path), 0);

  Client driver(path);
  ASSERT_EQ(driver.ClaimDriverSlot("Modbus", "plant.rt3"), 0);
  EXPECT_EQ(UserVersion(path), kThisSchema);
  EXPECT_EQ(test_support::IntegrityCheck(path), "ok");
  auto store = OpenStoreForReading(path);
  // The owned bits of the ended tool's statuses are cleared: no driver owns the points.
  ExpectTheToolsPoints(*store, ~kPointStatusOwned);
  EXPECT_TRUE(store->ListDevices().empty());

  // The upgraded file serves a driver: it claims the output and is handed the request.
  driver.SetPointStatus(200, 13);
  driver.SignalEndOfScan();
  EXPECT_EQ(driver.FirstWriteRequest(), 200);
  EXPECT_EQ(driver.ReadPointValue(200), 42.5);
}

// tests/vomrel/files/vomrel-version2.db was made by the version before device statistics,
// with its own tool:
//   vomrel set 200 42.5; vomrel status 100 25; vomrel status 200 13;
//   vomrel describe 100 --descriptor "Tank level" --tag LT-1 --units m; vomrel alarm 100 0x20;
//   vomrel describe 300 --descriptor "Pump speed" --units rpm; vomrel status 300 0x19
// and checkpointed. Read as it is, it shows its points and no devices; a writer upgrades it
// losing nothing, and a driver then publishes its devices in it.
TEST(SchemaTest, FileOfVersion2IsUpgradedLosingNothingAndTakesDevices) {
  TempFolder folder;
  const std::string path = folder.Path("vomrel.db");
  std::filesystem::copy_file(VOMREL_TEST_FILES "/vomrel-version2.db", path);
  EXPECT_EQ(UserVersion(path), 2);

  auto reader = OpenStoreForReading(path);
  EXPECT_TRUE(reader->ListDevices().empty());
  EXPECT_EQ(reader->ReadPoint(300).descriptor, "Pump speed");
  reader.reset();
  EXPECT_EQ(UserVersion(path), 2);

  Client driver(path);
  ASSERT_EQ(driver.ClaimDriverSlot("Modbus", "plant.rt3"), 0);
  EXPECT_EQ(UserVersion(path), kThisSchema);
  EXPECT_EQ(test_support::IntegrityCheck(path), "ok");
  auto store = OpenStoreForReading(path);
  ExpectTheToolsPoints(*store, ~0);
  PointState speed = store->ReadPoint(300);
  EXPECT_EQ(speed.units, "rpm");
  EXPECT_EQ(speed.status, 0x19);

  DeviceStatistics device{};
  device.device = "127.0.0.1:502";
  device.unit = 1;
  device.requests = 3;
  device.good = 3;
  device.last_error = "";
  driver.PublishDeviceStatistics(&device, 1);
  std::vector<DeviceRecord> devices = store->ListDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device, "127.0.0.1:502");
  EXPECT_EQ(devices[0].good, 3);
  EXPECT_EQ(driver.FirstWriteRequest(), 0);  // point 200 waits for the driver that claims it
}

// tests/vomrel/files/vomrel-version3.db was made by the version before a scan's values were
// kept apart from its other writes (the schema is the same, 3). Its tool ran
//   vomrel set 200 42.5; vomrel describe 100 --descriptor "Tank level" --tag LT-1 --units m;
//   vomrel alarm 100 0x20
// then a driver in slot 0 claimed 100, 110 and 120 (status 0x09), wrote 3.25 to 100, the text
// "PUMP-1" to 110 and 7 to 120, set 0x19 on 120 (a failed read), published its device
// (127.0.0.1:502 unit 1: 4 requests, 3 good, 1 time-out) and returned its slot; the file was
// then checkpointed. A driver of this version takes the file up losing nothing.
TEST(SchemaTest, FileOfTheVersionBeforeServesADriverLosingNothing) {
  TempFolder folder;
  const std::string path = folder.Path("vomrel.db");
  std::filesystem::copy_file(VOMREL_TEST_FILES "/vomrel-version3.db", path);
  EXPECT_EQ(UserVersion(path), 3);
  {
    auto reader = OpenStoreForReading(path);
    std::vector<DeviceRecord> devices = reader->ListDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].device, "127.0.0.1:502");
    EXPECT_EQ(devices[0].timeouts, 1);
    EXPECT_EQ(devices[0].last_error, "Reply time-out");
    EXPECT_EQ(reader->ReadPoint(110).text, "PUMP-1");
    EXPECT_EQ(reader->ReadPoint(120).status, 0x11);
  }

  Client driver(path);
  ASSERT_EQ(driver.ClaimDriverSlot("Modbus", "plant.rt3"), 0);
  for (int point : {100, 110, 120}) {
    EXPECT_EQ(driver.GetPointStatus(point) & kPointStatusOwned, 0) << point;
    driver.SetPointStatus(point, 0x09);
  }
  // 110 gets its status and no text: the text stored by the earlier version stays.
  driver.WritePointValue(100, 3.25f);  // the value the file holds
  driver.WritePointValue(120, 8.0f);   // read again, and good
  driver.SignalEndOfScan();
  EXPECT_EQ(driver.ReadPointValue(100), 3.25);

  EXPECT_EQ(test_support::IntegrityCheck(path), "ok");
  auto store = OpenStoreForReading(path);
  PointState level = store->ReadPoint(100);
  EXPECT_EQ(level.value, 3.25);
  EXPECT_EQ(level.status, 0x09);
  EXPECT_EQ(level.owner, 0);
  EXPECT_TRUE(level.time.has_value());
  EXPECT_EQ(level.descriptor, "Tank level");
  EXPECT_EQ(level.tag, "LT-1");
  EXPECT_EQ(level.units, "m");
  EXPECT_EQ(level.alarm, 0x20);
  PointState pump = store->ReadPoint(110);
  EXPECT_EQ(pump.text, "PUMP-1");
  EXPECT_EQ(pump.status, 0x09);
  PointState flow = store->ReadPoint(120);
  EXPECT_EQ(flow.value, 8.0);
  EXPECT_EQ(flow.status, 0x09);
  PointState output = store->ReadPoint(200);
  EXPECT_EQ(output.value, 42.5);
  EXPECT_TRUE(output.pending);
  EXPECT_EQ(store->EventQueueHead(), 1);
  EXPECT_EQ(store->ScanCount(), 3);
  // The slot claimed again starts its device counts afresh.
  EXPECT_TRUE(store->ListDevices().empty());
  EXPECT_EQ(UserVersion(path), kThisSchema);
}

// The same file of version 3, which keeps no driver's word on a write request: read as it
// is, it shows none and stays as it was; a writer upgrades it in place, and the request its
// tool left pending is taken by a driver whose word is then kept.
TEST(SchemaTest, FileOfVersion3IsReadAsItIsAndUpgradedToKeepDeliveryResults) {
  TempFolder folder;
  const std::string path = folder.Path("vomrel.db");
  std::filesystem::copy_file(VOMREL_TEST_FILES "/vomrel-version3.db", path);
  const std::string before = test_support::ReadFile(path);
  {
    auto reader = OpenStoreForReading(path);
    const std::vector<PointState> points = reader->ListPoints(1, 1000);
    ASSERT_EQ(points.size(), 4u);
    for (const PointState& point : points) EXPECT_EQ(point.delivered, std::nullopt) << point.point;
    PointState output = reader->ReadPoint(200);
    EXPECT_EQ(output.value, 42.5);
    EXPECT_TRUE(output.pending);
    EXPECT_EQ(reader->ReadPoint(110).text, "PUMP-1");
  }
  test_support::RunResult tool = test_support::Vomrel({"--db", path, "--json", "get", "200"});
  ASSERT_EQ(tool.exit_code, 0) << tool.errors;
  EXPECT_NE(tool.output.find("\"delivered\":null"), std::string::npos) << tool.output;
  EXPECT_EQ(UserVersion(path), 3);
  EXPECT_EQ(test_support::ReadFile(path), before);

  Client driver(path);
  ASSERT_EQ(driver.ClaimDriverSlot("Modbus", "plant.rt3"), 0);
  EXPECT_EQ(UserVersion(path), kThisSchema);
  EXPECT_EQ(test_support::IntegrityCheck(path), "ok");
  ASSERT_EQ(driver.GetPointStatus(200) & kPointStatusOwned, 0);
  driver.SetPointStatus(200, 13);
  driver.SignalEndOfScan();
  EXPECT_EQ(driver.FirstWriteRequest(), 200);
  EXPECT_EQ(driver.ReadPointValue(200), 42.5);
  driver.ReportWriteResult(200, 0);

  auto store = OpenStoreForReading(path);
  PointState output = store->ReadPoint(200);
  EXPECT_EQ(output.delivered, false);
  EXPECT_EQ(output.value, 42.5);
  EXPECT_FALSE(output.pending);
  PointState level = store->ReadPoint(100);
  EXPECT_EQ(level.delivered, std::nullopt);
  EXPECT_EQ(level.value, 3.25);
  EXPECT_EQ(level.descriptor, "Tank level");
  EXPECT_EQ(level.alarm, 0x20);
  EXPECT_EQ(store->ReadPoint(110).text, "PUMP-1");
  EXPECT_EQ(store->ReadPoint(120).value, 7.0);
  EXPECT_EQ(store->EventQueueHead(), 1);
  EXPECT_EQ(store->ScanCount(), 3);
}

// tests/vomrel/files/vomrel-version4.db was made by the version before slots carried claim
// numbers and locks (schema 4). Its tool ran
//   vomrel set 200 42.5; vomrel describe 100 --descriptor "Tank level" --tag LT-1 --units m;
//   vomrel alarm 100 0x20; vomrel describe 300 --descriptor "Pump speed" --units rpm
// then a driver (process 20041) claimed slot 0 and points 100 and 110 (0x19) and 200 (0x0D),
// wrote 3.25 to 100 and "PUMP-1" to 110, posted a message and a change line and ended
// without returning its slot; the file was then checkpointed. Read as it is, it shows all
// that and stays byte for byte as it was; a writer upgrades it in place losing nothing, and
// the slot, held by a claim the file made before claims were numbered, is known by its
// process as before.
TEST(SchemaTest, FileOfVersion4IsReadAsItIsAndUpgradedLosingNothing) {
  TempFolder folder;
  const std::string path = folder.Path("vomrel.db");
  std::filesystem::copy_file(VOMREL_TEST_FILES "/vomrel-version4.db", path);
  // The fixture's driver never returned its slot. Its process id is made one that no process
  // can have (above the kernel's largest), so that what the test sees does not hang on which
  // processes this machine happens to run.
  const int gone_driver = std::stoi(test_support::ReadFile("/proc/sys/kernel/pid_max")) + 1;
  MakeFile(path, "UPDATE slots SET pid = " + std::to_string(gone_driver) + " WHERE pid = 20041");
  const std::string before = test_support::ReadFile(path);
  auto expect_content = [](Store& store) {
    const std::vector<PointState> points = store.ListPoints(1, 1000);
    ASSERT_EQ(points.size(), 4u);
    EXPECT_EQ(points[0].value, 3.25);
    EXPECT_EQ(points[0].descriptor, "Tank level");
    EXPECT_EQ(points[0].tag, "LT-1");
    EXPECT_EQ(points[0].units, "m");
    EXPECT_EQ(points[0].alarm, 0x20);
    EXPECT_EQ(points[1].text, "PUMP-1");
    EXPECT_EQ(points[2].value, 42.5);
    EXPECT_EQ(points[3].descriptor, "Pump speed");
    EXPECT_EQ(points[3].units, "rpm");
    const std::vector<LogLine> messages = store.ReadLines(LogKind::kSystemMessage, 0);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].text,
              "Modbus: Device 127.0.0.1:502 unit 1 not answering: Reply time-out");
    EXPECT_EQ(messages[0].origin, "Modbus slot 0");
    const std::vector<LogLine> changes = store.ReadLines(LogKind::kChange, 0);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].text, "Command 1: read holding registers 1-2 into point 100");
    EXPECT_EQ(store.EventQueueHead(), 1);
  };
  {
    auto reader = OpenStoreForReading(path);
    expect_content(*reader);
    EXPECT_TRUE(reader->ReadPoint(200).pending);
    const DriverSlot slot = reader->ListEveryHostsSlots().at(0);
    EXPECT_EQ(slot.name, "Modbus");
    EXPECT_EQ(slot.configuration, "plant.rt3");
    EXPECT_EQ(slot.pid, gone_driver);
    EXPECT_EQ(slot.epoch, 0);
    EXPECT_TRUE(slot.gone);
  }
  test_support::RunResult tool = test_support::Vomrel({"--db", path, "--json", "slots"});
  ASSERT_EQ(tool.exit_code, 0) << tool.errors;
  EXPECT_NE(tool.output.find("\"pid\":" + std::to_string(gone_driver)), std::string::npos)
      << tool.output;
  EXPECT_EQ(UserVersion(path), 4);
  EXPECT_EQ(test_support::ReadFile(path), before);
  EXPECT_FALSE(std::filesystem::exists(path + "-slots")) << "a reader creates nothing";

  Client driver(path);
  const int slot = driver.ClaimDriverSlot("Modbus", "plant.rt3");
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(UserVersion(path), kThisSchema);
  EXPECT_EQ(test_support::IntegrityCheck(path), "ok");
  struct stat lock_file {};
  ASSERT_EQ(::lstat((path + "-slots").c_str(), &lock_file), 0);
  EXPECT_TRUE(S_ISREG(lock_file.st_mode));
  EXPECT_EQ(lock_file.st_mode & 0777, 0664u);
  for (int point : {100, 110, 200}) {
    ASSERT_EQ(driver.GetPointStatus(point) & kPointStatusOwned, 0) << point;
    driver.SetPointStatus(point, point == 200 ? 0x0D : 0x19);
  }
  driver.SignalEndOfScan();
  auto store = OpenStoreForReading(path);
  EXPECT_TRUE(store->ReadPoint(200).pending);
  EXPECT_EQ(driver.FirstWriteRequest(), 200);
  EXPECT_EQ(driver.ReadPointValue(200), 42.5);
  expect_content(*store);
  EXPECT_GT(store->ListEveryHostsSlots().at(slot).epoch, 0);
  EXPECT_EQ(store->ReadPoint(100).owner, slot);
}

TEST(SchemaTest, FileOfANewerSchemaIsRefusedAndKept) {
  TempFolder folder;
  const std::string path = folder.Path("vomrel.db");
  MakeFile(path, std::string(kVersion1File) + "PRAGMA user_version = 9;");
  const std::string before = test_support::ReadFile(path);
  for (bool for_reading : {false, true}) {
    try {
      for_reading ? OpenStoreForReading(path) : OpenStore(path);
      ADD_FAILURE() << "opened";
    } catch (const StoreError& error) {
      EXPECT_NE(std::string(error.what()).find("schema version 9"), std::string::npos)
          << error.what();
      EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
  }
  EXPECT_EQ(test_support::ReadFile(path), before);
}

// Operators share the database through a group: the new folders and the file follow the
// creating process's umask for others, and are always readable and writable by the group.
TEST(SchemaTest, NewFileAndFoldersAreSharedWithTheGroup) {
  struct Case {
    mode_t umask;
    mode_t folder_mode;
    mode_t file_mode;
  };
  for (const Case& c : {Case{077, 02770, 0660}, Case{007, 02770, 0660}, Case{022, 02775, 0664},
                        Case{002, 02775, 0664}, Case{026, 02771, 0660}}) {
    SCOPED_TRACE(c.umask);
    TempFolder folder;
    const std::string path = folder.Path("var/lib/trevalo/vomrel.db");
    mode_t saved = ::umask(c.umask);
    OpenStore(path)->CommitPointWrites({{.point = 1, .value = 1.0}}, true);
    ::umask(saved);
    for (std::string name : {"var", "var/lib", "var/lib/trevalo"}) {
      struct stat status {};
      ASSERT_EQ(::stat(folder.Path(name).c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, c.folder_mode) << name;
    }
    for (std::string name : {"vomrel.db", "vomrel.db-wal", "vomrel.db-shm"}) {
      struct stat status {};
      ASSERT_EQ(::stat(folder.Path("var/lib/trevalo/" + name).c_str(), &status), 0) << name;
      EXPECT_EQ(status.st_mode & 0777, c.file_mode) << name;
    }
  }
}

TEST(SchemaTest, MessagesAndChangesKeepABoundedHistory) {
  TempFolder folder;
  ::setenv("VOMREL_HISTORY", "5", 1);
  auto store = OpenStore(folder.Path("vomrel.db"));
  ::unsetenv("VOMREL_HISTORY");
  for (int i = 1; i <= 12; ++i) {
    store->AppendLine(LogKind::kSystemMessage, "Modbus slot 0", "message " + std::to_string(i));
    store->AppendLine(LogKind::kChange, "skerrin", "change " + std::to_string(i));
  }
  for (auto [kind, word] :
       {std::pair{LogKind::kSystemMessage, "message "}, std::pair{LogKind::kChange, "change "}}) {
    std::vector<LogLine> lines = store->ReadLines(kind, 0);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines.front().text, word + std::string("8"));
    EXPECT_EQ(lines.back().text, word + std::string("12"));
  }
  // A reader that follows by id misses nothing new after a trim.
  EXPECT_EQ(store->ReadLines(LogKind::kChange, store->ReadLines(LogKind::kChange, 0)[3].id).size(),
            1u);
  EXPECT_EQ(HistoryLines(), kDefaultHistoryLines);
  for (const char* setting : {"many", "0", "-5", "12x"}) {
    ::setenv("VOMREL_HISTORY", setting, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(HistoryLines(), kDefaultHistoryLines) << setting;
    EXPECT_NE(
        ::testing::internal::GetCapturedStderr().find("VOMREL_HISTORY=" + std::string(setting)),
        std::string::npos);
  }
  ::unsetenv("VOMREL_HISTORY");
}

// The settings file's history bounds the lines as VOMREL_HISTORY does. The file is read
// once per process: the case runs in a process of its own.
TEST(SchemaTest, SettingsFileHistoryBoundsTheLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempFolder folder;
  const std::string settings = folder.Path("trevalo.conf");
  std::ofstream(settings) << "history = 3\n";
  std::filesystem::permissions(settings, std::filesystem::perms(0644));
  ::setenv("TREVALO_CONF", settings.c_str(), 1);
  ::unsetenv("VOMREL_HISTORY");
  EXPECT_EXIT(
      {
        auto store = OpenStore(folder.Path("vomrel.db"));
        for (int i = 1; i <= 7; ++i) {
          store->AppendLine(LogKind::kChange, "skerrin", "change " + std::to_string(i));
        }
        const std::vector<LogLine> lines = store->ReadLines(LogKind::kChange, 0);
        std::exit(lines.size() == 3 && lines.front().text == "change 5" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("TREVALO_CONF");
}

// The database file removed under a running driver: within about a second the driver says
// so, and its slot, its points' ownership and its writes go to the file that now has the
// name.
TEST(SchemaTest, DriverNoticesItsFileRemovedAndMovesToTheNewOne) {
  TempFolder folder;
  const std::string path = folder.Path("vomrel.db");
  Client driver(path);
  ASSERT_EQ(driver.ClaimDriverSlot("Modbus", "plant.rt3"), 0);
  ASSERT_EQ(driver.GetPointStatus(10), 0);  // claimed as the driver claims: looked at first
  driver.SetPointStatus(10, 13);
  driver.WritePointValue(11, 1.0f);
  driver.SignalEndOfScan();

  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  ::testing::internal::CaptureStderr();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (float value = 2; !std::filesystem::exists(path); ++value) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no new file";
    driver.WritePointValue(11, value);
    driver.SignalEndOfScan();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  driver.WritePointValue(11, 99.0f);
  driver.SignalEndOfScan();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("removed or replaced"), std::string::npos) << said;
  EXPECT_NE(said.find(path), std::string::npos) << said;

  auto store = OpenStore(path);
  EXPECT_EQ(store->ReadPoint(11).value, 99.0);
  EXPECT_EQ(store->ReadPoint(10).owner, 0);
  EXPECT_EQ(store->ListSlots()[0].pid, getpid());
  store->SetOutputValue(10, 5.0);
  EXPECT_EQ(driver.FirstWriteRequest(), 10);
  store->SetTerminate(0);
  EXPECT_EQ(driver.TerminationRequested(), 1);
}

}  // namespace
}  // namespace vomrel
