// CGauge1: a horizontal bar with a single frame, its percentage written across it, in
// the colours of the widget's palette.
#pragma once

#include <QWidget>
#include <cstdint>

#include "ui/Main/gauge_model.h"

namespace ktx::qt {

class GaugeWidget : public QWidget {
 public:
  explicit GaugeWidget(QWidget* parent);

  // The model's rules (GaugeModel); a change is painted at once.
  void SetRange(int minimum, int maximum);
  void SetPosition(int position);

  const GaugeModel& model() const { return model_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  GaugeModel model_;
};

}  // namespace ktx::qt
