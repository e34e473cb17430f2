/*
 * Tests ArchiveReader and ArchiveWriter on counted text. A one-byte length of up to 254 grows to
 * 16 bits after a 0xFF byte, to 32 bits after a 16-bit 0xFFFF, and to 64 bits after a 32-bit
 * 0xFFFFFFFF. A 16-bit 0xFFFE marks UTF-16 units, which the reader returns as UTF-8. Cases are
 * built with config_test::Bytes, whose multi-byte values are little-endian. Each suite reads them
 * back and checks where reading stops, what damaged input throws, and which prefix the writer
 * picks.
 */
#include "config/archive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/config/config_test_support.h"

namespace {

using config_test::Bytes;

struct TextCase {
  const char* name;
  std::vector<uint8_t> bytes;  // one counted text followed by the marker int32 0x5A5A5A5A
  std::string expected;
};

class ArchiveTextTest : public ::testing::TestWithParam<TextCase> {};

// Each form must consume exactly its own bytes, so the int32 after it reads back intact.
TEST_P(ArchiveTextTest, ReadsTextAndStopsAtItsEnd) {
  ArchiveReader reader(GetParam().bytes);
  EXPECT_EQ(reader.ReadText(), GetParam().expected);
  EXPECT_EQ(reader.ReadInt32(), 0x5A5A5A5A);
  // Offset equal to the input size shows nothing at all is left unread after the marker.
  EXPECT_EQ(reader.Offset(), GetParam().bytes.size());
}

// 300 is above 254, so it needs the 16-bit form, written as 0xFF then 0x012C.
const std::string k300(300, 'x');

// In the wide cases, WideBmp's units take 1, 2, 3 and 1 UTF-8 bytes; the pair D83D DE00 joins into
// U+1F600 (four bytes); each lone surrogate becomes U+FFFD, EF BF BD.
INSTANTIATE_TEST_SUITE_P(
    Forms, ArchiveTextTest,
    ::testing::Values(
        TextCase{"Empty", Bytes().U8(0).I32(0x5A5A5A5A).data(), ""},
        TextCase{"OneByteLength", Bytes().Short("10.0.0.1").I32(0x5A5A5A5A).data(), "10.0.0.1"},
        TextCase{"SixteenBit", Bytes().U8(0xFF).U16(300).Raw(k300).I32(0x5A5A5A5A).data(), k300},
        TextCase{"ThirtyTwoBit",
                 Bytes().U8(0xFF).U16(0xFFFF).U32(5).Raw("hello").I32(0x5A5A5A5A).data(), "hello"},
        TextCase{
            "SixtyFourBit",
            Bytes().U8(0xFF).U16(0xFFFF).U32(0xFFFFFFFF).U64(3).Raw("abc").I32(0x5A5A5A5A).data(),
            "abc"},
        TextCase{"WideBmp",
                 Bytes()
                     .U8(0xFF)
                     .U16(0xFFFE)
                     .U8(4)
                     .Units({u'P', 0x00FC, 0x2699, u'!'})
                     .I32(0x5A5A5A5A)
                     .data(),
                 "P\xC3\xBC\xE2\x9A\x99!"},
        TextCase{"WideSurrogatePair",
                 Bytes().U8(0xFF).U16(0xFFFE).U8(2).Units({0xD83D, 0xDE00}).I32(0x5A5A5A5A).data(),
                 "\xF0\x9F\x98\x80"},
        TextCase{"WideUnpairedSurrogates",
                 Bytes()
                     .U8(0xFF)
                     .U16(0xFFFE)
                     .U8(4)
                     .Units({0xDC00, u'a', 0xD800, u'b'})
                     .I32(0x5A5A5A5A)
                     .data(),
                 "\xEF\xBF\xBD"
                 "a\xEF\xBF\xBD"
                 "b"},
        TextCase{"WideHighSurrogateLast",
                 Bytes().U8(0xFF).U16(0xFFFE).U8(1).Units({0xD800}).I32(0x5A5A5A5A).data(),
                 "\xEF\xBF\xBD"},
        // After the wide marker the prefix starts over; its 16-bit form counts characters.
        TextCase{
            "WideSixteenBitLength",
            Bytes().U8(0xFF).U16(0xFFFE).U8(0xFF).U16(2).Units({u'o', u'k'}).I32(0x5A5A5A5A).data(),
            "ok"}),
    config_test::CaseName());

struct BadCase {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* message_part;
};

class ArchiveBadTextTest : public ::testing::TestWithParam<BadCase> {};

// Only ArchiveEof is caught, so any other exception type escapes and fails the case as well.
TEST_P(ArchiveBadTextTest, RejectsWithoutReadingPastTheEnd) {
  ArchiveReader reader(GetParam().bytes);
  try {
    reader.ReadText();
    FAIL() << "accepted";
  } catch (const ArchiveEof& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message_part), std::string::npos) << e.what();
  }
}

