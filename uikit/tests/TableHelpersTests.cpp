#include <gtest/gtest.h>

#include <QtCore/QAbstractTableModel>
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
  struct Change {
    const char* name;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"reload", [&] { model.setRows(model.rows); }}, {"insertion", [&] { model.insertLast(); }},
      {"removal", [&] { model.removeLast(); }},       {"move", [&] { model.moveFirstToEnd(); }},
      {"new layout", [&] { model.relayout(); }},
  };
  for (const auto& change : changes) {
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
