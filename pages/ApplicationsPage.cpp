/*
 * Shows each application's traffic over a chosen span in a sortable table. The page builds its
 * controls on first show, then reads TAppUsageSource when shown, when refreshed while shown, or
 * when the span changes. The rows go to TAppUsageModel, which orders them by the picked column
 * with "Other" always last and swaps them in so that an unchanged set of applications keeps the
 * view's selection. What the source reports or throws goes to the red line above the table, and
 * Refresh calls that come while the page is hidden only mark it stale.
 */
#include "pages/ApplicationsPage.h"

#include "controls/ErrorReport.h"
#include "controls/StaticText.h"
#include "pages/FormControls.h"
#include "traffic/TrafficFormat.h"

#include <QAbstractTableModel>
#include <QComboBox>
#include <QFileInfo>
#include <QHash>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QSignalBlocker>
#include <QTableView>

#include <algorithm>
#include <stdexcept>

using namespace Qt::StringLiterals;

namespace {

// The page's area in the window, as the other pages lay theirs out.
constexpr int PageWidth = 474;
// Tops in pixels from the page's top: the span list, the error line, the table and the note; the
// table's 46 + 192 ends at 238, just above the note at 242.
constexpr int ChoicesTop = 4;
constexpr int StatusTop = 29;
constexpr int TableTop = 46;
constexpr int TableHeight = 192;
constexpr int NoteTop = 242;

// Column order in the table; ColumnCount is both the count and the bound that sort checks.
enum TColumn { NameColumn, ReceivedColumn, SentColumn, TotalColumn, RateColumn, ColumnCount };

const QString OtherName = u"Other"_s;

// Summed as long double so that two counts near 2^64 do not wrap as a quint64 sum would.
long double Total(const TAppUsageRow &row)
{
    return static_cast<long double>(row.Received) + static_cast<long double>(row.Sent);
}

// "Other" for the empty key, otherwise the name, falling back to the key when no name is stored.
QString NameOf(const TAppUsageRow &row)
{
    return row.IsOther() ? OtherName : row.Name.isEmpty() ? row.Key : row.Name;
}

// The figure of a row that a column sorts by; none for the name's column.
long double SortValue(const TAppUsageRow &row, int column)
{
    // The name column gives 0 for every row, so Before settles that column by name alone.
    switch (column) {
    case ReceivedColumn:
        return static_cast<long double>(row.Received);
    case SentColumn:
        return static_cast<long double>(row.Sent);
    case TotalColumn:
        return Total(row);
    case RateColumn:
        return static_cast<long double>(row.Rate);
    default:
        return 0;
    }
}

// Whether a comes before b in the column's order. Equal figures go by name from A to Z
// whichever way the column runs, then by key, so that a refresh with the same figures keeps
// the same order.
bool Before(const TAppUsageRow &a, const TAppUsageRow &b, int column, bool descending)
{
    // Example: by total, descending, rows named "Mail" and "Browser" with 10 octets each tie on
    // the figure, so "Browser" comes first; only the name column's own descending order flips the
    // name comparison.
    const long double x = SortValue(a, column);
    const long double y = SortValue(b, column);
    if (x != y)
        return descending ? y < x : x < y;
    // The user's locale orders the names; only the sign of the result matters.
    const int byName = QString::localeAwareCompare(NameOf(a), NameOf(b));
    if (byName != 0)
        return (column == NameColumn && descending) ? byName > 0 : byName < 0;
    // Keys settle rows with equal figures and equal names, so the order never depends on the
    // source's.
    return a.Key < b.Key;
}

} // namespace

// The rows behind the table, kept in the order of the column picked, "Other" last. A refresh
// that finds the same applications in the same order changes only the figures, so that the
// view keeps its selection and a screen reader its place.
class TAppUsageModel : public QAbstractTableModel
{
public:
    // The format settings are copied and used for every figure the table shows.
    TAppUsageModel(const TFormatSettings &format, QObject *parent)
        : QAbstractTableModel(parent)
        , Format(format)
    { }