// PrefixCut stops after one of the two 16-bit length bytes. A 32-bit length of 0xFFFFFFFE with
// three body bytes only runs past the end. A 64-bit length of 0x80000000 is refused as too large,
// even though a three-byte body follows.
INSTANTIATE_TEST_SUITE_P(
    Damaged, ArchiveBadTextTest,
    ::testing::Values(
        BadCase{"NoBytes", {}, "unexpected end of file"},
        BadCase{"ShortBodyPastEnd", Bytes().U8(10).Raw("abc").data(), "runs past the end"},
        BadCase{"PrefixCut", Bytes().U8(0xFF).U8(0x01).data(), "unexpected end of file"},
        BadCase{"HugeThirtyTwoBitPastEnd",
                Bytes().U8(0xFF).U16(0xFFFF).U32(0xFFFFFFFE).Raw("abc").data(),
                "runs past the end"},
        BadCase{"SixtyFourBitAboveLimit",
                Bytes().U8(0xFF).U16(0xFFFF).U32(0xFFFFFFFF).U64(0x80000000).Raw("abc").data(),
                "too large"},
        BadCase{"SixtyFourBitHuge",
                Bytes().U8(0xFF).U16(0xFFFF).U32(0xFFFFFFFF).U64(~uint64_t{0}).data(), "too large"},
        BadCase{"WideLengthPastEnd", Bytes().U8(0xFF).U16(0xFFFE).U8(3).Units({u'a'}).data(),
                "runs past the end"}),
    config_test::CaseName());

// Bytes 78 56 34 12 read as 0x12345678, and -2 round-trips signed. The single trailing byte is too
// short for a third int, so that read throws.
TEST(ArchiveReaderTest, Int32IsLittleEndianSignedAndChecked) {
  const auto bytes = Bytes().U8(0x78).U8(0x56).U8(0x34).U8(0x12).I32(-2).U8(1).data();
  ArchiveReader reader(bytes);
  EXPECT_EQ(reader.ReadInt32(), 0x12345678);
  EXPECT_EQ(reader.ReadInt32(), -2);
  EXPECT_THROW(reader.ReadInt32(), ArchiveEof);
}

struct PrefixCase {
  std::size_t length;
  std::vector<uint8_t> prefix;
};

class ArchiveWriterPrefixTest : public ::testing::TestWithParam<PrefixCase> {};

// The writer picks the shortest prefix; 0xFFFE in 16 bits would read as the wide marker,
// so that length already takes the 32-bit form.
TEST_P(ArchiveWriterPrefixTest, WritesShortestPrefixAndReadsBack) {
  const std::string text(GetParam().length, 'q');
  ArchiveWriter writer;
  writer.WriteText(text);
  const auto& bytes = writer.Bytes();
  ASSERT_EQ(bytes.size(), GetParam().prefix.size() + text.size());
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + GetParam().prefix.size()),
            GetParam().prefix);
  ArchiveReader reader(bytes);
  EXPECT_EQ(reader.ReadText(), text);
}

// 254 fits one byte; 255 collides with the 0xFF escape, so it becomes FF then FF 00. 65534 is
// 0xFFFE, the wide marker, so it takes the 32-bit form FF FF FF FE FF 00 00. 70000 is 0x00011170:
// FF FF FF then 70 11 01 00.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ArchiveWriterPrefixTest,
    ::testing::Values(PrefixCase{0, {0x00}}, PrefixCase{254, {0xFE}},
                      PrefixCase{255, {0xFF, 0xFF, 0x00}}, PrefixCase{65533, {0xFF, 0xFD, 0xFF}},
                      PrefixCase{65534, {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0, 0}},
                      PrefixCase{70000, {0xFF, 0xFF, 0xFF, 0x70, 0x11, 1, 0}}));

TEST(ArchiveWriterTest, Int32IsLittleEndian) {
  ArchiveWriter writer;
  writer.WriteInt32(0x12345678);
  writer.WriteInt32(-1);
  // -1 must come out as four 0xFF bytes, the two's-complement form.
  EXPECT_EQ(writer.Bytes(), Bytes().U8(0x78).U8(0x56).U8(0x34).U8(0x12).U32(0xFFFFFFFF).data());
}

}  // namespace
