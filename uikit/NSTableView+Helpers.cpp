#include <QtCore/QItemSelectionModel>
#include <QtCore/QTimer>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <algorithm>
#include <memory>
#include <vector>

#include "platform/ThreadChecks.h"
#include "uikit/NSTableView+Helpers.h"

namespace {
constexpr const char* kClickedRowProperty = "zkClickedRow";
constexpr const char* kClickedRowWatcherName = "zkClickedRowWatcher";

int columnCount(const QAbstractItemView* view) {
  return view->model() ? view->model()->columnCount(view->rootIndex()) : 0;
}

int rowCount(const QAbstractItemView* view) {
  return view->model() ? view->model()->rowCount(view->rootIndex()) : 0;
}

void relayout(QAbstractItemView* view) {
  view->doItemsLayout();
  view->viewport()->update();
}

// Forgets the view's clicked row as soon as its model's rows change: the number names a row of the
// layout the menu was opened on, and after a reload, an insertion, a removal or a move it would name
// another item (a group moved up from its menu would show the group that took its old row).
class ClickedRowWatcher : public QObject {
 public:
  ClickedRowWatcher(QAbstractItemView* view, QAbstractItemModel* model) : QObject(view) {
    setObjectName(QLatin1String(kClickedRowWatcherName));
    const auto forget = [view] { zk_setClickedRow(view, -1); };
    connections_ = {
        connect(model, &QAbstractItemModel::modelAboutToBeReset, this, forget),
        connect(model, &QAbstractItemModel::layoutAboutToBeChanged, this, forget),
        connect(model, &QAbstractItemModel::rowsAboutToBeInserted, this, forget),
        connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, this, forget),
        connect(model, &QAbstractItemModel::rowsAboutToBeMoved, this, forget),
    };
  }
  // Stops listening at once; the object itself goes later, as it may be inside one of its calls.
  void retire() {
    for (const auto& connection : connections_) disconnect(connection);
    setObjectName(QString());
    deleteLater();
  }

 private:
  std::vector<QMetaObject::Connection> connections_;
};
constexpr const char* kFieldEditWatcherName = "zkFieldEditWatcher";
constexpr const char* kTextBeforeEditProperty = "zkTextBeforeEdit";

// Watches a field edited on demand. While the field is read-only, the pointer's events are handed on
// to its row (an ignored event goes on to the parent), so that a click selects the row and a right
// click opens the row's menu, while the tooltip events, which the field takes as usual, still show its
// whole text. While it is edited, Escape cancels the edit, before any window shortcut can take it.
class FieldEditWatcher : public QObject {
 public:
  explicit FieldEditWatcher(QLineEdit* field) : QObject(field), field_(field) {
    setObjectName(QLatin1String(kFieldEditWatcherName));
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != field_) return false;
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove:
      case QEvent::Wheel:
      case QEvent::ContextMenu:
        if (!field_->isReadOnly()) return false;
        event->ignore();
        return true;
      case QEvent::ShortcutOverride:
        if (field_->isReadOnly() || !isEscape(event)) return false;
        // The key comes to the field as a key press instead of triggering a shortcut.
        event->accept();
        return true;
      case QEvent::KeyPress:
        if (field_->isReadOnly() || !isEscape(event)) return false;
        zk_cancelFieldEdit(field_);
        return true;
      default:
        return false;
    }
  }

 private:
  static bool isEscape(QEvent* event) {
    const auto* key = static_cast<QKeyEvent*>(event);
    return key->key() == Qt::Key_Escape && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
  }

  QLineEdit* field_;
};
}  // namespace

int zk_clickedRow(const QAbstractItemView* view) {
  const QVariant value = view->property(kClickedRowProperty);
  return value.isValid() ? value.toInt() : -1;
}

void zk_setClickedRow(QAbstractItemView* view, int row) {
  if (auto* watcher = view->findChild<ClickedRowWatcher*>(QLatin1String(kClickedRowWatcherName),
                                                          Qt::FindDirectChildrenOnly))
    watcher->retire();
  view->setProperty(kClickedRowProperty, row);
  if (row >= 0 && view->model()) new ClickedRowWatcher(view, view->model());
}

void zk_prepareFieldEdit(QLineEdit* field) {
  QV_ASSERT_MAIN_THREAD();
  field->setReadOnly(true);
  field->setFocusPolicy(Qt::NoFocus);
  if (!field->findChild<FieldEditWatcher*>(QLatin1String(kFieldEditWatcherName), Qt::FindDirectChildrenOnly))
    field->installEventFilter(new FieldEditWatcher(field));
}

void zk_beginFieldEdit(QLineEdit* field) {
  QV_ASSERT_MAIN_THREAD();
  zk_prepareFieldEdit(field);
  field->setProperty(kTextBeforeEditProperty, field->text());
  field->setReadOnly(false);
  field->setFocusPolicy(Qt::StrongFocus);
  field->setFocus();
  field->selectAll();
}

