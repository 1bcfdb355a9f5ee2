// CGauge1: a horizontal bar with a single frame, its percentage written across it, in
// the colours of the widget's palette.
#pragma once

#include <QWidget>
#include <cstdint>

namespace ktx::qt {

class GaugeWidget : public QWidget {
 public:
  explicit GaugeWidget(QWidget* parent);

  // A maximum below the minimum is taken as the minimum; the position is kept inside
  // the range.
  void SetRange(int minimum, int maximum);
  void SetPosition(int position);

  int minimum() const { return minimum_; }
  int maximum() const { return maximum_; }
  int position() const { return position_; }
  // How far the bar is filled, 0 to 100; 0 for an empty range.
  int Percent() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int minimum_ = 0;
  int maximum_ = 100;
  int position_ = 0;
};

}  // namespace ktx::qt
