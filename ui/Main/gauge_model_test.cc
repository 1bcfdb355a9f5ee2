/*
 * Checks GaugeModel with a table of range, position and expected outcomes, then checks which calls
 * report a change.
 */
#include "ui/Main/gauge_model.h"

#include <gtest/gtest.h>

#include <climits>

namespace ktx {
namespace {

TEST(GaugeModelTest, RangePositionAndPercent) {
  struct Case {
    const char* name;
    int minimum, maximum, position;
    int kept_maximum, kept_position, percent;
  } cases[] = {
      {"start", 0, 100, 0, 100, 0, 0},
      {"half way", 0, 100, 50, 100, 50, 50},
      {"full", 0, 100, 100, 100, 100, 100},
      {"rounded down", 0, 3, 2, 3, 2, 66},
      {"above the range", 0, 100, 250, 100, 100, 100},
      {"below the range", 10, 20, -5, 20, 10, 0},
      {"offset range", 10, 20, 15, 20, 15, 50},
      {"maximum below minimum", 50, 10, 70, 50, 50, 0},
      {"empty range", 7, 7, 7, 7, 7, 0},
      {"the whole int range", INT_MIN, INT_MAX, 0, INT_MAX, 0, 50},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE names the case in any failure from the loop body.
    SCOPED_TRACE(c.name);
    GaugeModel gauge;
    // Calling SetRange before SetPosition clamps the position to the kept range. In the "maximum
    // below minimum" case, 50..10 becomes 50..50 and 70 becomes 50; the span of 0 gives 0 percent.
    // "rounded down" gives 2 * 100 / 3 = 66.
    gauge.SetRange(c.minimum, c.maximum);
    gauge.SetPosition(c.position);
    EXPECT_EQ(gauge.minimum(), c.minimum);
    EXPECT_EQ(gauge.maximum(), c.kept_maximum);
    EXPECT_EQ(gauge.position(), c.kept_position);
    EXPECT_EQ(gauge.Percent(), c.percent);
  }
}

TEST(GaugeModelTest, ChangesAreReported) {
  GaugeModel gauge;
  // A new gauge already sits at 0 on 0..100, so this call reports no change.
  EXPECT_FALSE(gauge.SetPosition(0));
  EXPECT_TRUE(gauge.SetPosition(60));
  EXPECT_FALSE(gauge.SetPosition(60));
  EXPECT_FALSE(gauge.SetRange(0, 200));  // 60 is still inside
  EXPECT_TRUE(gauge.SetRange(0, 40));    // pulled down to 40
  EXPECT_EQ(gauge.position(), 40);
  EXPECT_FALSE(gauge.SetPosition(90));  // clamped to 40, where it already is
  // Position 40 on 0..40 is 100 percent, so the whole 200-pixel bar is filled.
  EXPECT_EQ(gauge.FilledWidth(200), 200);
}

}  // namespace
}  // namespace ktx
