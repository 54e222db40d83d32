#pragma once

#include <vector>

class QAbstractItemView;
class QLineEdit;
class QMenu;
class QPoint;

// Row helpers shared by the tables and outlines of the editors. Rows are the rows of the view's model
// under its root index. The "clicked row" is the row a context menu was opened on, kept on the view
// while the menu is open (-1 otherwise) by the kit's table and outline views. It is forgotten as soon
// as the model's rows change (a reload, an insertion, a removal, a move), since it would then name
// another item: an action that moves rows and then selects one acts on the selection from there on.

int zk_clickedRow(const QAbstractItemView* view);
void zk_setClickedRow(QAbstractItemView* view, int row);
// A text field of a cell that is edited on demand stays read-only until an edit begins. Prepared with
// zk_prepareFieldEdit, it then takes no keyboard focus and hands every click, wheel turn and context
// menu on to its row, while still showing its tooltip under the pointer. An edit makes it editable,
// focuses it and selects its text; it ends with the field read-only again and, when the field still
// has the keyboard focus, the focus back on the list that holds it (so that the row's shortcuts work
// again). Escape during an edit cancels it: the field gets back the text it had when the edit began
// and the edit ends as above, without the field's editingFinished taking the text typed (the field
// is read-only again before it loses the focus). Main thread only.
void zk_prepareFieldEdit(QLineEdit* field);
void zk_beginFieldEdit(QLineEdit* field);
void zk_endFieldEdit(QLineEdit* field);
void zk_cancelFieldEdit(QLineEdit* field);
// Pops the menu up at the screen point as the view's context menu; the clicked row, set by the
// caller beforehand, is cleared once the menu has closed and the action chosen from it has run. The
// menu closes, without an action, as soon as the view's rows change while it is open (a reload, an
// insertion, a removal, a move, a new layout): it was opened for items that may no longer be there.
void zk_popUpContextMenu(QAbstractItemView* view, QMenu* menu, const QPoint& globalPosition);
// The selected rows, ascending.
std::vector<int> zk_selectedRows(const QAbstractItemView* view);
// The rows an action applies to: the clicked row alone when there is one outside the selection, else
// the selected rows (possibly none).
std::vector<int> zk_selectedOrClickedIndexes(const QAbstractItemView* view);

// Redraws the selected row (nothing when none is selected), or the given row, in every column, so that
// the delegates ask the model again.
void zk_reloadCurrentRow(QAbstractItemView* view);
void zk_reloadRow(QAbstractItemView* view, int row);
// Selects exactly the given rows (rows outside the model are left out); the first becomes current.
void zk_selectRows(QAbstractItemView* view, const std::vector<int>& rows);
void zk_selectFirstRow(QAbstractItemView* view);
// Lays the view out again from its model and selects exactly the rows selected before.
void zk_reloadDataMaintainingSelection(QAbstractItemView* view);
// Lays the view out again from its model and selects that row alone.
void zk_reloadDataSelectingRow(QAbstractItemView* view, int row);
void zk_reloadDataAndSelectFirstRow(QAbstractItemView* view);
