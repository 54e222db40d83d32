/*
 * The table's handlers cooperate through two fields and an order of calls. mousePressEvent clears
 * delegateTookPress_ before the base press handler runs, the edit override sets it during that
 * handler, and mousePressEvent reads it afterwards to decide on a one-click edit. pressedAt_,
 * recorded on each left press, later becomes the drag image's hot spot in startDrag. On drag and
 * drop, dropPoint may move the event's point onto a row's edge, and dragMoveEvent and dropEvent
 * then hand the base view an event rebuilt at that point.
 */
#include "uikit/ZKDeleteTableView.h"

#include <QtGui/QContextMenuEvent>
#include <QtGui/QDrag>
#include <QtGui/QDragMoveEvent>
#include <QtGui/QDropEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>
#include <algorithm>

#include "uikit/NSTableView+Helpers.h"
#include "uikit/SBDraggingTableView.h"

ZKDeleteTableView::ZKDeleteTableView(QWidget* parent) : QTableView(parent) {
  zk_setUpKitItemView(this);
  // Only the edit key and a double click start an edit through the base view; the single-click
  // edit is started by mousePressEvent.
  setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::DoubleClicked);
}

QRect ZKDeleteTableView::rowRectForIndex(const QModelIndex& index) const {
  // The row's band across the whole viewport width in viewport coordinates, whatever the column;
  // for a row scrolled out of view the band lies outside the viewport, which dragImage clips away.
  return QRect(0, rowViewportPosition(index.row()), viewport()->width(), rowHeight(index.row()));
}

void ZKDeleteTableView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete) {
    // The key is consumed even with no delegate set, so the base view's own handling of these keys
    // never runs.
    if (deleteDelegate_) deleteDelegate_->tableViewDeleteFromKeyboard(this);
    event->accept();
    return;
  }
  QTableView::keyPressEvent(event);
}

void ZKDeleteTableView::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::RightButton) {
    // The base press handler is skipped, so it never changes the selection; rightMouseDown decides
    // it instead.
    rightMouseDown(event->position().toPoint());
    event->accept();
    return;
  }
  // The base handler offers the press to the cell's delegate through edit(index, NoEditTriggers,
  // event), and the edit override below sets this flag when the delegate takes it.
  delegateTookPress_ = false;
  // Only left presses move it, so a middle or other press leaves the drag hot spot where it was.
  if (event->button() == Qt::LeftButton) pressedAt_ = event->position().toPoint();
  QTableView::mousePressEvent(event);
  // A text cell edits with one click, unless the press was for a control drawn in the cell.
  const QModelIndex index = indexAt(event->position().toPoint());
  // A press with Shift or Ctrl only changes the selection, and a press while an editor is already
  // open, or one taken by a control in the cell, opens no editor.
  if (event->button() == Qt::LeftButton && index.isValid() && (index.flags() & Qt::ItemIsEditable) &&
      event->modifiers() == Qt::NoModifier && state() != EditingState && !delegateTookPress_)
    QTableView::edit(index);
}

bool ZKDeleteTableView::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
  const bool handled = QTableView::edit(index, trigger, event);
  // This combination is the base press handler's offer to the delegate; a true result means the
  // delegate used the press for itself.
  if (handled && trigger == NoEditTriggers && event && event->type() == QEvent::MouseButtonPress)
    delegateTookPress_ = true;
  return handled;
}

