#include "uikit/ZKElidingLineEdit.h"

#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionFrame>

namespace {
// The room a line edit leaves between its text area and the text (QLineEdit's own margins).
constexpr int kHorizontalMargin = 2;
constexpr int kVerticalMargin = 1;
}  // namespace

ZKElidingLineEdit::ZKElidingLineEdit(const QString& text, QWidget* parent) : QLineEdit(text, parent) {
  connect(this, &QLineEdit::textChanged, this, &ZKElidingLineEdit::updateToolTip);
}

QRect ZKElidingLineEdit::textArea() const {
  QStyleOptionFrame option;
  initStyleOption(&option);
  QRect area = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
  area = area.marginsRemoved(textMargins());
  return area.adjusted(kHorizontalMargin, kVerticalMargin, -kHorizontalMargin, -kVerticalMargin);
}

bool ZKElidingLineEdit::doesNotFit() const {
  // The text's exact advance, as the eliding measures it: a rounded one would let a text a fraction
  // of a pixel too wide pass as whole, or cut one that fits.
  return QFontMetricsF(font()).horizontalAdvance(text()) > textArea().width();
}

bool ZKElidingLineEdit::isElided() const { return isReadOnly() && !hasFocus() && doesNotFit(); }

void ZKElidingLineEdit::paintEvent(QPaintEvent* event) {
  if (!isElided()) {
    QLineEdit::paintEvent(event);
    return;
  }
  // The field has no frame of its own in a row; what a line edit draws under its text (a background
  // from its style sheet) is drawn as usual, with the text left out.
  QStyleOptionFrame option;
  initStyleOption(&option);
  QPainter painter(this);
  style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
  const QRect area = textArea();
  painter.setFont(font());
  painter.setPen(palette().color(QPalette::Active, QPalette::Text));
  const Qt::Alignment vertical = alignment() & Qt::AlignVertical_Mask;
  painter.drawText(area, Qt::AlignLeft | (vertical ? vertical : Qt::AlignVCenter),
                   fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
}

void ZKElidingLineEdit::resizeEvent(QResizeEvent* event) {
  QLineEdit::resizeEvent(event);
  updateToolTip();
}

void ZKElidingLineEdit::updateToolTip() { setToolTip(doesNotFit() ? text() : QString()); }
