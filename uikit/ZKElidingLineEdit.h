#pragma once

#include <QtWidgets/QLineEdit>

// A text field for a name shown in a row and edited in place (a group's or a module's name): while it
// is read-only and has no keyboard focus, a text wider than the field shows its beginning, cut at the
// end with "…" (a plain line edit would show the end, where its cursor is), and the whole text is the
// field's tooltip; while it is edited it is an ordinary line edit. Main thread only.
class ZKElidingLineEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit ZKElidingLineEdit(const QString& text = {}, QWidget* parent = nullptr);

  // Whether the field shows less than its whole text now.
  bool isElided() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Where the text is drawn: the line edit's own text area.
  QRect textArea() const;
  // Whether the whole text is wider than the text area.
  bool doesNotFit() const;
  void updateToolTip();
};
