/*
 * Replaces Qt's accessible interface for TTableView with one that presents its children as a grid
 * of (rows + 1) × (columns + 1): a corner, the column headers, then each row's header and cells.
 * Where a reader asks for a cell outside the table, an empty "outside" cell answers. Each child is
 * a TAccessibleTablePart kept in a map keyed by part, row and column and registered with
 * QAccessible on first request, so asking for the same place again returns the same interface. A
 * part holds only its coordinates and a guarded view pointer, and it reads model data, geometry
 * and selection afresh at each question. Row or column insertions and removals, and model resets,
 * unregister the affected parts, so readers holding them see them go.
 */
#include "controls/TableView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHeaderView>
#include <QPointer>

#include <algorithm>
#include <map>
#include <tuple>

namespace {

enum class TPart {
    Corner,
    ColumnHeader,
    RowHeader,
    Cell,
    Outside // the empty cell that answers for a place outside the table
};

QRect GlobalRect(const QWidget *widget, const QRect &local)
{
    // An empty local rectangle stays empty instead of being mapped, so a hidden part reports no
    // screen area.
    return local.isEmpty() ? QRect() : QRect(widget->mapToGlobal(local.topLeft()), local.size());
}

// One child of the table as assistive technology sees it, made on demand: a place in the
// table, read afresh at every question, so that it always says what the view shows there.
class TAccessibleTablePart
    : public QAccessibleInterface
    , public QAccessibleTableCellInterface
{
public:
    TAccessibleTablePart(QTableView *view, TPart part, int row, int column)
        : View(view)
        , Part(part)
        , Row(row)
        , Column(column)
    { }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        // Headers have no cell interface, as Qt's have none: the bridge tells them by role.
        if (type == QAccessible::TableCellInterface
            && (Part == TPart::Cell || Part == TPart::Outside))
            return static_cast<QAccessibleTableCellInterface *>(this);
        return nullptr;
    }
    bool isValid() const override
    {
        // The guarded pointer turns null with the view, so a part that outlives its view, or a
        // view without a model, is invalid.
        if (!View || !View->model())
            return false;
        const QAbstractItemModel *model = View->model();
        switch (Part) {
        case TPart::Cell:
            // A cell stays valid while its row and column are within the model's counts under the
            // root index. Shrinking the model invalidates it.
            return Row < model->rowCount(View->rootIndex())
                && Column < model->columnCount(View->rootIndex());
        case TPart::ColumnHeader:
            return Column < model->columnCount(View->rootIndex());
        case TPart::RowHeader:
            return Row < model->rowCount(View->rootIndex());
        case TPart::Corner:
        case TPart::Outside:
            break;
        }
        // The corner and outside parts are valid whenever the view has a model.
        return true;
    }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return View ? View->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override
    {
        return View ? QAccessible::queryAccessibleInterface(View.data()) : nullptr;
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessibleInterface *focusChild() const override { return nullptr; }
    QString text(QAccessible::Text type) const override
    {
        // Only the name and the description are answered; every other text is empty.
        if (!isValid() || (type != QAccessible::Name && type != QAccessible::Description))
            return {};
        const QAbstractItemModel *model = View->model();
        // The text meant for assistive technology where the model has one, else what shows.
        const auto read = [&](int textRole, int displayRole) {
            const auto of = [&](int role) {
                if (Part == TPart::Cell)
                    return model->data(Index(), role).toString();
                if (Part == TPart::ColumnHeader)
                    return model->headerData(Column, Qt::Horizontal, role).toString();
                if (Part == TPart::RowHeader)
                    return model->headerData(Row, Qt::Vertical, role).toString();
                return QString();
            };
            const QString text = of(textRole);
            // An empty accessible text falls back to the display role. For the description both
            // roles are the same, so there is no real fallback.
            return text.isEmpty() ? of(displayRole) : text;
        };
        return type == QAccessible::Name
            ? read(Qt::AccessibleTextRole, Qt::DisplayRole)
            : read(Qt::AccessibleDescriptionRole, Qt::AccessibleDescriptionRole);
    }
    void setText(QAccessible::Text, const QString &) override { }
    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QHeaderView *columns = View->horizontalHeader();
        const QHeaderView *rows = View->verticalHeader();
        switch (Part) {
        case TPart::Cell:
            // visualRect is in viewport coordinates, so the cell maps through the viewport.
            return GlobalRect(View->viewport(), View->visualRect(Index()));
        case TPart::ColumnHeader:
            if (columns->isHidden())
                return {};
            // sectionViewportPosition includes the header's scrolling, so a scrolled column
            // reports where it shows now.
            return GlobalRect(columns->viewport(),
                              QRect(columns->sectionViewportPosition(Column), 0,
                                    columns->sectionSize(Column), columns->height()));
        case TPart::RowHeader:
            if (rows->isHidden())
                return {};
            return GlobalRect(rows->viewport(),
                              QRect(0, rows->sectionViewportPosition(Row), rows->width(),
                                    rows->sectionSize(Row)));
        case TPart::Corner:
            if (columns->isHidden() || rows->isHidden())
                return {};
            // The corner sits at the top left of the view's contents, as wide as the row header
            // and as tall as the column header. It has no area when either header is hidden.
            return GlobalRect(
                View,
                QRect(View->contentsRect().topLeft(), QSize(rows->width(), columns->height())));
        case TPart::Outside:
            // The outside cell has no place, so it has no rectangle.
            break;
        }
        return {};
    }
    QAccessible::Role role() const override
    {
        switch (Part) {
        case TPart::Corner:
            return QAccessible::Pane;
        case TPart::ColumnHeader:
            return QAccessible::ColumnHeader;
        case TPart::RowHeader:
            return QAccessible::RowHeader;
        case TPart::Cell:
        case TPart::Outside:
            break;
        }
        return QAccessible::Cell;
    }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        const QRect shown = rect();
        // A part with no screen area is invisible. A part that has an area but lies outside the
        // view's own rectangle, such as a scrolled-off cell, is offscreen.
        state.invisible = !View->isVisible() || shown.isEmpty();
        state.offscreen = !state.invisible && !GlobalRect(View, View->rect()).intersects(shown);
        if (Part == TPart::Cell) {
            const QModelIndex index = Index();
            const QItemSelectionModel *selection = View->selectionModel();
            state.selected = selection && selection->isSelected(index);
            // Focus is reported only for the current index, and only while the view has focus.
            state.focused = selection && selection->currentIndex() == index && View->hasFocus();
            // Only items flagged selectable are selectable and focusable. Multi-selectable follows
            // the two modes that allow several items.
            if (index.flags() & Qt::ItemIsSelectable) {
                state.selectable = true;
                state.focusable = true;
                state.multiSelectable = View->selectionMode() == QAbstractItemView::MultiSelection
                    || View->selectionMode() == QAbstractItemView::ExtendedSelection;
            }
        }
        return state;
    }

    bool isSelected() const override { return state().selected; }
    QList<QAccessibleInterface *> columnHeaderCells() const override
    {
        QAccessibleInterface *table = parent();
        // Column -1, as for an outside cell with no column, gives no header.
        if (!table || !table->tableInterface() || Column < 0
            || Column >= table->tableInterface()->columnCount())
            return {};
        // The corner is child 0, so column c's header is child c + 1; column 0's header is child
        // 1.
        return {table->child(Column + 1)};
    }
    // The row headers are the view's row numbers, not a heading of the data.
    QList<QAccessibleInterface *> rowHeaderCells() const override { return {}; }
    // Only real cells report a position and an extent; headers, the corner and the outside cell
    // give -1 and 0.
    int columnIndex() const override { return Part == TPart::Cell ? Column : -1; }
    int rowIndex() const override { return Part == TPart::Cell ? Row : -1; }
    int columnExtent() const override { return Part == TPart::Cell ? 1 : 0; }
    int rowExtent() const override { return Part == TPart::Cell ? 1 : 0; }
    QAccessibleInterface *table() const override { return parent(); }

