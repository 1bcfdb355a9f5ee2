/*
 * Keeps what a surface would display so its owner can read it back, and turns the gauge position
 * into a percentage.
 */
#include "session/quiet_surface.h"

#include <algorithm>

namespace ktx::session {

std::string WithoutLineBreak(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void QuietSurface::Print(const std::string& text) {
  if (printed != nullptr) {
    *printed << text << std::flush;
  } else {
    printed_text_ += text;
  }
}

std::string QuietSurface::field(Field field) const {
  auto it = fields_.find(field);
  // A field never set reads as empty, and find leaves the map unchanged.
  return it == fields_.end() ? std::string() : it->second;
}

std::string QuietSurface::StatusLine() const { return WithoutLineBreak(status_); }

int QuietSurface::Percent() const {
  if (gauge_max_ <= gauge_min_) return 0;
  // For example, 0..200 at 50 gives 25; a position outside the range clamps to 0 or 100.
  const int percent = (gauge_ - gauge_min_) * 100 / (gauge_max_ - gauge_min_);
  return std::clamp(percent, 0, 100);
}

}  // namespace ktx::session
