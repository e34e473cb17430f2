// Storage faults injected under the point database: a full disk (a file size limit in a
// child process), a writer that holds the database longer than the busy time-out, and
// damaged database files. Each ends in a clear error or a retry; a committed value is
// never lost and a failed scan's writes are kept for the next flush.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbclient/vomrel_client.h"
#include "tests/support/database_check.h"
#include "tests/support/temp_folder.h"
#include "vomrel/store.h"

namespace {

using std::chrono::milliseconds;

// The child's exit status, or 128 + signal.
int RunChild(void (*body)()) {
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

constexpr int kPoints = 200;

// Runs as the driver does, through the client library: one committed scan of value 1,
// then a scan of value 2 and long texts that the disk cannot take, then the same scan once
// the disk has room again. Exit 5 when the database did not keep scan 1 meanwhile, 7 when
// the points that could not be stored look fresher than scan 1.
void ScanAcrossAFullDisk() {
  ::signal(SIGXFSZ, SIG_IGN);
  if (InitDriverClient(0, 0) != 0) ::_exit(6);
  for (int p = 1; p <= kPoints; ++p) WritePointValue(p, 1.0f);
  SignalEndOfScan();

  const std::string path = vomrel::DefaultDatabasePath();
  const std::optional<int64_t> scan_1_time = vomrel::OpenStore(path)->ReadPoint(kPoints).time;
  if (!scan_1_time) ::_exit(7);
  const rlim_t room = std::filesystem::file_size(path + "-wal") + 2048;
  const rlimit full{room, RLIM_INFINITY};
  ::setrlimit(RLIMIT_FSIZE, &full);
  const std::string text(40, 'x');
  for (int p = 1; p <= kPoints; ++p) {
    WritePointValue(p, 2.0f);
    WritePointText(p, text.c_str());
  }
  SignalEndOfScan();
  // The process sees its own writes; another connection sees scan 1 only.
  const vomrel::PointState stored = vomrel::OpenStore(path)->ReadPoint(kPoints);
  if (ReadPointValue(1) != 2.0 || stored.value != 1.0) ::_exit(5);
  if (stored.time != scan_1_time) ::_exit(7);
  const rlimit room_again{RLIM_INFINITY, RLIM_INFINITY};
  ::setrlimit(RLIMIT_FSIZE, &room_again);
  SignalEndOfScan();
}

TEST(DatabaseDurability, FullDiskKeepsTheScanForTheNextFlush) {
  test_support::TestEnvironment env;
  const std::string errors = env.Path("child.err");
  const int saved_stderr = ::dup(STDERR_FILENO);
  const int errors_fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(errors_fd, STDERR_FILENO);
  const int status = RunChild(ScanAcrossAFullDisk);
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  ::close(errors_fd);

  ASSERT_EQ(status, 0);
  std::ifstream in(errors);
  const std::string reported((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(reported.find("point writes are kept"), std::string::npos) << reported;
  EXPECT_NE(reported.find("the kept writes are stored now"), std::string::npos) << reported;
  const std::string db = env.Path("vomrel.db");
  EXPECT_EQ(test_support::IntegrityCheck(db), "ok");
  auto store = vomrel::OpenStore(db);
  for (int p = 1; p <= kPoints; ++p) {
    const vomrel::PointState state = store->ReadPoint(p);
    ASSERT_EQ(state.value, 2.0) << p;
    ASSERT_EQ(state.text, std::string(40, 'x')) << p;
  }
  // Operators learn of the gap from the system messages too.
  const std::vector<vomrel::LogLine> messages =
      store->ReadLines(vomrel::LogKind::kSystemMessage, 0);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].text.find("commits of point writes failed"), std::string::npos)
      << messages[0].text;
}

// Another process holds the write lock for 5.6 s, longer than SQLite's own busy time-outs
// but within the caller's time limit (an operator's tool waits 10 s): the commit waits,
// tries again and lands once the lock is gone.
TEST(DatabaseDurability, WriterHeldLongerThanTheBusyTimeoutIsRetried) {
  test_support::TempFolder folder;
  const std::string db = folder.Path("vomrel.db");
  auto store = vomrel::OpenStore(db, std::chrono::seconds(10));
  store->CommitPointWrites({{.point = 7, .value = 1.0}}, true);

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> holder(raw, sqlite3_close);
  ASSERT_EQ(sqlite3_exec(holder.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([&] {
    std::this_thread::sleep_for(milliseconds(5600));
    sqlite3_exec(holder.get(), "COMMIT", nullptr, nullptr, nullptr);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(
      store->CommitPointWrites({{.point = 7, .value = 2.0}, {.point = 8, .value = 3.0}}, true));
  const auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  EXPECT_GE(waited, milliseconds(5500));
  EXPECT_EQ(store->ReadPoint(7).value, 2.0);
  EXPECT_EQ(store->ReadPoint(8).value, 3.0);
  EXPECT_EQ(test_support::IntegrityCheck(db), "ok");
}

// Files that are no point database: opening or using them throws a StoreError that names
// the file; nothing crashes and the file is left as it was.
TEST(DatabaseDurability, DamagedDatabaseFilesGiveAClearError) {
  test_support::TempFolder folder;
  const std::string good = folder.Path("good.db");
  vomrel::OpenStore(good)->CommitPointWrites({{.point = 1, .value = 1.0}}, true);
  std::ifstream in(good, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(image.size(), 4096u);

  std::string garbage(8192, '\xA5');
  std::string header_damaged = image;
  header_damaged.replace(0, 16, "not a database!!");
  std::string pages_damaged = image;
  for (std::size_t at = 100; at < pages_damaged.size(); at += 7) pages_damaged[at] = '\xFF';
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"garbage", garbage}, {"damaged header", header_damaged}, {"damaged pages", pages_damaged}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.Path(std::string(c.name) + ".db");
    std::ofstream(path, std::ios::binary) << c.bytes;
    std::string error;
    try {
      auto store = vomrel::OpenStore(path);
      store->ReadPoint(1);
      store->CommitPointWrites({{.point = 1, .value = 5.0}}, true);
    } catch (const vomrel::StoreError& e) {
      error = e.what();
    }
    EXPECT_NE(error.find(path), std::string::npos) << error;
    std::ifstream after(path, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), {}), c.bytes);
  }
  const std::string folder_path = folder.Path("a-folder.db");
  std::filesystem::create_directory(folder_path);
  EXPECT_THROW(vomrel::OpenStore(folder_path), vomrel::StoreError);
}

}  // namespace
