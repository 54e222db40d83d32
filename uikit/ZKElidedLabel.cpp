#include "uikit/ZKElidedLabel.h"

#include <QtCore/QEvent>
#include <QtGui/QFontMetrics>
#include <QtGui/QFontMetricsF>
#include <algorithm>
#include <cmath>

#include "platform/ThreadChecks.h"

ZKElidedLabel::ZKElidedLabel(const QString& text, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setFullText(text);
}

void ZKElidedLabel::setFullText(const QString& text) {
  QV_ASSERT_MAIN_THREAD();
  fullText_ = text;
  elide();
  updateGeometry();
}

namespace {

// The whole pixels a text needs: its advance rounded up, never down, so that a label given exactly
// this width holds the text whole (the eliding compares the text's exact advance with the width).
int widthFor(const QFont& font, const QString& text) {
  return static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(text)));
}

}  // namespace

QSize ZKElidedLabel::sizeHint() const {
  const QMargins margins = contentsMargins();
  return QSize(widthFor(font(), fullText_) + 2 * margin() + margins.left() + margins.right(),
               QLabel::sizeHint().height());
}

QSize ZKElidedLabel::minimumSizeHint() const {
  const QMargins margins = contentsMargins();
  return QSize(widthFor(font(), QStringLiteral("…")) + 2 * margin() + margins.left() + margins.right(),
               QLabel::minimumSizeHint().height());
}

void ZKElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  elide();
}

void ZKElidedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    elide();
    updateGeometry();
  }
}

void ZKElidedLabel::showEvent(QShowEvent* event) {
  QLabel::showEvent(event);
  elide();
}

void ZKElidedLabel::elide() {
  QV_ASSERT_MAIN_THREAD();
  // Before it is shown the label has no width of its own yet: it holds the whole text until then.
  const int width = std::max(0, contentsRect().width() - 2 * margin());
  // Cut only a text that does not fit: one as wide as the label, to a fraction of a pixel, is whole.
  const bool fits = !isVisible() || QFontMetricsF(font()).horizontalAdvance(fullText_) <= width;
  const QString shown = fits ? fullText_ : QFontMetrics(font()).elidedText(fullText_, Qt::ElideRight, width);
  // The shown text never changes the label's size hints, so setting it asks for no new layout.
  if (shown != text()) QLabel::setText(shown);
  setToolTip(shown == fullText_ ? QString() : fullText_);
}