    // Sorted before replacing, so Replace compares the new rows with the old in shown order.
    void SetRows(std::vector<TAppUsageRow> rows)
    {
        Order(rows);
        Replace(std::move(rows));
    }

    // The view calls this when a heading is clicked and when sorting is enabled; a column outside
    // the enum is ignored. The current rows are reordered as a copy so that Replace can still
    // compare them with the old order.
    void sort(int column, Qt::SortOrder order) override
    {
        if (column < 0 || column >= ColumnCount)
            return;
        SortColumn = column;
        SortOrder = order;
        std::vector<TAppUsageRow> rows = Rows;
        Order(rows);
        Replace(std::move(rows));
    }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override
    {
        // Flat table: only the invisible root has rows.
        return parent.isValid() ? 0 : int(Rows.size());
    }
    int columnCount(const QModelIndex &parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : ColumnCount;
    }

    QVariant data(const QModelIndex &index, int role) const override
    {
        // Rejects an index the view still holds after the rows shrank.
        if (!index.isValid() || index.row() >= int(Rows.size()))
            return {};
        const TAppUsageRow &row = Rows[size_t(index.row())];
        // Name left-aligned, figures right-aligned so that their digits line up.
        if (role == Qt::TextAlignmentRole) {
            return QVariant::fromValue(index.column() == NameColumn
                                           ? Qt::AlignLeft | Qt::AlignVCenter
                                           : Qt::AlignRight | Qt::AlignVCenter);
        }
        if (role == Qt::DecorationRole && index.column() == NameColumn)
            return IconOf(row);
        // The key is the name's hint, as two applications can share a name; "Other" has no key to
        // show.
        if (role == Qt::ToolTipRole && index.column() == NameColumn && !row.IsOther())
            return row.Key;
        if (role != Qt::DisplayRole)
            return {};
        switch (index.column()) {
        case NameColumn:
            return NameOf(row);
        case ReceivedColumn:
            return FormatBytes(static_cast<long double>(row.Received), Format);
        case SentColumn:
            return FormatBytes(static_cast<long double>(row.Sent), Format);
        case TotalColumn:
            return FormatBytes(Total(row), Format);
        case RateColumn:
            // The rate is octets per second, formatted like the counts, with "/s" appended.
            return FormatBytes(static_cast<long double>(row.Rate), Format) + u"/s"_s;
        default:
            return {};
        }
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation != Qt::Horizontal)
            return {};
        // Only the Received and Sent headings are coloured; other sections keep the header's
        // colour.
        if (role == Qt::ForegroundRole) {
            // The colours of the quota page's totals and of the History page.
            if (section == ReceivedColumn)
                return FormColours::Purple;
            if (section == SentColumn)
                return FormColours::Green;
            return {};
        }
        if (role != Qt::DisplayRole)
            return {};
        switch (section) {
        case NameColumn:
            return u"Application"_s;
        case ReceivedColumn:
            return u"Received"_s;
        case SentColumn:
            return u"Sent"_s;
        case TotalColumn:
            return u"Total"_s;
        case RateColumn:
            return u"Now"_s;
        default:
            return {};
        }
    }

    // Public so that the page's ShownRows can hand them out in shown order.
    std::vector<TAppUsageRow> Rows;