void ZKDeleteTableView::rightMouseDown(const QPoint& viewportPoint) {
  const int row = rowAt(viewportPoint.y());
  if (row != -1 && !selectionModel()->isRowSelected(row, rootIndex())) {
    const QModelIndex index = model()->index(row, 0, rootIndex());
    // The Rows flag selects every column of the row and makes its first cell current.
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  setFocus(Qt::MouseFocusReason);
}

void ZKDeleteTableView::contextMenuEvent(QContextMenuEvent* event) {
  event->accept();
  // Any reason other than a mouse click, such as the keyboard, shows the menu without recording a
  // clicked row.
  if (event->reason() != QContextMenuEvent::Mouse) {
    // The keyboard's menu key: the menu of the selection.
    if (menu_) zk_popUpContextMenu(this, menu_, event->globalPos());
    return;
  }
  const int row = rowAt(event->pos().y());
  if (!menu_) return;
  // The row is -1 when the click lands below the last row, and is passed on as it is.
  zk_setClickedRow(this, row);
  zk_popUpContextMenu(this, menu_, event->globalPos());
}

void ZKDeleteTableView::mouseMoveEvent(QMouseEvent* event) {
  QTableView::mouseMoveEvent(event);
  updateRowCursor(indexAt(event->position().toPoint()));
}

QPoint ZKDeleteTableView::dropPoint(const QDropEvent* event) const {
  const QPoint point = event->position().toPoint();
  const QModelIndex index = indexAt(point);
  // The point stays as it is when there is no row under it, no model, or the model accepts the
  // data dropped onto that row itself (row and column -1 with the row's index as parent).
  if (!index.isValid() || !model() ||
      model()->canDropMimeData(event->mimeData(), event->dropAction(), -1, -1, index))
    return point;
  // The row's top or bottom line, which the view takes as a drop above or below the row.
  const QRect rect = visualRect(index);
  // A row at top 40 with height 20 has bottom 59 and centre y 49; a point at y 45 becomes y 40 (a
  // drop above the row), and one at y 52 becomes y 59 (a drop below it).
  return QPoint(point.x(), point.y() < rect.center().y() ? rect.top() : rect.bottom());
}

void ZKDeleteTableView::dragMoveEvent(QDragMoveEvent* event) {
  const QPoint point = dropPoint(event);
  if (point == event->position().toPoint()) return QTableView::dragMoveEvent(event);
  // The base handler works on a new event at the edge point; its chosen action and acceptance are
  // copied back to the real event, which is the one the drag reads.
  QDragMoveEvent moved(point, event->possibleActions(), event->mimeData(), event->buttons(),
                       event->modifiers());
  moved.setDropAction(event->dropAction());
  QTableView::dragMoveEvent(&moved);
  event->setDropAction(moved.dropAction());
  event->setAccepted(moved.isAccepted());
}

void ZKDeleteTableView::dropEvent(QDropEvent* event) {
  const QPoint point = dropPoint(event);
  if (point == event->position().toPoint()) return QTableView::dropEvent(event);
  QDropEvent moved(QPointF(point), event->possibleActions(), event->mimeData(), event->buttons(),
                   event->modifiers());
  moved.setDropAction(event->dropAction());
  QTableView::dropEvent(&moved);
  event->setDropAction(moved.dropAction());
  event->setAccepted(moved.isAccepted());
}

QPixmap ZKDeleteTableView::dragImage(const QList<int>& rows, QRect* box) const {
  QList<QRect> shown;
  QRect all;
  for (const int row : rows) {
    // Clipping to the viewport leaves scrolled-away rows empty, and they are skipped, so the image
    // and its box hold only the visible rows.
    const QRect rect = rowRectForIndex(model()->index(row, 0, rootIndex())).intersected(viewport()->rect());
    if (rect.isEmpty()) continue;
    shown << rect;
    all |= rect;
  }
  *box = all;
  // The box is written even when empty, and the caller tells that case by the null pixmap.
  if (all.isEmpty()) return {};
  const qreal ratio = devicePixelRatioF();
  // The pixmap is sized in device pixels: a 300×40 box at ratio 2 gives 600×80 pixels, drawn back
  // at 300×40.
  QPixmap image(all.size() * ratio);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  // Rendered afresh, with the row's cell widgets on it: the item delegate alone draws only the rows'
  // background under them.
  for (const QRect& rect : shown) painter.drawPixmap(rect.topLeft() - all.topLeft(), viewport()->grab(rect));
  return image;
}

void ZKDeleteTableView::startDrag(Qt::DropActions supportedActions) {
  // As QAbstractItemView's own drag, with an image of the rows as they are shown.
  QModelIndexList indexes;
  QList<int> rows;
  // selectedIndexes returns each selected cell, so a row is listed once however many of its cells
  // are selected; cells the model does not let drag are left out.
  for (const QModelIndex& index : selectedIndexes()) {
    if (!(model()->flags(index) & Qt::ItemIsDragEnabled)) continue;
    indexes << index;
    if (!rows.contains(index.row())) rows << index.row();
  }
  if (indexes.isEmpty()) return;
  QMimeData* data = model()->mimeData(indexes);
  // Without mime data from the model there is no drag.
  if (!data) return;
  std::sort(rows.begin(), rows.end());
  QRect box;
  const QPixmap image = dragImage(rows, &box);
  auto* drag = new QDrag(this);
  drag->setMimeData(data);
  if (!image.isNull()) {
    drag->setPixmap(image);
    // A press at (30, 55) in a box whose corner is (0, 40) gives a hot spot of (30, 15), so the
    // image stays under the cursor where the row was grabbed.
    drag->setHotSpot(box.contains(pressedAt_) ? pressedAt_ - box.topLeft() : QPoint(0, 0));
  }
  // An internal move never offers a copy.
  if (dragDropMode() == InternalMove) supportedActions &= ~Qt::CopyAction;
  Qt::DropAction defaultAction = Qt::IgnoreAction;
  // The view's default drop action is used when it is supported; otherwise a copy when it is
  // allowed outside internal moves; otherwise no default at all.
  if (defaultDropAction() != Qt::IgnoreAction && (supportedActions & defaultDropAction()))
    defaultAction = defaultDropAction();
  else if ((supportedActions & Qt::CopyAction) && dragDropMode() != InternalMove)
    defaultAction = Qt::CopyAction;
  // For an internal move, rows are removed only when the drop landed on this view's own viewport.
  if (drag->exec(supportedActions, defaultAction) == Qt::MoveAction &&
      (dragDropMode() != InternalMove || drag->target() == viewport())) {
    // A move takes the rows away here, where the model lets them go (the editors' models move rows
    // themselves when they take the drop, and remove none here).
    for (const QItemSelectionRange& range : selectionModel()->selection()) {
      // Only ranges that span every column, and so whole rows, are removed; a range of some cells
      // is left in place.
      if (range.left() != 0 || range.right() != model()->columnCount(range.parent()) - 1) continue;
      model()->removeRows(range.top(), range.height(), range.parent());
    }
  }
  // The viewport is repainted once the drag ends, whatever its outcome.
  viewport()->update();
}
