#include <gtest/gtest.h>

#include <QtCore/QAbstractTableModel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QTableView>
#include <functional>
#include <set>

#include "platform/desktop/testing/GuiTest.h"
#include "uikit/NSTableView+Helpers.h"

namespace {

// A table whose cells count how often the view asks for them, row by row.
class CountingModel : public QAbstractTableModel {
 public:
  int rows = 8;
  mutable std::map<int, int> asked;

  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : rows; }
  int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 3; }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role == Qt::DisplayRole) {
      ++asked[index.row()];
      return QStringLiteral("%1:%2").arg(index.row()).arg(index.column());
    }
    return {};
  }
  void setRows(int count) {
    beginResetModel();
    rows = count;
    endResetModel();
  }
  // The row changes a list makes, each as its model tells them.
  void insertLast() {
    beginInsertRows({}, rows, rows);
    ++rows;
    endInsertRows();
  }
  void removeLast() {
    beginRemoveRows({}, rows - 1, rows - 1);
    --rows;
    endRemoveRows();
  }
  void moveFirstToEnd() {
    beginMoveRows({}, 0, 0, {}, rows);
    endMoveRows();
  }
  void relayout() {
    Q_EMIT layoutAboutToBeChanged();
    Q_EMIT layoutChanged();
  }
};

class TableHelpersTest : public qvtesting::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    view.setModel(&model);
    view.setSelectionBehavior(QAbstractItemView::SelectRows);
    view.setSelectionMode(QAbstractItemView::ExtendedSelection);
    view.resize(400, 400);
    view.show();
    ASSERT_TRUE(runUntil([&] { return !model.asked.empty(); }));
  }
  std::vector<int> selected() { return zk_selectedRows(&view); }
  // Each way the model tells that its rows changed.
  struct Change {
    const char* name;
    std::function<void()> make;
  };
  std::vector<Change> rowChanges() {
    return {{"reload", [&] { model.setRows(model.rows); }},
            {"insertion", [&] { model.insertLast(); }},
            {"removal", [&] { model.removeLast(); }},
            {"move", [&] { model.moveFirstToEnd(); }},
            {"new layout", [&] { model.relayout(); }}};
  }

  CountingModel model;
  QTableView view;
};

struct ClickCase {
  const char* name;
  std::vector<int> selection;
  int clicked;
  std::vector<int> expected;
};

TEST_F(TableHelpersTest, ActionsApplyToTheClickedRowOutsideTheSelectionElseToTheSelection) {
  const ClickCase cases[] = {
      {"click inside the selection", {1, 2}, 2, {1, 2}},
      {"click outside the selection", {1, 2}, 5, {5}},
      {"no click", {1, 2}, -1, {1, 2}},
      {"click with nothing selected", {}, 3, {3}},
      {"nothing at all", {}, -1, {}},
  };
  for (const auto& c : cases) {
    zk_selectRows(&view, c.selection);
    zk_setClickedRow(&view, c.clicked);
    EXPECT_EQ(zk_selectedOrClickedIndexes(&view), c.expected) << c.name;
  }
  EXPECT_EQ(zk_clickedRow(&view), -1);
  QTableView fresh;
  EXPECT_EQ(zk_clickedRow(&fresh), -1);
}

// A menu's action that changes the rows and then selects one (a row moved up, say) acts on the
// selection from there on: the clicked row would now name another item.
TEST_F(TableHelpersTest, TheClickedRowIsForgottenWhenTheRowsChange) {
  for (const auto& change : rowChanges()) {
    zk_selectRows(&view, {1});
    zk_setClickedRow(&view, 3);
    ASSERT_EQ(zk_selectedOrClickedIndexes(&view), std::vector<int>{3}) << change.name;
    change.make();
    EXPECT_EQ(zk_clickedRow(&view), -1) << change.name;
    zk_selectRows(&view, {2});
    EXPECT_EQ(zk_selectedOrClickedIndexes(&view), std::vector<int>{2}) << change.name;
  }
  // A row clicked again is kept until the rows change once more; a cell's new value changes no row.
  zk_setClickedRow(&view, 4);
  Q_EMIT model.dataChanged(model.index(4, 0), model.index(4, 2));
  EXPECT_EQ(zk_clickedRow(&view), 4);
  model.insertLast();
  EXPECT_EQ(zk_clickedRow(&view), -1);
  model.setRows(8);
}

// A context menu is for the rows it was opened on: when they change under it (an import that replaced
// the list, a reload) it closes before an entry can be chosen. A cell's new value keeps it open, and
// once it has closed the rows' changes no longer reach it.
TEST_F(TableHelpersTest, AContextMenuClosesWhenTheRowsChangeUnderIt) {
  QMenu menu;
  menu.addAction(QStringLiteral("Delete"));
  const QPoint at = view.viewport()->mapToGlobal(view.visualRect(model.index(3, 0)).center());
  for (const auto& change : rowChanges()) {
    zk_setClickedRow(&view, 3);
    zk_popUpContextMenu(&view, &menu, at);
    ASSERT_TRUE(menu.isVisible()) << change.name;
    change.make();
    EXPECT_FALSE(menu.isVisible()) << change.name;
    EXPECT_TRUE(runUntil([&] { return zk_clickedRow(&view) == -1; })) << change.name;
  }
  zk_popUpContextMenu(&view, &menu, at);
  Q_EMIT model.dataChanged(model.index(3, 0), model.index(3, 2));
  EXPECT_TRUE(menu.isVisible());
  menu.hide();
  // Shown again by other means, the menu no longer follows these rows.
  menu.popup(at);
  model.insertLast();
  EXPECT_TRUE(menu.isVisible());
  menu.hide();
  model.setRows(8);
}

TEST_F(TableHelpersTest, ReloadingARowAsksForThatRowOnly) {
  view.clearSelection();
  model.asked.clear();
  zk_reloadCurrentRow(&view);  // nothing selected: nothing reloaded
  runFor(0.05);
  EXPECT_TRUE(model.asked.empty());

  zk_selectRows(&view, {4});
  runFor(0.05);
  model.asked.clear();
  zk_reloadCurrentRow(&view);
  ASSERT_TRUE(runUntil([&] { return model.asked.count(4) > 0; }));
  for (const auto& [row, count] : model.asked) EXPECT_EQ(row, 4);
}

TEST_F(TableHelpersTest, ReloadsKeepOrSetTheSelection) {
  zk_selectRows(&view, {1, 3, 6});
  zk_reloadDataMaintainingSelection(&view);
  EXPECT_EQ(selected(), (std::vector<int>{1, 3, 6}));

  // The model lost rows meanwhile: the rows that still exist stay selected.
  model.setRows(4);
  zk_selectRows(&view, {1, 3});
  model.setRows(3);  // a reset clears Qt's selection
  zk_selectRows(&view, {0, 2});
  zk_reloadDataMaintainingSelection(&view);
  EXPECT_EQ(selected(), (std::vector<int>{0, 2}));

  zk_reloadDataSelectingRow(&view, 1);
  EXPECT_EQ(selected(), std::vector<int>{1});
  zk_reloadDataAndSelectFirstRow(&view);
  EXPECT_EQ(selected(), std::vector<int>{0});
  zk_selectRows(&view, {1, 2});
  zk_selectFirstRow(&view);
  EXPECT_EQ(selected(), std::vector<int>{0});
  zk_reloadDataSelectingRow(&view, 99);  // no such row: nothing selected
  EXPECT_TRUE(selected().empty());
}

}  // namespace
