#pragma once

#include <QTableView>

// A table view that assistive technology can question in any order without harm. Qt 6.4's
// own interface for a table returns no cell for a row or column outside the table, and its
// Linux accessibility bridge uses that missing cell: a screen reader that asks for the row
// and column of a child index (its arithmetic leaves out the headers, so the last rows are
// past the end), or for the span of a header's cell, ends the program. This one answers such
// a question with an empty cell, and otherwise lays out its children as Qt's does: a corner,
// the column headers, then each row's header and cells, the indices that the view's own
// focus and selection events name.
class TTableView : public QTableView
{
    Q_OBJECT
public:
    explicit TTableView(QWidget *parent = nullptr);
};
