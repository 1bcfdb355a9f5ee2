/*
 * Table-driven tests of the number-box conversions: Trim, the strict StrToInt/TryStrToInt pair,
 * LenientHex, and ParseFilters reading the discovery filter boxes. Each case runs under a
 * SCOPED_TRACE naming its input, so a failure points at its row. The filter cases check several
 * things: the vendor filter keeps the low 16 bits of the value, an unchecked box yields 0 without
 * its text being read, and when both boxes are bad the vendor's error is the one thrown.
 */
#include "flash/number_text.h"

#include <gtest/gtest.h>

#include "flash/controller.h"
#include "flash/surface.h"

namespace ktx {
namespace {

TEST(NumberTextTest, Trim) {
  EXPECT_EQ(Trim("  12 \t"), "12");
  EXPECT_EQ(Trim("\r\n\x01 a b \x1f"), "a b");
  EXPECT_EQ(Trim(" \t "), "");
  EXPECT_EQ(Trim(""), "");
  EXPECT_EQ(Trim("\xC3\xA9"), "\xC3\xA9");  // bytes above 0x7F are not blanks
}

TEST(NumberTextTest, StrToInt) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"123", true, 123},
      {"  42", true, 42},  // leading blanks are accepted
      {"+7", true, 7},
      {"-2147483648", true, INT32_MIN},
      {"2147483647", true, INT32_MAX},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"$1F", true, 31},
      {"0x1f", true, 31},
      {"0X1F", true, 31},
      {"-$10", true, -16},
      {"$FFFFFFFF", true, -1},  // hexadecimal covers the whole 32-bit pattern
      {"0x80000000", true, INT32_MIN},
      {"$100000000", false, 0},
      {"0x000000001", true, 1},  // leading zeros do not count against the range
      {"42 ", false, 0},         // trailing blanks are not
      {"", false, 0},
      {" ", false, 0},
      {"-", false, 0},
      {"$", false, 0},
      {"0x", false, 0},
      {"12a", false, 0},
      {"1F", false, 0},   // hexadecimal needs its prefix
      {"\t5", false, 0},  // only the blank is skipped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    // 12345 is a sentinel: a failed TryStrToInt must leave *value as it was.
    int32_t value = 12345;
    EXPECT_EQ(TryStrToInt(c.text, &value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(StrToInt(c.text), c.value);
    } else {
      EXPECT_EQ(value, 12345);
      try {
        StrToInt(c.text);
        ADD_FAILURE() << "no ConvertError";
      } catch (const ConvertError& e) {
        // The message wraps the text exactly as passed; the "42 " case keeps its trailing blank in
        // it.
        EXPECT_EQ(std::string(e.what()),
                  std::string("'") + c.text + "' is not a valid integer value");
        EXPECT_EQ(e.text(), c.text);
      }
    }
  }
}

TEST(NumberTextTest, LenientHex) {
  struct Case {
    const char* text;
    uint32_t value;
  };
  const Case cases[] = {
      {"1CE5", 0x1CE5},
      {"  \t1ce5", 0x1CE5},
      {"0x1234", 0x1234},
      {"0X1234", 0x1234},
      {"12G4", 0x12},
      {"xyz", 0},
      {"", 0},
      {"0x", 0},
      {"0xg", 0},
      {"-1", 0xFFFFFFFF},
      {"+10", 0x10},
      {"-0x10", 0xFFFFFFF0},
      {"7FFFFFFF", 0x7FFFFFFF},
      {"80000000", 0x7FFFFFFF},  // clamped
      {"FFFFFFFFFFFF", 0x7FFFFFFF},
      {"-80000000", 0x80000000},
      {"-80000001", 0x80000000},  // clamped
      {"-123456789ABC", 0x80000000},
      {"010601", 0x010601},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    EXPECT_EQ(LenientHex(c.text), c.value);
  }
}

// The filter boxes as discovery reads them.
TEST(NumberTextTest, DiscoveryFilters) {
  struct Case {
    bool vendor_checked;
    const char* vendor;
    bool class_checked;
    const char* class_text;
    const char* error;  // the error box's text, or null
    uint16_t vendor_filter;
    uint32_t class_filter;
  };
  const Case cases[] = {
      {true, "1CE5", true, "010601", nullptr, 0x1CE5, 0x010601},
      {true, "0x", true, "010601", "'0x' is not a valid integer value", 0, 0},
      {true, "0x12G4", true, "010601", "'0x12G4' is not a valid integer value", 0, 0},
      {true, "  0x12G4\t", true, "", "'0x12G4' is not a valid integer value", 0, 0},
      {true, "0x123456789", true, "", "'0x123456789' is not a valid integer value", 0, 0},
      {true, "0x 12", true, "", "'0x 12' is not a valid integer value", 0, 0},
      {true, "0x1ce5", true, "0x010601", nullptr, 0x1CE5, 0x010601},
      {true, "0xFFFF1CE5", true, "0xFFFFFFFF", nullptr, 0x1CE5, 0xFFFFFFFF},
      {true, "12G4", true, "", nullptr, 0x12, 0},
      {true, "xyz", true, "", nullptr, 0, 0},
      {true, "0X1234", true, "", nullptr, 0x1234, 0},
      {true, "12345", true, "", nullptr, 0x2345, 0},
      {true, "", true, "", nullptr, 0, 0},
      {true, " \t", true, "  ", nullptr, 0, 0},
      {true, "-1", true, "-1", nullptr, 0xFFFF, 0xFFFFFFFF},
      {true, "80000000", true, "80000000", nullptr, 0xFFFF, 0x7FFFFFFF},
      {true, "1010601", true, "1010601", nullptr, 0x0601, 0x01010601},
      {false, "0x", false, "0xZZ", nullptr, 0, 0},  // unchecked boxes are not read
      {false, "1CE5", true, "010601", nullptr, 0, 0x010601},
      {true, "1CE5", false, "010601", nullptr, 0x1CE5, 0},
      // The vendor box is converted first, so its error wins.
      {true, "0xQ", true, "0xR", "'0xQ' is not a valid integer value", 0, 0},
      {true, "1CE5", true, "0xR", "'0xR' is not a valid integer value", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("vendor '") + c.vendor + "' " + (c.vendor_checked ? "on" : "off") +
                 ", class '" + c.class_text + "' " + (c.class_checked ? "on" : "off"));
    // Built fresh for each case, so no box text carries over from the row before.
    FilterTexts texts;
    texts.vendor_checked = c.vendor_checked;
    texts.vendor_text = c.vendor;
    texts.class_checked = c.class_checked;
    texts.class_text = c.class_text;
    try {
      const DiscoveryFilters filters = ParseFilters(texts);
      // Reaching here with an error expected means ParseFilters accepted a text it should have
      // refused.
      EXPECT_EQ(c.error, nullptr);
      // The vendor compares as 16 bits: "12345" reads as 0x12345 and keeps 0x2345, and "-1" keeps
      // 0xFFFF.
      EXPECT_EQ(filters.vendor, c.vendor_filter);
      EXPECT_EQ(filters.class_code, c.class_filter);
    } catch (const ConvertError& e) {
      // ASSERT returns from the whole test, so an unexpected error skips the rows after it.
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace ktx