private:
    // A row's identity for Replace: key, name and icon, not the figures, which may change in
    // place.
    static bool SameApp(const TAppUsageRow &a, const TAppUsageRow &b)
    {
        return a.Key == b.Key && a.Name == b.Name && a.Icon == b.Icon;
    }

    // The same applications in another order move their rows, so that the selection and a
    // screen reader's place follow them; other applications make a new table.
    void Replace(std::vector<TAppUsageRow> rows)
    {
        // First case, the same applications in the same places: only Received to Rate are
        // announced as changed, since the name and icon are part of SameApp; identical rows signal
        // nothing.
        if (rows.size() == Rows.size()
            && std::equal(rows.begin(), rows.end(), Rows.begin(), &SameApp)) {
            if (rows == Rows)
                return;
            Rows = std::move(rows);
            Q_EMIT dataChanged(index(0, ReceivedColumn), index(rowCount() - 1, RateColumn));
            return;
        }
        // Second case, a different count or a different set of applications: the model resets,
        // dropping selection and scroll.
        if (rows.size() != Rows.size()
            || !std::is_permutation(rows.begin(), rows.end(), Rows.begin(), &SameApp)) {
            beginResetModel();
            Rows = std::move(rows);
            endResetModel();
            return;
        }
        // Third case, the same applications in a new order: each persistent index, such as the
        // selection, moves to the row that now holds its key, found because the new rows are a
        // permutation of the old. A selection on row 2 whose application moved to row 0 goes to
        // row 0, in the same column.
        Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        const QModelIndexList before = persistentIndexList();
        QModelIndexList after;
        for (const QModelIndex &old : before) {
            const QString &key = Rows[size_t(old.row())].Key;
            const auto found = std::find_if(rows.begin(), rows.end(),
                                            [&](const auto &row) { return row.Key == key; });
            after.push_back(index(int(found - rows.begin()), old.column()));
        }
        Rows = std::move(rows);
        changePersistentIndexList(before, after);
        Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    }

    // stable_sort keeps the incoming order for rows that compare equal, though Before already
    // breaks ties down to the key.
    void Order(std::vector<TAppUsageRow> &rows) const
    {
        const int column = SortColumn;
        const bool descending = SortOrder == Qt::DescendingOrder;
        std::stable_sort(rows.begin(), rows.end(),
                         [column, descending](const TAppUsageRow &a, const TAppUsageRow &b) {
                             // "Other" goes after every named row in either direction: a comes
                             // first exactly when b is "Other".
                             if (a.IsOther() != b.IsOther())
                                 return b.IsOther();
                             return Before(a, b, column, descending);
                         });
    }

    // Icon is a file when it starts with '/', otherwise a theme name; an empty one gives no
    // decoration.
    QIcon IconOf(const TAppUsageRow &row) const
    {
        if (row.Icon.isEmpty())
            return {};
        // Looked up once per name: the theme's lookup reads folders.
        const auto cached = Icons.constFind(row.Icon);
        if (cached != Icons.constEnd())
            return *cached;
        const QIcon icon = row.Icon.startsWith(u'/') ? QIcon(row.Icon) : QIcon::fromTheme(row.Icon);
        // A name the theme lacks is cached too, as a null icon, so it is not looked up again.
        Icons.insert(row.Icon, icon);
        return icon;
    }

    TFormatSettings Format;
    // Largest total first, as a user looks for what used the most.
    int SortColumn = TotalColumn;
    Qt::SortOrder SortOrder = Qt::DescendingOrder;
    // Mutable because data(), which is const, fills it.
    mutable QHash<QString, QIcon> Icons;
};

// Keeps a reference to the source, which must outlive the page, and a copy of the format settings;
// no control is made here.
TApplicationsPage::TApplicationsPage(const TApplicationsPageServices &services, QWidget *parent)
    : QWidget(parent)
    , Source(services.Source)
    , FormatSettings(services.FormatSettings)
{ }

TApplicationsPage::~TApplicationsPage() = default;

// The first show builds and reads; a later show reads again only if a Refresh came while the page
// was hidden.
void TApplicationsPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    Guarded([this] {
        if (!Built()) {
            Build();
            ReadSource();
        } else if (Stale) {
            ReadSource();
        }
    });
}

