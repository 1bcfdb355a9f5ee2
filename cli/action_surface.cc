#include "cli/action_surface.h"

#include <algorithm>

#include "session/printable_text.h"

namespace ktx::cli {
namespace {

constexpr int kBarWidth = 20;
constexpr size_t kTextWidth = 52;  // the line stays within 80 columns
constexpr uint64_t kKiB = 1024;

}  // namespace

void ProgressLine::Show(int percent, const std::string& text) {
  if (drawn_ && percent == percent_ && text == text_) return;
  percent_ = percent;
  text_ = text;
  std::string line = "\r";
  if (percent >= 0) {
    const int filled = percent * kBarWidth / 100;
    line += "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] ";
    const std::string number = std::to_string(percent);
    line += std::string(3 - std::min<size_t>(3, number.size()), ' ') + number + "% ";
  }
  const std::string shown = Printable(text);  // a file's name may be in it
  line += shown.size() > kTextWidth ? shown.substr(0, kTextWidth - 3) + "..." : shown;
  out_ << line << "\x1b[K" << std::flush;  // erase what a longer line left behind
  drawn_ = true;
}

void ProgressLine::End() {
  if (drawn_) out_ << '\n' << std::flush;
  drawn_ = false;
}

void ProgressLine::Clear() {
  if (drawn_) out_ << "\r\x1b[K" << std::flush;
  drawn_ = false;
}

ActionSurface::ActionSurface(std::ostream& out, std::ostream& err, bool terminal, Clock& clock)
    : out_(out), err_(err), terminal_(terminal), clock_(clock), line_(out) {}

void ActionSurface::SetStatus(const std::string& text) {
  QuietSurface::SetStatus(text);
  reading_.clear();
  if (terminal_) {
    Draw();
  } else if (!StatusLine().empty()) {
    out_ << Printable(StatusLine()) << '\n' << std::flush;
  }
}

void ActionSurface::SetGauge(int position) {
  QuietSurface::SetGauge(position);
  // The program loop moves the gauge at every word: only a new percentage is drawn.
  if (terminal_ && Percent() != seen_percent_) {
    seen_percent_ = Percent();
    DrawPercentage(seen_percent_ == 100);
  }
}

void ActionSurface::ShowMessage(const std::string& text) {
  QuietSurface::ShowMessage(text);
  Note(text);
}

void ActionSurface::ShowRead(uint64_t bytes, uint64_t total) {
  if (!terminal_ || total == 0) return;
  // Redrawn once per percent read; the words in between cost a division.
  const uint64_t percent = std::min<uint64_t>(bytes, total) * 100 / total;
  if (!reading_.empty() && percent == reading_percent_ && total == reading_total_) return;
  // A read that begins, or of another total, is new text; a new percentage of the same
  // read is paced like the gauge's.
  const bool new_text = reading_.empty() || total != reading_total_;
  reading_percent_ = percent;
  reading_total_ = total;
  reading_ = "reading " + std::to_string(percent) + "% of " +
             std::to_string((total + kKiB - 1) / kKiB) + " KiB";
  if (new_text) {
    Draw();
  } else {
    DrawPercentage(percent == 100);
  }
}

void ActionSurface::Note(const std::string& line) {
  line_.Clear();
  const std::string shown = PrintableLine(line);
  err_ << shown;
  if (shown.empty() || shown.back() != '\n') err_ << '\n';
  err_ << std::flush;
  if (terminal_) Draw();
}

void ActionSurface::Finish() {
  if (pending_) Draw();
  line_.End();
}

void ActionSurface::DrawPercentage(bool at_end) {
  if (at_end || !drawn_ || clock_.NowUs() - drawn_us_ >= kRedrawIntervalUs) {
    Draw();
  } else {
    pending_ = true;
  }
}

void ActionSurface::Draw() {
  seen_percent_ = Percent();
  drawn_ = true;
  pending_ = false;
  drawn_us_ = clock_.NowUs();
  const std::string status = StatusLine();
  if (reading_.empty()) {
    line_.Show(Percent(), status);
  } else {
    line_.Show(Percent(), status.empty() ? reading_ : status + " (" + reading_ + ")");
  }
}

}  // namespace ktx::cli
