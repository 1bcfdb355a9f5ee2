#include "cli/action_surface.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "hw/clock.h"

namespace ktx::cli {
namespace {

// The lines drawn on a terminal, one per redraw, without the control sequences.
std::vector<std::string> Redraws(const std::string& shown) {
  std::vector<std::string> lines;
  size_t at = 0;
  while ((at = shown.find('\r', at)) != std::string::npos) {
    const size_t end = shown.find("\x1b[K", at);
    lines.push_back(shown.substr(at + 1, end - at - 1));
    at = end;
  }
  return lines;
}

TEST(ActionSurfaceTest, TerminalRedrawsOnlyWhenPercentOrTextChanges) {
  std::ostringstream out, err;
  VirtualClock clock;
  ActionSurface surface(out, err, true, clock);
  surface.SetGaugeRange(0, 100);
  surface.SetGauge(0);
  surface.SetStatus("Updating flash");
  surface.SetGauge(0);  // same percentage, same text: nothing drawn
  clock.Advance(ActionSurface::kRedrawIntervalUs);
  surface.SetGauge(50);
  surface.SetStatus("Updating flash.");
  surface.SetStatus("Updating flash.");
  surface.ShowRead(512, 1024);
  surface.ShowRead(516, 1024);  // still 50 %
  surface.SetGauge(100);
  surface.SetStatus("Source file(x.bin) NOT exist!\n");
  surface.Finish();
  EXPECT_EQ(Redraws(out.str()),
            (std::vector<std::string>{
                "[....................]   0% ",
                "[....................]   0% Updating flash",
                "[##########..........]  50% Updating flash",
                "[##########..........]  50% Updating flash.",
                "[##########..........]  50% Updating flash. (reading 50% of 1 KiB)",
                "[####################] 100% Updating flash. (reading 50% of 1 KiB)",
                "[####################] 100% Source file(x.bin) NOT exist!",
            }));
  EXPECT_EQ(out.str().back(), '\n');
  EXPECT_EQ(err.str(), "");
}

// What the line last showed of a read is kept as numbers: a new status text, or the
// same percentage of another total, still draws the read's text anew.
TEST(ActionSurfaceTest, TheReadIsDrawnAgainAfterANewTextOrTotal) {
  std::ostringstream out, err;
  VirtualClock clock;
  ActionSurface surface(out, err, true, clock);
  surface.SetStatus("Reading");
  surface.ShowRead(512, 1024);
  surface.SetStatus("Comparing");
  surface.ShowRead(516, 1024);  // 50 % as before, after a new text
  surface.ShowRead(1024, 2048);  // 50 % of another total
  for (uint64_t bytes = 1028; bytes < 1044; bytes += 4) surface.ShowRead(bytes, 2048);
  EXPECT_EQ(Redraws(out.str()),
            (std::vector<std::string>{
                "[....................]   0% Reading",
                "[....................]   0% Reading (reading 50% of 1 KiB)",
                "[....................]   0% Comparing",
                "[....................]   0% Comparing (reading 50% of 1 KiB)",
                "[....................]   0% Comparing (reading 50% of 2 KiB)",
            }));
}

// A new percentage with the same text waits until kRedrawIntervalUs have passed since
// the last draw, and is drawn then at its next change; 100 %, a new text and the end
// of the action draw at once what stands.
TEST(ActionSurfaceTest, PercentagesAloneAreDrawnAtMostOncePerInterval) {
  constexpr uint64_t kInterval = ActionSurface::kRedrawIntervalUs;
  struct Case {
    const char* name;
    bool read;                    // the read's percentage, not the gauge's
    uint64_t step_us;             // clock time between two percentages
    int last;                     // the percentages 1..last, then Finish
    std::vector<int> drawn;       // the percentages drawn after the first line
  };
  const Case cases[] = {
      {"gauge, slow", false, kInterval, 3, {1, 2, 3}},
      {"gauge, a quarter of the interval", false, kInterval / 4, 10, {4, 8, 10}},
      {"gauge, fast, ends at 100", false, 1000, 100, {40, 80, 100}},
      {"gauge, fast, cut short: Finish draws it", false, 1000, 57, {40, 57}},
      {"read, fast", true, 1000, 100, {40, 80, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out, err;
    VirtualClock clock;
    ActionSurface surface(out, err, true, clock);
    surface.SetGaugeRange(0, 100);
    surface.SetStatus("Updating flash");
    if (c.read) surface.ShowRead(0, 100 * 1024);
    for (int percent = 1; percent <= c.last; ++percent) {
      clock.Advance(c.step_us);
      if (c.read) {
        surface.ShowRead(static_cast<uint64_t>(percent) * 1024, 100 * 1024);
      } else {
        surface.SetGauge(percent);
      }
    }
    surface.Finish();
    std::vector<std::string> expected;
    for (const int percent : c.drawn) {
      const std::string number = std::to_string(percent);
      expected.push_back(c.read ? "Updating flash (reading " + number + "% of 100 KiB)"
                                : std::string(3 - number.size(), ' ') + number +
                                      "% Updating flash");
    }
    std::vector<std::string> drawn = Redraws(out.str());
    drawn.erase(drawn.begin(), drawn.begin() + (c.read ? 2 : 1));  // the status, the read's start
    for (std::string& line : drawn) line = line.substr(c.read ? 28 : 23);
    EXPECT_EQ(drawn, expected);
  }
  // A new text is drawn at once, with the percentage that stands.
  std::ostringstream out, err;
  VirtualClock clock;
  ActionSurface surface(out, err, true, clock);
  surface.SetGaugeRange(0, 100);
  surface.SetStatus("Updating flash");
  surface.SetGauge(5);
  surface.AppendStatus(".");
  EXPECT_EQ(Redraws(out.str()).back(), "[#...................]   5% Updating flash.");
}

TEST(ActionSurfaceTest, OffATerminalEveryStatusTextIsALine) {
  std::ostringstream out, err;
  ActionSurface surface(out, err, false);
  surface.SetStatus("Power Status: 8\n");
  surface.SetStatus("");
  surface.SetGauge(30);
  surface.ShowRead(512, 1024);
  surface.SetStatus("Updating flash");
  surface.AppendStatus(".");
  surface.ShowMessageDialog("notice");
  surface.ShowMessage("box");
  surface.Finish();
  EXPECT_EQ(out.str(), "Power Status: 8\nUpdating flash\nUpdating flash.\n");
  EXPECT_EQ(err.str(), "box\n");
  EXPECT_EQ(surface.notices(), std::vector<std::string>{"notice"});
}

TEST(ActionSurfaceTest, ANoteDoesNotTearTheLine) {
  std::ostringstream out, err;
  VirtualClock clock;
  ActionSurface surface(out, err, true, clock);
  surface.SetStatus("Wait WIP become zero");
  surface.Note("ktx740upd: SIGINT received; finishing the flash write first");
  EXPECT_EQ(err.str(), "ktx740upd: SIGINT received; finishing the flash write first\n");
  // Cleared before the note and drawn again after it.
  EXPECT_EQ(out.str(),
            "\r[....................]   0% Wait WIP become zero\x1b[K\r\x1b[K"
            "\r[....................]   0% Wait WIP become zero\x1b[K");
}

// A file's name reaches the status texts and the boxes as it was given: its control
// characters (an escape sequence, a carriage return, a line break) are shown as \xHH
// on a terminal and in a pipe alike, never sent; the line break that ends a text stays.
TEST(ActionSurfaceTest, ControlCharactersOfAFileNameAreShownNotSent) {
  const std::string status =
      "Source file(a\x1b]0;x\x07"
      "b\rc\nd.bin) NOT exist!\n";
  const std::string shown = "Source file(a\\x1b]0;x\\x07b\\x0dc\\x0ad.bin) NOT exist!";
  {
    SCOPED_TRACE("a pipe");
    std::ostringstream out, err;
    ActionSurface surface(out, err, false);
    surface.SetStatus(status);
    surface.ShowMessage("Error! Fail to create/open backup file \x1b[2J!!");
    EXPECT_EQ(out.str(), shown + "\n");
    EXPECT_EQ(err.str(), "Error! Fail to create/open backup file \\x1b[2J!!\n");
  }
  {
    SCOPED_TRACE("a terminal");
    std::ostringstream out, err;
    VirtualClock clock;
    ActionSurface surface(out, err, true, clock);
    surface.SetStatus("x\x1b[2J.bin");
    surface.Finish();
    EXPECT_EQ(Redraws(out.str()),
              std::vector<std::string>{"[....................]   0% x\\x1b[2J.bin"});
  }
}

}  // namespace
}  // namespace ktx::cli
