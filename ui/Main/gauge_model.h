// The progress gauge's numbers, drawn by each window's own gauge: a range, a position
// kept inside it, and how far the bar is filled.
#pragma once

namespace ktx {

class GaugeModel {
 public:
  // A maximum below the minimum is taken as the minimum; the position is moved into
  // the range. True when that moved the position.
  bool SetRange(int minimum, int maximum);
  // Clamped to the range; true when the position changed.
  bool SetPosition(int position);

  int minimum() const { return minimum_; }
  int maximum() const { return maximum_; }
  int position() const { return position_; }
  // Whole percent of the range that the position has reached, 0 to 100; 0 for an
  // empty range.
  int Percent() const;
  // The filled part of a bar `width` pixels wide.
  int FilledWidth(int width) const { return width * Percent() / 100; }

 private:
  int minimum_ = 0;
  int maximum_ = 100;
  int position_ = 0;
};

}  // namespace ktx
