#include "ui/qt/gauge_widget.h"

#include <QPaintEvent>
#include <QPainter>

namespace ktx::qt {

GaugeWidget::GaugeWidget(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void GaugeWidget::SetRange(int minimum, int maximum) {
  if (model_.SetRange(minimum, maximum)) repaint();
  update();
}

void GaugeWidget::SetPosition(int position) {
  // Painted at once: during a flash action the window paints only when the action
  // lets it handle its events.
  if (model_.SetPosition(position)) repaint();
}

void GaugeWidget::paintEvent(QPaintEvent*) {
  // The desktop's colours: the form's white and dark blue would be a white bar in a
  // dark theme. The bar is the selection colour, the rest the colour of a text box.
  const QPalette& colours = palette();
  const QColor background = colours.color(QPalette::Base);
  const QColor bar = colours.color(QPalette::Highlight);
  QPainter painter(this);
  const QRect frame = rect();
  painter.setPen(colours.color(QPalette::Text));
  painter.drawRect(frame.adjusted(0, 0, -1, -1));
  const QRect inner = frame.adjusted(1, 1, -1, -1);
  const QRect filled(inner.left(), inner.top(), model_.FilledWidth(inner.width()), inner.height());
  const QRect empty(filled.right() + 1, inner.top(), inner.right() - filled.right(),
                    inner.height());
  painter.fillRect(filled, bar);
  painter.fillRect(empty, background);

  // The percentage in the text colour over the background, and in the selected text's
  // colour over the bar.
  const QString text = QString::number(model_.Percent()) + QLatin1Char('%');
  const struct {
    QRect clip;
    QColor colour;
  } parts[] = {{empty, colours.color(QPalette::Text)},
               {filled, colours.color(QPalette::HighlightedText)}};
  for (const auto& part : parts) {
    if (part.clip.isEmpty()) continue;
    painter.setClipRect(part.clip);
    painter.setPen(part.colour);
    painter.drawText(inner, Qt::AlignCenter, text);
  }
}

}  // namespace ktx::qt