void zk_cancelFieldEdit(QLineEdit* field) {
  QV_ASSERT_MAIN_THREAD();
  if (field->isReadOnly()) return;
  const QVariant before = field->property(kTextBeforeEditProperty);
  // Read-only first: the editingFinished that restoring the text or the focus leaving may bring
  // finds no edit running.
  field->setReadOnly(true);
  if (before.isValid()) field->setText(before.toString());
  zk_endFieldEdit(field);
}

void zk_endFieldEdit(QLineEdit* field) {
  QV_ASSERT_MAIN_THREAD();
  field->setReadOnly(true);
  field->setFocusPolicy(Qt::NoFocus);
  field->setProperty(kTextBeforeEditProperty, QVariant());
  // An edit ended from the keyboard hands the keyboard back to the list, whose row shortcuts then work
  // at once; one ended by a click elsewhere leaves the focus where the click put it.
  if (!field->hasFocus()) return;
  for (QWidget* parent = field->parentWidget(); parent; parent = parent->parentWidget()) {
    if (auto* view = qobject_cast<QAbstractItemView*>(parent)) {
      view->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
}

void zk_popUpContextMenu(QAbstractItemView* view, QMenu* menu, const QPoint& globalPosition) {
  // The menu is for the rows as they are now. When they change under it (a reload, an import that
  // replaced the list), it closes before an entry can be chosen: its rows would name other items.
  auto closers = std::make_shared<std::vector<QMetaObject::Connection>>();
  if (auto* model = view->model()) {
    const auto close = [menu] { menu->hide(); };
    *closers = {
        QObject::connect(model, &QAbstractItemModel::modelAboutToBeReset, menu, close),
        QObject::connect(model, &QAbstractItemModel::layoutAboutToBeChanged, menu, close),
        QObject::connect(model, &QAbstractItemModel::rowsAboutToBeInserted, menu, close),
        QObject::connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, menu, close),
        QObject::connect(model, &QAbstractItemModel::rowsAboutToBeMoved, menu, close),
    };
  }
  // An entry chosen is triggered after the menu has hidden: the rows it changes close nothing.
  QObject::connect(
      menu, &QMenu::aboutToHide, view,
      [view, closers] {
        for (const auto& connection : *closers) QObject::disconnect(connection);
        QTimer::singleShot(0, view, [view] { zk_setClickedRow(view, -1); });
      },
      Qt::SingleShotConnection);
  menu->popup(globalPosition);
}

std::vector<int> zk_selectedRows(const QAbstractItemView* view) {
  std::vector<int> rows;
  const auto* selection = view->selectionModel();
  if (!selection) return rows;
  for (const QModelIndex& index : selection->selectedIndexes()) {
    if (index.parent() == view->rootIndex()) rows.push_back(index.row());
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

std::vector<int> zk_selectedOrClickedIndexes(const QAbstractItemView* view) {
  const int clicked = zk_clickedRow(view);
  auto selected = zk_selectedRows(view);
  if (clicked != -1 && !std::binary_search(selected.begin(), selected.end(), clicked)) return {clicked};
  return selected;
}

void zk_reloadCurrentRow(QAbstractItemView* view) {
  auto selected = zk_selectedRows(view);
  if (selected.empty()) return;
  zk_reloadRow(view, selected.front());
}

void zk_reloadRow(QAbstractItemView* view, int row) {
  if (!view->model() || row < 0 || row >= rowCount(view)) return;
  for (int column = 0; column < columnCount(view); ++column) {
    view->update(view->model()->index(row, column, view->rootIndex()));
  }
}

void zk_selectRows(QAbstractItemView* view, const std::vector<int>& rows) {
  auto* selection = view->selectionModel();
  if (!selection || !view->model()) return;
  const int count = rowCount(view);
  const int lastColumn = std::max(0, columnCount(view) - 1);
  QItemSelection wanted;
  QModelIndex first;
  for (int row : rows) {
    if (row < 0 || row >= count) continue;
    auto left = view->model()->index(row, 0, view->rootIndex());
    if (!first.isValid()) first = left;
    wanted.select(left, view->model()->index(row, lastColumn, view->rootIndex()));
  }
  selection->select(wanted, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  if (first.isValid()) selection->setCurrentIndex(first, QItemSelectionModel::NoUpdate);
}

void zk_selectFirstRow(QAbstractItemView* view) { zk_selectRows(view, {0}); }

void zk_reloadDataMaintainingSelection(QAbstractItemView* view) {
  const auto selected = zk_selectedRows(view);
  relayout(view);
  zk_selectRows(view, selected);
}

void zk_reloadDataSelectingRow(QAbstractItemView* view, int row) {
  relayout(view);
  zk_selectRows(view, {row});
}

void zk_reloadDataAndSelectFirstRow(QAbstractItemView* view) { zk_reloadDataSelectingRow(view, 0); }
