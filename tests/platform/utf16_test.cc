#include "platform/utf16.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

struct Utf16Case {
  const char* name;
  std::vector<uint8_t> bytes;
  std::string expected;
};

class Utf16LeToUtf8Test : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16LeToUtf8Test, Converts) {
  EXPECT_EQ(Utf16LeToUtf8(GetParam().bytes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Utf16LeToUtf8Test,
    ::testing::Values(
        Utf16Case{"Empty", {}, ""},
        // One unit each of the one-, two- and three-byte UTF-8 forms: A, a-umlaut, euro sign.
        Utf16Case{"EveryUtf8Length", {0x41, 0x00, 0xE4, 0x00, 0xAC, 0x20}, "A\xC3\xA4\xE2\x82\xAC"},
        Utf16Case{"LastBeforeTwoAndThreeBytes",
                  {0x7F, 0x00, 0xFF, 0x07, 0x00, 0x08},
                  "\x7F\xDF\xBF\xE0\xA0\x80"},
        // U+1F600 as the pair D83D DE00.
        Utf16Case{"SurrogatePair", {0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},
        Utf16Case{"HighSurrogateAtEnd", {0x41, 0x00, 0x3D, 0xD8}, "A\xEF\xBF\xBD"},
        Utf16Case{"HighSurrogateBeforeLetter",
                  {0x3D, 0xD8, 0x42, 0x00},
                  "\xEF\xBF\xBD"
                  "B"},
        Utf16Case{"LoneLowSurrogate",
                  {0x00, 0xDE, 0x43, 0x00},
                  "\xEF\xBF\xBD"
                  "C"},
        Utf16Case{"TwoHighSurrogates",
                  {0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE},
                  "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        Utf16Case{"TrailingOddByteLeftOut", {0x41, 0x00, 0x42}, "A"},
        Utf16Case{"ZeroUnitKept", {0x00, 0x00}, std::string(1, '\0')}),
    [](const ::testing::TestParamInfo<Utf16Case>& param_info) { return param_info.param.name; });

// Every well-formed text comes back as it went; a malformed sequence gives one U+FFFD per
// byte that cannot start a sequence, and the text behind it is kept.
TEST(Utf8ToUtf16Le, RoundTripsAndReplacesMalformedBytes) {
  for (const std::string& text :
       {std::string(""), std::string("A\x7F"), std::string("\xC3\xA4\xDF\xBF\xE0\xA0\x80"),
        std::string("\xE2\x82\xAC"), std::string("\xF0\x9F\x98\x80 C:\\Drv")}) {
    EXPECT_EQ(Utf16LeToUtf8(Utf8ToUtf16Le(text)), text);
  }
  EXPECT_EQ(Utf8ToUtf16Le("\xF0\x9F\x98\x80"), (std::vector<uint8_t>{0x3D, 0xD8, 0x00, 0xDE}));
  const struct {
    const char* what;
    std::string text;
    std::string back;
  } malformed[] = {
      {"cut sequence at the end", "A\xE2\x82", "A\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"continuation byte alone",
       "\x80"
       "B",
       "\xEF\xBF\xBD"
       "B"},
      {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : malformed) EXPECT_EQ(Utf16LeToUtf8(Utf8ToUtf16Le(c.text)), c.back) << c.what;
}

}  // namespace
}  // namespace platform
