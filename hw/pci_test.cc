/*
 * Runs ParseLocation on texts it must accept and texts it must reject, and requires each rejected
 * text to leave the output at its 0x1234 starting value. It also checks that LocationText prints
 * lower case that parses back to the same location.
 */
#include "hw/pci.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace ktx {
namespace {

TEST(PciLocationTest, Texts) {
  struct Case {
    const char* text;
    bool ok;
    uint16_t location;
  } cases[] = {
      {"02:00.0", true, 0x0200},
      {"0000:05:1f.7", true, 0x05FF},
      {"ff:1F.7", true, 0xFFFF},
      {"2:0.0", true, 0x0200},
      {"0000:2:0.0", true, 0x0200},
      {"02:20.0", false, 0},
      {"02:00.8", false, 0},
      {"02:00", false, 0},
      {"02:00.0 ", false, 0},
      {" 02:00.0", false, 0},
      {"", false, 0},
      {"100:00.0", false, 0},
      {"02:000.0", false, 0},
      {"02:00.00", false, 0},
      {":00.0", false, 0},
      {"02:.0", false, 0},
      {"02:00.", false, 0},
      {"0x2:00.0", false, 0},
      {"02.00:0", false, 0},
      {"0001:02:00.0", false, 0},  // another domain
      {"0000:", false, 0},
      {"0000:0000:02:00.0", false, 0},
      {"g2:00.0", false, 0},
  };
  for (const Case& c : cases) {
    // A failing case must leave this value as it is; a passing case must replace it.
    uint16_t location = 0x1234;
    EXPECT_EQ(ParseLocation(c.text, &location), c.ok) << c.text;
    EXPECT_EQ(location, c.ok ? c.location : 0x1234) << c.text;
  }
}

TEST(PciLocationTest, TextIsLowerCaseAndReadsBack) {
  const struct {
    uint16_t location;
    const char* text;
  } cases[] = {
      {PackLocation(0, 0, 0), "00:00.0"},
      {PackLocation(2, 0, 0), "02:00.0"},
      {PackLocation(0xAB, 0x1C, 5), "ab:1c.5"},
      {PackLocation(0xFF, 0x1F, 7), "ff:1f.7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocationText(c.location), c.text) << c.text;
    uint16_t back = 0;
    // Parsing the printed text must return the packed value, which holds the two functions to one
    // format at both ends of each field's range.
    EXPECT_TRUE(ParseLocation(LocationText(c.location), &back)) << c.text;
    EXPECT_EQ(back, c.location) << c.text;
  }
}

}  // namespace
}  // namespace ktx
