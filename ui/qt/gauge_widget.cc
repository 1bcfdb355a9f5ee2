#include "ui/qt/gauge_widget.h"

#include <QPaintEvent>
#include <QPainter>

namespace ktx::qt {
namespace {

QColor FromBgr(uint32_t colour) {
  return QColor(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
}

}  // namespace

GaugeWidget::GaugeWidget(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void GaugeWidget::SetColours(uint32_t background, uint32_t bar) {
  background_ = background;
  bar_ = bar;
  update();
}

void GaugeWidget::SetRange(int minimum, int maximum) {
  minimum_ = minimum;
  maximum_ = maximum < minimum ? minimum : maximum;
  SetPosition(position_);
  update();
}

void GaugeWidget::SetPosition(int position) {
  if (position < minimum_) position = minimum_;
  if (position > maximum_) position = maximum_;
  if (position == position_) return;
  position_ = position;
  // Painted at once: during a flash action the window paints only when the action
  // lets it handle its events.
  repaint();
}

int GaugeWidget::Percent() const {
  const long long span = static_cast<long long>(maximum_) - minimum_;
  if (span <= 0) return 0;
  return static_cast<int>((static_cast<long long>(position_) - minimum_) * 100 / span);
}

void GaugeWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect frame = rect();
  painter.setPen(Qt::black);
  painter.drawRect(frame.adjusted(0, 0, -1, -1));
  const QRect inner = frame.adjusted(1, 1, -1, -1);
  const QRect filled(inner.left(), inner.top(), inner.width() * Percent() / 100, inner.height());
  const QRect empty(filled.right() + 1, inner.top(), inner.right() - filled.right(),
                    inner.height());
  painter.fillRect(filled, FromBgr(bar_));
  painter.fillRect(empty, FromBgr(background_));

  // The percentage in the text colour over the background, and in the background
  // colour over the bar.
  const QString text = QString::number(Percent()) + QLatin1Char('%');
  const struct {
    QRect clip;
    QColor colour;
  } parts[] = {{empty, palette().color(QPalette::WindowText)}, {filled, FromBgr(background_)}};
  for (const auto& part : parts) {
    if (part.clip.isEmpty()) continue;
    painter.setClipRect(part.clip);
    painter.setPen(part.colour);
    painter.drawText(inner, Qt::AlignCenter, text);
  }
}

}  // namespace ktx::qt