void TApplicationsPage::Build()
{
    // Label 30 pixels wide at x 0, list 150 wide from x 32.
    lblSpan = new QLabel(u"Show"_s, this);
    lblSpan->setGeometry(0, ChoicesTop, 30, 21);
    cmbSpan = new QComboBox(this);
    cmbSpan->setGeometry(32, ChoicesTop, 150, 21);
    // The items' order is the order SelectedSpan maps from the index.
    cmbSpan->addItems(
        {u"Today"_s, u"This month"_s, u"The billing period"_s, u"Since Orvalis started"_s});
    lblSpan->setBuddy(cmbSpan);
    // On Linux a list's accessible name is its current text; the description still says
    // which list it is.
    cmbSpan->setAccessibleName(u"Show the traffic of"_s);
    cmbSpan->setAccessibleDescription(u"Show the traffic of"_s);

    // The error line sits at the status row; ShowError at the end of Build hides it until there is
    // a message.
    lblError = NewErrorLine(this, {0, StatusTop});

    Model = new TAppUsageModel(FormatSettings, this);
    Table = NewReadOnlyTable(this, Model, {0, TableTop, PageWidth, TableHeight});
    Table->setAccessibleName(u"Traffic per application, table"_s);
    Table->setIconSize({16, 16});
    QHeaderView *header = Table->horizontalHeader();
    // The name column is fixed at 150 pixels; the others keep the stretch NewReadOnlyTable gives
    // them and share the rest of the width.
    header->setSectionResizeMode(NameColumn, QHeaderView::Fixed);
    header->resizeSection(NameColumn, 150);
    // Matches the model's starting order; enabling sorting next makes the view call sort with this
    // indicator.
    header->setSortIndicator(TotalColumn, Qt::DescendingOrder);
    Table->setSortingEnabled(true);
    Table->setTextElideMode(Qt::ElideRight);

    lblCounted = new QLabel(
        u"Received and sent: what each program's TCP connections carried, exactly. Other: "
        "the headers of every packet, UDP and QUIC, ICMP, and connections too short to name."_s,
        this);
    // Two lines of the page's font plus 2 pixels, room for the note to wrap once.
    lblCounted->setGeometry(0, NoteTop, PageWidth, 2 * fontMetrics().lineSpacing() + 2);
    lblCounted->setWordWrap(true);
    lblCounted->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    // Made while the page was already showing: each shows by itself.
    for (QWidget *child : findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        child->show();
    // Starts with the error line hidden.
    ShowError(QString());
    // activated fires only on the user's pick, so setting the index from code reads nothing.
    connect(cmbSpan, &QComboBox::activated, this, [this] { Guarded([this] { cmbSpanChange(); }); });
}

void TApplicationsPage::Refresh()
{
    // Hidden or unbuilt: only marked, so a page off screen costs no reads; showEvent reads later
    // and clears the mark.
    if (!Built() || !isVisible()) {
        Stale = true;
        return;
    }
    ReadSource();
}

void TApplicationsPage::cmbSpanChange()
{
    ReadSource();
}

void TApplicationsPage::ReadSource()
{
    // Cleared first, so a read that throws still counts as done.
    Stale = false;
    std::vector<TAppUsageRow> rows;
    QString error;
    // A source that throws is a store that cannot be read: its message is the page's line.
    try {
        // Rows first, then Error, since the source's error is to be asked after the rows are read.
        rows = Source.Rows(SelectedSpan());
        error = Source.Error();
    } catch (const std::exception &failure) {
        rows.clear();
        error = QString::fromUtf8(failure.what());
    }
    // The model is updated even on failure, so a store that cannot be read shows an empty table
    // beside its message.
    Model->SetRows(std::move(rows));
    ShowError(error);
}

void TApplicationsPage::ShowError(const QString &error)
{
    // The page's width is the right edge at which the error text is cut.
    ShowErrorLine(lblError, error, PageWidth);
}

TAppUsageSpan TApplicationsPage::SelectedSpan() const
{
    // Before Build there is no list, and the span is Today, the list's index 0.
    if (!cmbSpan)
        return TAppUsageSpan::Today;
    switch (cmbSpan->currentIndex()) {
    case 1:
        return TAppUsageSpan::ThisMonth;
    case 2:
        return TAppUsageSpan::BillingPeriod;
    case 3:
        return TAppUsageSpan::SinceStart;
    default:
        return TAppUsageSpan::Today;
    }
}

const std::vector<TAppUsageRow> &TApplicationsPage::ShownRows() const
{
    // An empty vector that lasts for the whole run, so the reference stays valid before the page
    // is built.
    static const std::vector<TAppUsageRow> none;
    return Model ? Model->Rows : none;
}
