/*
 * Fixes which texts count as a setting and how numbers are written back. A table of texts runs
 * through TextToIntDef, where rejected text shows up as the default; ParseSetting reports the same
 * rejection as nullopt, and IntToText must produce text that reads back to its value.
 */
#include <gtest/gtest.h>

#include <limits>

#include "exercise/Settings.h"

namespace {

constexpr int32_t kDef = -77;  // a default no accepted text below reads as

struct ReadCase {
  std::u16string_view text;
  int32_t value;
};

// Hex takes no sign and fills all 32 bits as two's complement, so $FFFFFFFF reads as -1, while
// decimal stops at 2147483647. Leading zeros do not count towards overflow: $000000001 has nine
// digits and reads as 1. Leading spaces are skipped, but a tab or a trailing space rejects the
// text.
const ReadCase kReads[] = {
    {u"15", 15},
    {u"0", 0},
    {u"007", 7},
    {u"+7", 7},
    {u"-3", -3},
    {u"   42", 42},
    {u"2147483647", 2147483647},
    {u"-2147483648", std::numeric_limits<int32_t>::min()},
    {u"+0002147483647", 2147483647},
    {u"-0", 0},
    {u"$1F", 31},
    {u"0x1F", 31},
    {u"0X1f", 31},
    {u"x1F", 31},
    {u"X1f", 31},
    {u"  $ff", 255},
    {u"$FFFFFFFF", -1},
    {u"$80000000", std::numeric_limits<int32_t>::min()},
    {u"$7FFFFFFF", 2147483647},
    {u"$000000001", 1},
    {u"0x0", 0},
    // Not accepted: the default.
    {u"", kDef},
    {u"   ", kDef},
    {u"+", kDef},
    {u"-", kDef},
    {u"$", kDef},
    {u"0x", kDef},
    {u"x", kDef},
    {u"-$10", kDef},
    {u"+0x10", kDef},
    {u"2147483648", kDef},
    {u"-2147483649", kDef},
    {u"99999999999999999999999", kDef},
    {u"$100000000", kDef},
    {u"15 ", kDef},
    {u"15\t", kDef},
    {u"\t15", kDef},
    {u"1 5", kDef},
    {u"+-5", kDef},
    {u"--5", kDef},
    {u"abc", kDef},
    {u"1a", kDef},  // letters are digits only after a hex prefix
    {u"A", kDef},
    {u"$1G", kDef},
    {u"0x$1", kDef},
    {u"1e3", kDef},
    {u"3.0", kDef},
    {u"\u00a015", kDef},      // no-break space is not a blank
    {u"\uff11\uff15", kDef},  // full-width digits
    {u"0b101", kDef},
};

TEST(Settings, ReadsExactlyTheAcceptedForms) {
  for (const ReadCase &c : kReads) {
    EXPECT_EQ(TextToIntDef(c.text, kDef), c.value)
        << "text \"" << std::string(c.text.begin(), c.text.end()) << "\"";
  }
}

TEST(Settings, RejectedTextHasNoValue) {
  EXPECT_EQ(ParseSetting(u"15 "), std::nullopt);
  // The same number as kDef: the optional tells a -77 that was read from a rejection.
  EXPECT_EQ(ParseSetting(u"-77"), std::optional<int32_t>(-77));
}

TEST(Settings, WritesPlainSignedDecimal) {
  const std::pair<int32_t, std::u16string> cases[] = {
      {0, u"0"},
      {7, u"7"},
      {-3, u"-3"},
      {1234567, u"1234567"},
      {2147483647, u"2147483647"},
      {std::numeric_limits<int32_t>::min(), u"-2147483648"},
  };
  for (const auto &[value, text] : cases) {
    EXPECT_EQ(IntToText(value), text);
    // The minimum matters both ways, since its magnitude has no positive int32_t.
    EXPECT_EQ(TextToIntDef(text, kDef), value);
  }
}

}  // namespace