private:
    QModelIndex Index() const { return View->model()->index(Row, Column, View->rootIndex()); }

    QPointer<QTableView> View;
    TPart Part;
    int Row;
    int Column;
};

// The table with the children and cells of Qt's own interface for a table view, and an
// empty cell wherever Qt's has none.
class TAccessibleTableView
    : public QAccessibleWidget
    , public QAccessibleTableInterface
{
public:
    explicit TAccessibleTableView(QTableView *view)
        : QAccessibleWidget(view, QAccessible::Table)
    { }
    // Forget(-1) unregisters every part made by this interface.
    ~TAccessibleTableView() override { Forget(-1); }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TableInterface)
            return static_cast<QAccessibleTableInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // (rows + 1) x (columns + 1): the corner, the column headers, then each row's header and
    // cells, as the view's focus and selection events count them.
    int childCount() const override { return (rowCount() + 1) * (columnCount() + 1); }
    QAccessibleInterface *child(int index) const override
    {
        if (index < 0 || index >= childCount())
            return nullptr;
        // The index is read row by row, with the header row and the header column counted as -1.
        // With 3 columns, index 5 gives 5/4 - 1 = 0 and 5%4 - 1 = 0, which is cell (0,0). Index 2
        // gives row -1 and column 1, which is the header of column 1.
        const int row = index / (columnCount() + 1) - 1;
        const int column = index % (columnCount() + 1) - 1;
        if (row < 0)
            return column < 0 ? Part(TPart::Corner, -1, -1) : Part(TPart::ColumnHeader, -1, column);
        return column < 0 ? Part(TPart::RowHeader, row, -1) : Part(TPart::Cell, row, column);
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (!child || !child->isValid())
            return -1;
        // Scans the registered parts and reverses child(). With 3 columns, cell (0,0) gives 1·4 +
        // 0 + 1 = 5, the corner gives 0, and row 2's header gives 12.
        for (const auto &[key, id] : Parts) {
            const auto &[part, row, column] = key;
            if (QAccessible::accessibleInterface(id) == child)
                return part == TPart::Outside ? -1 : (row + 1) * (columnCount() + 1) + column + 1;
        }
        return -1;
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        const QPoint point(x, y);
        const QWidget *viewport = View()->viewport();
        const QPoint inViewport = viewport->mapFromGlobal(point);
        const QModelIndex index = View()->indexAt(inViewport);
        // A cell is returned only when the point lies inside the viewport and on a valid index.
        // Otherwise the column header is tried.
        if (viewport->rect().contains(inViewport) && index.isValid())
            return Part(TPart::Cell, index.row(), index.column());
        const QHeaderView *header = View()->horizontalHeader();
        const QPoint inHeader = header->mapFromGlobal(point);
        if (header->isVisible() && header->rect().contains(inHeader)) {
            // logicalIndexAt turns the position into a model column, so moved sections resolve
            // correctly.
            const int section = header->logicalIndexAt(inHeader.x());
            if (section >= 0)
                return Part(TPart::ColumnHeader, -1, section);
        }
        // Points anywhere else, row headers and the corner included, give nullptr.
        return nullptr;
    }
    QAccessibleInterface *focusChild() const override
    {
        const QModelIndex current = View()->currentIndex();
        return current.isValid() ? Part(TPart::Cell, current.row(), current.column()) : nullptr;
    }

    QAccessibleInterface *caption() const override { return nullptr; }
    QAccessibleInterface *summary() const override { return nullptr; }
    QAccessibleInterface *cellAt(int row, int column) const override
    {
        if (row >= 0 && row < rowCount() && column >= 0 && column < columnCount())
            return Part(TPart::Cell, row, column);
        // The bridge uses what it gets without looking: never nothing.
        return Part(TPart::Outside, -1, column >= 0 && column < columnCount() ? column : -1);
    }
    int selectedCellCount() const override { return int(Selected().size()); }
    QList<QAccessibleInterface *> selectedCells() const override
    {
        QList<QAccessibleInterface *> cells;
        for (const QModelIndex &index : Selected())
            cells << Part(TPart::Cell, index.row(), index.column());
        return cells;
    }
    QString columnDescription(int column) const override
    {
        // headerData without a role reads the display role.
        return Model() ? Model()->headerData(column, Qt::Horizontal).toString() : QString();
    }
    QString rowDescription(int row) const override
    {
        return Model() ? Model()->headerData(row, Qt::Vertical).toString() : QString();
    }
    int selectedColumnCount() const override { return int(selectedColumns().size()); }
    int selectedRowCount() const override { return int(selectedRows().size()); }
    int columnCount() const override
    {
        // Counts are taken under the view's root index and are 0 without a model.
        return Model() ? Model()->columnCount(View()->rootIndex()) : 0;
    }
    int rowCount() const override { return Model() ? Model()->rowCount(View()->rootIndex()) : 0; }
    QList<int> selectedColumns() const override
    {
        QList<int> columns;
        if (const QItemSelectionModel *selection = View()->selectionModel()) {
            // selectedColumns lists only columns whose every row is selected, with one index per
            // column; selectedRows below does the same for rows.
            for (const QModelIndex &index : selection->selectedColumns())
                columns << index.column();
        }
        return columns;
    }
    QList<int> selectedRows() const override
    {
        QList<int> rows;
        if (const QItemSelectionModel *selection = View()->selectionModel()) {
            for (const QModelIndex &index : selection->selectedRows())
                rows << index.row();
        }
        return rows;
    }
    bool isColumnSelected(int column) const override
    {
        return View()->selectionModel()
            && View()->selectionModel()->isColumnSelected(column, View()->rootIndex());
    }
    bool isRowSelected(int row) const override
    {
        return View()->selectionModel()
            && View()->selectionModel()->isRowSelected(row, View()->rootIndex());
    }
    // Selections as the view allows them.
    bool selectRow(int row) override
    {
        // Row selection is refused when the view selects by column, and column selection when it
        // selects by row.
        if (View()->selectionBehavior() == QAbstractItemView::SelectColumns)
            return false;
        return Select(row, 0, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    bool selectColumn(int column) override
    {
        if (View()->selectionBehavior() == QAbstractItemView::SelectRows)
            return false;
        return Select(0, column, QItemSelectionModel::Select | QItemSelectionModel::Columns);
    }
    bool unselectRow(int row) override
    {
        // Unselecting goes through the same range and mode checks as selecting.
        return Select(row, 0, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
    }
    bool unselectColumn(int column) override
    {
        return Select(0, column, QItemSelectionModel::Deselect | QItemSelectionModel::Columns);
    }

    // The places that moved are made anew, so that a reader holding one hears that it went.
    void modelChange(QAccessibleTableModelChangeEvent *event) override
    {
        switch (event->modelChangeType()) {
        case QAccessibleTableModelChangeEvent::DataChanged:
            // Parts read their data afresh at each question, so changed data needs no new parts.
            break;
        case QAccessibleTableModelChangeEvent::RowsInserted:
        case QAccessibleTableModelChangeEvent::RowsRemoved:
            // Rows from the first changed one onwards shift, so their cells and row headers are
            // dropped. Earlier rows and the column headers keep their parts, and a negative first
            // row counts as 0.
            Forget(std::max(event->firstRow(), 0));
            break;
        case QAccessibleTableModelChangeEvent::ModelReset:
        case QAccessibleTableModelChangeEvent::ColumnsInserted:
        case QAccessibleTableModelChangeEvent::ColumnsRemoved:
            // A column change or a reset moves every cell's column, so every part is dropped.
            Forget(-1);
            break;
        }
    }

private:
    QTableView *View() const { return static_cast<QTableView *>(widget()); }
    QAbstractItemModel *Model() const { return View()->model(); }

    QModelIndexList Selected() const
    {
        return View()->selectionModel() ? View()->selectionModel()->selectedIndexes()
                                        : QModelIndexList();
    }
    bool Select(int row, int column, QItemSelectionModel::SelectionFlags how)
    {
        QItemSelectionModel *selection = View()->selectionModel();
        const bool single = View()->selectionMode() == QAbstractItemView::SingleSelection;
        // Views without a selection model, views set to NoSelection and indices out of range
        // refuse. The Rows or Columns flag then widens the one index to its whole row or column.
        if (!selection || View()->selectionMode() == QAbstractItemView::NoSelection || row < 0
            || row >= rowCount() || column < 0 || column >= columnCount())
            return false;
        if (single && (how & QItemSelectionModel::Select))
            how |= QItemSelectionModel::Clear;
        selection->select(Model()->index(row, column, View()->rootIndex()), how);
        return true;
    }

    QAccessibleInterface *Part(TPart part, int row, int column) const
    {
        // operator[] gives a new key the id 0, which the code takes to mean no part has been
        // registered yet.
        QAccessible::Id &id = Parts[{part, row, column}];
        if (id == 0)
            id = QAccessible::registerAccessibleInterface(
                new TAccessibleTablePart(View(), part, row, column));
        return QAccessible::accessibleInterface(id);
    }
    // The parts of the rows from fromRow on, and every place outside; with -1, all of them.
    void Forget(int fromRow)
    {
        for (auto it = Parts.begin(); it != Parts.end();) {
            const auto &[part, row, column] = it->first;
            // A part goes when everything goes, when it is an outside cell, or when it is a cell
            // or row header at or below fromRow. Column headers and the corner survive row
            // changes.
            const bool goes = fromRow < 0 || part == TPart::Outside
                || ((part == TPart::Cell || part == TPart::RowHeader) && row >= fromRow);
            if (goes) {
                QAccessible::deleteAccessibleInterface(it->second);
                // erase returns the next iterator, so the loop continues without skipping an
                // entry.
                it = Parts.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Mutable because const lookups such as child() fill it on demand.
    mutable std::map<std::tuple<TPart, int, int>, QAccessible::Id> Parts;
};

QAccessibleInterface *TableViewAccessibility(const QString &className, QObject *object)
{
    // Answers only for TTableView and leaves every other class to Qt's own factories.
    if (className == QLatin1StringView("TTableView") && object && object->isWidgetType())
        return new TAccessibleTableView(static_cast<QTableView *>(object));
    return nullptr;
}

} // namespace

TTableView::TTableView(QWidget *parent)
    : QTableView(parent)
{
    // The static initialiser runs only on the first construction, so the factory is installed once
    // per process.
    static const bool accessible = (QAccessible::installFactory(TableViewAccessibility), true);
    Q_UNUSED(accessible);
}
