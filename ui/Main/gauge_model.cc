/*
 * Keeps a position clamped inside a range and reports whether a call moved it. Percent uses 64-bit
 * arithmetic, so the full int range works.
 */
#include "ui/Main/gauge_model.h"

namespace ktx {

bool GaugeModel::SetRange(int minimum, int maximum) {
  minimum_ = minimum;
  // Clamping the position again after the bounds change keeps it inside the new range.
  maximum_ = maximum < minimum ? minimum : maximum;
  return SetPosition(position_);
}

bool GaugeModel::SetPosition(int position) {
  if (position < minimum_) position = minimum_;
  if (position > maximum_) position = maximum_;
  const bool changed = position != position_;
  position_ = position;
  return changed;
}

int GaugeModel::Percent() const {
  // The span is computed in long long: INT_MIN to INT_MAX gives 4294967295, and position 0 gives
  // 2147483648 * 100 / 4294967295 = 50.
  const long long span = static_cast<long long>(maximum_) - minimum_;
  if (span <= 0) return 0;
  return static_cast<int>((static_cast<long long>(position_) - minimum_) * 100 / span);
}

}  // namespace ktx
