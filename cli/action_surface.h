// Surfaces of the flash commands: one that keeps what it is told and shows nothing,
// and the progress display of the actions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "flash/surface.h"
#include "hw/clock.h"
#include "session/quiet_surface.h"

namespace ktx::cli {

using session::QuietSurface;

// One line of a terminal redrawn in place: "[#######.............]  35% text".
class ProgressLine {
 public:
  explicit ProgressLine(std::ostream& out) : out_(out) {}
  // Redraws only when the percentage or the text differs from what is shown;
  // a percentage below 0 draws the text alone.
  void Show(int percent, const std::string& text);
  // Leaves what is shown and moves to the next line.
  void End();
  // Erases the line.
  void Clear();

 private:
  std::ostream& out_;
  bool drawn_ = false;
  int percent_ = -2;
  std::string text_;
};

// The flash actions' display. On a terminal one progress line follows the gauge
// and the current status text, drawn (and its text put together) only when the
// percentage or the text changes, a change of percentage alone at most once per
// kRedrawIntervalUs (or when it reaches 100); otherwise every status text is a line of
// its own.
// The action runner's notices (the message box after an update or erase) are kept
// for the command to print once the action is over.
class ActionSurface : public QuietSurface {
 public:
  // `clock` paces the redraws: the system's own, or a virtual one in tests.
  ActionSurface(std::ostream& out, std::ostream& err, bool terminal, Clock& clock = RealClock());

  // More often is more than anyone reads; an emulated update would otherwise redraw
  // its line a few hundred times in a fraction of a second.
  static constexpr uint64_t kRedrawIntervalUs = 40000;

  void SetStatus(const std::string& text) override;
  void SetGauge(int position) override;
  void ShowMessage(const std::string& text) override;
  void ShowMessageDialog(const std::string& text) override { notices_.push_back(text); }
  void ProcessMessages() override {
    if (on_pump) on_pump();
  }

  // Flash bytes read so far of `total`, shown beside the status text on a terminal.
  void ShowRead(uint64_t bytes, uint64_t total);
  // A line on the error stream that does not tear the progress line apart.
  void Note(const std::string& line);
  // Ends the progress line, drawn as it stands now; later output starts on a fresh
  // line.
  void Finish();

  const std::vector<std::string>& notices() const { return notices_; }
  bool terminal() const { return terminal_; }

  // Called where the window would handle its pending messages.
  std::function<void()> on_pump;

 private:
  void Draw();
  // A new percentage with the same text: drawn now when `at_end` or once the interval
  // since the last draw has passed, else at the next draw.
  void DrawPercentage(bool at_end);

  std::ostream& out_;
  std::ostream& err_;
  bool terminal_;
  Clock& clock_;
  ProgressLine line_;
  std::string reading_;  // "reading 50% of 1024 KiB" while a long read runs
  uint64_t reading_percent_ = 0, reading_total_ = 0;  // what reading_ says
  int seen_percent_ = -1;  // the gauge's percentage when it last changed or was drawn
  bool drawn_ = false;     // drawn at drawn_us_
  bool pending_ = false;   // a percentage not drawn yet
  uint64_t drawn_us_ = 0;
  std::vector<std::string> notices_;
};

}  // namespace ktx::cli
