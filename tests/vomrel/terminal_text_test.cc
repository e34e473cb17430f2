// Texts from devices on the operators' terminal: every control character escaped, so that
// nothing a device sends can move the cursor or start a line of its own; then the tool's
// listings, table and watch, with such a text in a point, a descriptor and a message.
#include "vomrel/terminal_text.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"
#include "vomrel/client.h"

namespace {

using vomrel::TerminalSafe;

TEST(TerminalSafe, EscapesEveryControlAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"PUMP-1 50 %", "PUMP-1 50 %"},
      {"\x1b[2J\x1b[H", "\\e[2J\\e[H"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0bel\x07", 8) + "\x7f", "nul\\x00bel\\x07\\x7F"},
      // C1 controls as UTF-8 (CSI is U+009B) and as the single bytes of an 8-bit terminal.
      {"\xc2\x9b"
       "31m",
       "\\u009B31m"},
      {"\x9b"
       "31m\xb0",
       "\\x9B31m\\xB0"},
      // Letters of other scripts, a degree sign and a backslash stay.
      {"25 \xc2\xb0"
       "C \xe6\xb8\xa9\xe5\xba\xa6 C:\\plant",
       "25 \xc2\xb0"
       "C \xe6\xb8\xa9\xe5\xba\xa6 C:\\plant"},
      // Broken and overlong sequences, and a sequence cut at the end.
      {"\xc0\xaf \xed\xa0\x80 \xe2\x82", "\\xC0\\xAF \\xED\\xA0\\x80 \\xE2\\x82"},
  };
  for (const auto& [text, shown] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(TerminalSafe(text), shown);
  }
}

TEST(TerminalSafe, ListingsShowDeviceTextsEscaped) {
  test_support::TempFolder folder;
  const std::string database = folder.Path("points.db");
  setenv("VOMREL_DB", database.c_str(), 1);
  const std::string forged = "OK\x1b[2J\n7  1  0x09  0.1s  0  FORGED";
  {
    vomrel::Client driver(database);
    driver.WritePointText(7, forged.c_str());
    driver.PostSystemMessage(forged.c_str());
  }
  ASSERT_EQ(test_support::Vomrel({"describe", "8", "--descriptor", "A\x1b]0;title\x07"}).exit_code,
            0);
  const std::vector<std::vector<std::string>> listings = {
      {"points"}, {"get", "7"}, {"watch", "--count", "1"}, {"messages"}};
  for (const auto& arguments : listings) {
    SCOPED_TRACE(arguments[0]);
    const test_support::RunResult run = test_support::Vomrel(arguments);
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    EXPECT_EQ(run.output.find('\x1b'), std::string::npos);
    EXPECT_EQ(run.output.find("\n7  1"), std::string::npos);
    EXPECT_NE(run.output.find("OK\\e[2J\\n7  1  0x09  0.1s  0  FORGED"), std::string::npos)
        << run.output;
  }
  EXPECT_NE(test_support::Vomrel({"points"}).output.find("A\\e]0;title\\x07"), std::string::npos);
  // JSON keeps the text as it is, escaped by JSON's own rules.
  EXPECT_NE(test_support::Vomrel({"--json", "get", "7"}).output.find("\\u001b[2J\\n"),
            std::string::npos);
  unsetenv("VOMREL_DB");
}

}  // namespace
