#include "cli/action_surface.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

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
  ActionSurface surface(out, err, true);
  surface.SetGaugeRange(0, 100);
  surface.SetGauge(0);
  surface.SetStatus("Updating flash");
  surface.SetGauge(0);  // same percentage, same text: nothing drawn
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
  ActionSurface surface(out, err, true);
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
  ActionSurface surface(out, err, true);
  surface.SetStatus("Wait WIP become zero");
  surface.Note("ktx740upd: SIGINT received; finishing the flash write first");
  EXPECT_EQ(err.str(), "ktx740upd: SIGINT received; finishing the flash write first\n");
  // Cleared before the note and drawn again after it.
  EXPECT_EQ(out.str(),
            "\r[....................]   0% Wait WIP become zero\x1b[K\r\x1b[K"
            "\r[....................]   0% Wait WIP become zero\x1b[K");
}

}  // namespace
}  // namespace ktx::cli
