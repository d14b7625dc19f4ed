/*
 * Drives the History page through a fake usage store and checks what it shows and writes. The
 * covered parts are the adapter and period lists and the reads they cause, the table's text,
 * formats and accessible cells, the chart's bars, the error line, the CSV export and the quota
 * period controls. The base fixture builds the page without showing it, and HistoryPageShownTest
 * fills three adapters, three days and two months and then shows it, which makes the first read.
 * Pick acts as the user does by setting an index and emitting activated. The requests that the
 * fake records let tests count reads and see their adapter and period.
 */
#include "controls/BarChart.h"
#include "controls/StaticText.h"
#include "gui/HistoryPageFixture.h"
#include "traffic/TrafficFormat.h"

#include <QAbstractItemModel>
#include <QAccessible>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

#include <limits>

using namespace Qt::StringLiterals;

namespace {

// The colours expected for received and sent, in the chart's bars and in the current period's
// totals.
const QColor Purple(128, 0, 128);
const QColor Green(0, 128, 0);

// Octets in a gibibyte and in a mebibyte, the units the page prints as GB and MB.
constexpr quint64 GB = 1073741824;
constexpr quint64 MB = 1048576;

// Consecutive daily rows starting at first, one for each received and sent pair; three pairs give
// first, the day after and the day after that.
std::vector<THistoryRow> Days(QDate first, const std::vector<std::pair<quint64, quint64>> &values)
{
    std::vector<THistoryRow> rows;
    for (size_t i = 0; i < values.size(); ++i)
        rows.push_back({first.addDays(qint64(i)), values[i].first, values[i].second});
    return rows;
}

QStringList Items(const QComboBox *list)
{
    QStringList items;
    for (int i = 0; i < list->count(); ++i)
        items << list->itemText(i);
    return items;
}

// What a pick of the user does: the list shows the item and says it was activated.
void Pick(QComboBox *list, const QString &item)
{
    // The item must exist, or the test stops here instead of picking index -1.
    const int index = list->findText(item);
    ASSERT_GE(index, 0) << item.toStdString();
    list->setCurrentIndex(index);
    // setCurrentIndex does not emit activated, which only user actions do, so it is emitted here
    // to reach the page's handler.
    Q_EMIT list->activated(index);
}

QString Cell(const QAbstractItemModel *model, int row, int column)
{
    return model->data(model->index(row, column)).toString();
}

// Three adapters with history, days and months for all of them together, and one day for eth0,
// with the page shown at once.
class HistoryPageShownTest : public HistoryPageTest
{
protected:
    void SetUp() override
    {
        HistoryPageTest::SetUp();
        Source.AdapterNames = {u"eth0"_s, u"lo"_s, u"wlan0"_s};
        Source.Of(THistoryPeriod::Days)
            = Days(QDate(2026, 12, 14), {{3 * GB, 200 * MB}, {512 * MB, 0}, {1536 * MB, 1000}});
        Source.Of(THistoryPeriod::Months)
            = {{QDate(2026, 11, 1), 40 * GB, 2 * GB}, {QDate(2026, 12, 1), 5 * GB, 201 * MB}};
        // Only eth0 has rows of its own; a request for any other single adapter gets none.
        Source.Of(THistoryPeriod::Days, u"eth0"_s) = Days(QDate(2026, 12, 16), {{7, 9}});
        Show();
    }
};

// Before its first show the page only stores what it is told, with no controls and no reads;
// showing builds it, reads once and applies what was stored.
TEST_F(HistoryPageTest, NothingIsBuiltOrReadBeforeThePageFirstShows)
{
    Source.Of(THistoryPeriod::Days) = Days(QDate(2026, 12, 16), {{10, 20}});
    Page->Refresh();
    Page->SetQuotaPeriodDay(15);
    Page->SetCurrentPeriod(QDate(2026, 12, 15), 2048, 1024);
    EXPECT_FALSE(Page->Built());
    EXPECT_TRUE(Page->children().isEmpty()) << "no control until it shows";
    EXPECT_TRUE(Source.Requests.empty());

    Show();
    ASSERT_TRUE(Page->Built());
    EXPECT_EQ(Source.Requests.size(), 1u) << "read once as it shows";
    EXPECT_EQ(Page->ShownRows().size(), 1u);
    EXPECT_EQ(Page->cmbPeriodDay->currentText(), u"15"_s) << "what was set before";
    EXPECT_EQ(Page->lblCurrentPeriod->text(), u"Current period, since 12/15/2026:"_s);
    // 2048 octets print as 2.00 KB, which shows the stored totals were applied when the page was
    // built.
    EXPECT_EQ(Page->lblPeriodReceived->text(), u"2.00 KB received,"_s);
    // Every control shows except the error line, which appears only when the store fails.
    for (QWidget *control : Page->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        if (control != Page->lblError) {
            EXPECT_TRUE(control->isVisible()) << control->metaObject()->className();
        }
    }

    // Hidden, it reads nothing; a refresh asked meanwhile happens once as it shows again.
    Host->hide();
    // Two refreshes while hidden mark the page as due and cause a single read on showing; a later
    // hide and show with no refresh asked reads nothing.
    Page->Refresh();
    Page->Refresh();
    EXPECT_EQ(Source.Requests.size(), 1u);
    Host->show();
    EXPECT_EQ(Source.Requests.size(), 2u);
    Host->hide();
    Host->show();
    EXPECT_EQ(Source.Requests.size(), 2u) << "nothing asked while hidden";
    Page->Refresh();
    EXPECT_EQ(Source.Requests.size(), 3u);
}

// The adapter list starts with all adapters, followed by the source's names in their order.
TEST_F(HistoryPageShownTest, TheChoicesAreAllAdaptersThenEachOneWithHistory)
{
    EXPECT_EQ(Items(Page->cmbAdapter),
              (QStringList{u"All adapters"_s, u"eth0"_s, u"lo"_s, u"wlan0"_s}));
    EXPECT_EQ(Items(Page->cmbPeriods), (QStringList{u"Days"_s, u"Months"_s}));
    using TRequest = TFakeHistorySource::TRequest;
    EXPECT_EQ(Source.Requests, (std::vector<TRequest>{{THistoryPeriod::Days, std::nullopt}}))
        << "all adapters (the source leaves the loopback out) by days";

    // Each pick reads again with the current adapter and period; "all adapters" is asked as no
    // adapter at all.
    Pick(Page->cmbAdapter, u"eth0"_s);
    Pick(Page->cmbPeriods, u"Months"_s);
    Pick(Page->cmbAdapter, u"All adapters"_s);
    EXPECT_EQ(Source.Requests,
              (std::vector<TRequest>{{THistoryPeriod::Days, std::nullopt},
                                     {THistoryPeriod::Days, u"eth0"_s},
                                     {THistoryPeriod::Months, u"eth0"_s},
                                     {THistoryPeriod::Months, std::nullopt}}));
    EXPECT_EQ(Page->ShownRows(), Source.Of(THistoryPeriod::Months));

    // A new adapter joins the list and the choice stays; one whose history has gone takes
    // the choice back to all of them.
    Pick(Page->cmbAdapter, u"wlan0"_s);
    // A refresh reads the adapter names again and keeps the chosen one while it is still listed.
    Source.AdapterNames = {u"eth0"_s, u"eth1"_s, u"lo"_s, u"wlan0"_s};
    Page->Refresh();
    EXPECT_EQ(Page->cmbAdapter->currentText(), u"wlan0"_s);
    EXPECT_EQ(Page->cmbAdapter->count(), 5);
    EXPECT_EQ(Source.Requests.back(), (TRequest{THistoryPeriod::Months, u"wlan0"_s}));
    // Once the chosen adapter is no longer listed, the choice falls back to all adapters and the
    // read uses no adapter.
    Source.AdapterNames = {u"eth0"_s, u"lo"_s};
    Page->Refresh();
    EXPECT_EQ(Page->cmbAdapter->currentText(), u"All adapters"_s);
    EXPECT_EQ(Source.Requests.back(), (TRequest{THistoryPeriod::Months, std::nullopt}));
}

// Amounts change unit at 1024: 3 GB plus 200 MB is 3272 MB, shown as 3.20 GB, while 1000 octets
// stay in B as 1,000.00 B.
TEST_F(HistoryPageShownTest, TheTableShowsEachPeriodInTheUsersFormats)
{
    const QAbstractItemModel *model = Page->Table->model();
    ASSERT_EQ(model->rowCount(), 3);
    ASSERT_EQ(model->columnCount(), 4);
    const QStringList headers{u"Day"_s, u"Received"_s, u"Sent"_s, u"Total"_s};
    for (int column = 0; column < 4; ++column)
        EXPECT_EQ(model->headerData(column, Qt::Horizontal).toString(), headers[column]);
    const std::vector<QStringList> days{
        {u"12/14/2026"_s, u"3.00 GB"_s, u"200.00 MB"_s, u"3.20 GB"_s},
        {u"12/15/2026"_s, u"512.00 MB"_s, u"0.00 B"_s, u"512.00 MB"_s},
        {u"12/16/2026"_s, u"1.50 GB"_s, u"1,000.00 B"_s, u"1.50 GB"_s}};
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 4; ++column)
            EXPECT_EQ(Cell(model, row, column), days[size_t(row)][column]) << row << "," << column;
    }
    // Only the horizontal part of the alignment is compared, so amounts must be right-aligned
    // whatever the vertical flag is.
    EXPECT_EQ(model->data(model->index(0, 1), Qt::TextAlignmentRole).value<Qt::Alignment>()
                  & Qt::AlignHorizontal_Mask,
              Qt::AlignRight);

    // Months change the first column's title and use the month pattern; 5 GB plus 201 MB rounds to
    // 5.20 GB.
    Pick(Page->cmbPeriods, u"Months"_s);
    EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), u"Month"_s);
    ASSERT_EQ(model->rowCount(), 2);
    EXPECT_EQ(Cell(model, 0, 0), u"11/2026"_s);
    EXPECT_EQ(Cell(model, 1, 0), u"12/2026"_s);
    EXPECT_EQ(Cell(model, 1, 3), u"5.20 GB"_s);

    // Another user's formats: day first, a comma for the decimals.
    Format = TFormatSettings{u'.', u',', u"dd.MM.yyyy"_s, u"HH:mm:ss"_s};
    // The page reads the format when it is built, so it is rebuilt and shown again to take up the
    // new one.
    CreatePage();
    Show();
    model = Page->Table->model();
    EXPECT_EQ(Cell(model, 2, 0), u"16.12.2026"_s);
    EXPECT_EQ(Cell(model, 2, 2), u"1.000,00 B"_s);
    Pick(Page->cmbPeriods, u"Months"_s);
    EXPECT_EQ(Cell(model, 1, 0), u"12.2026"_s);
}

// MonthFormat drops the day field together with the separator that joined it to its neighbour,
// drops a weekday field too, keeps quoted text, and falls back to year-dash-month when nothing but
// the day is left.
TEST(HistoryMonthFormat, TheDayLeavesWithTheSeparatorThatJoinedIt)
{
    const std::pair<const char16_t *, const char16_t *> cases[] = {
        {u"M/d/yyyy", u"M/yyyy"},
        {u"dd.MM.yyyy", u"MM.yyyy"},
        {u"yyyy-MM-dd", u"yyyy-MM"},
        {u"d MMM yyyy", u"MMM yyyy"},
        {u"d. M. yyyy", u"M. yyyy"},
        {u"yyyy. MM. dd.", u"yyyy. MM."},
        {u"dd/MM/yy", u"MM/yy"},
        {u"d.M.yyyy 'г.'", u"M.yyyy 'г.'"},
        {u"ddd, M/d/yyyy", u"M/yyyy"},
        {u"'day' d/M", u"'day' M"},
        {u"d", u"yyyy-MM"},
    };
    for (const auto &[pattern, month] : cases) {
        EXPECT_EQ(THistoryPage::MonthFormat(QString::fromUtf16(pattern)), QString::fromUtf16(month))
            << QString::fromUtf16(pattern).toStdString();
    }
}

TEST_F(HistoryPageShownTest, AScreenReaderReadsTheTableCellByCell)
{
    QAccessibleInterface *table = QAccessible::queryAccessibleInterface(Page->Table);
    ASSERT_NE(table, nullptr);
    // The table's accessible name says what it holds; each cell's name is its shown text, and each
    // column description is the header title.
    EXPECT_EQ(table->text(QAccessible::Name), u"Received and sent per day, table"_s);
    QAccessibleTableInterface *cells = table->tableInterface();
    ASSERT_NE(cells, nullptr);
    EXPECT_EQ(cells->rowCount(), 3);
    EXPECT_EQ(cells->columnCount(), 4);
    EXPECT_EQ(cells->columnDescription(2), u"Sent"_s);
    QAccessibleInterface *cell = cells->cellAt(2, 1);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->text(QAccessible::Name), u"1.50 GB"_s);
    EXPECT_EQ(cells->cellAt(0, 0)->text(QAccessible::Name), u"12/14/2026"_s);

    // Every control a screen reader reaches must have a name.
    for (QWidget *control :
         std::initializer_list<QWidget *>{Page->cmbAdapter, Page->cmbPeriods, Page->ExportButton,
                                          Page->Chart, Page->cmbPeriodDay}) {
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(control);
        ASSERT_NE(face, nullptr);
        EXPECT_FALSE(face->text(QAccessible::Name).isEmpty()) << control->metaObject()->className();
    }
    // The chart describes its latest period's values and how many periods it holds, counted from
    // the first.
    EXPECT_EQ(Page->Chart->accessibleDescription(),
              u"12/16/2026: Received 1.50 GB, Sent 1,000.00 B; 3 periods from 12/14/2026"_s);
}

// Qt's bridge to the Linux accessibility bus takes the cell that the table gives for a row
// and a column without looking, for places outside the table too: the row and column of a
// child index (its arithmetic leaves the headers out, so the last rows' indices fall past the
// end), the span at a header's row (-1), a row that a shorter table no longer has. Nothing
// there ended the program.
TEST_F(HistoryPageShownTest, EveryQuestionOfAScreenReaderAboutTheTableFindsACell)
{
    QAccessibleInterface *table = QAccessible::queryAccessibleInterface(Page->Table);
    ASSERT_NE(table, nullptr);
    QAccessibleTableInterface *cells = table->tableInterface();
    ASSERT_NE(cells, nullptr);
    // Returns the cell's table interface, or null when the table gives no cell at all.
    const auto cellAt = [&](int row, int column) -> QAccessibleTableCellInterface * {
        QAccessibleInterface *cell = cells->cellAt(row, column);
        return cell ? cell->tableCellInterface() : nullptr;
    };
    const int columns = cells->columnCount();
    ASSERT_EQ(columns, 4);
    // Dividing a child index by the column count can point past the last row: with four rows of
    // five children, index 15 gives row 3. Every such question must still get a cell.
    for (int index = 0; index < table->childCount(); ++index)
        EXPECT_NE(cellAt(index / columns, index % columns), nullptr) << "child " << index;
    const std::pair<int, int> outside[]
        = {{-1, 0}, {-1, -1}, {3, 0}, {3, 3}, {40, 1}, {0, -1}, {0, 4}};
    for (const auto &[row, column] : outside) {
        const QAccessibleTableCellInterface *cell = cellAt(row, column);
        ASSERT_NE(cell, nullptr) << row << ", " << column;
        EXPECT_EQ(cell->rowIndex(), -1);
        EXPECT_EQ(cell->rowExtent(), 0);
        EXPECT_EQ(cell->columnExtent(), 0);
        EXPECT_FALSE(cell->isSelected());
    }

    // Inside, each cell is the child that the view's own focus and selection events count:
    // the corner and the column headers first, then each row's header and cells.
    const QAbstractItemModel *model = Page->Table->model();
    for (int row = 0; row < cells->rowCount(); ++row) {
        for (int column = 0; column < columns; ++column) {
            QAccessibleInterface *cell = cells->cellAt(row, column);
            const int index = table->indexOfChild(cell);
            // Child 0 is the corner and children 1 to 4 are the column headers; each row then has
            // its own header before its cells, so row 0, column 0 is (0+1)*5+0+1 = 6.
            EXPECT_EQ(index, (row + 1) * (columns + 1) + column + 1);
            EXPECT_EQ(table->child(index), cell);
            EXPECT_EQ(cell->text(QAccessible::Name), Cell(model, row, column));
            EXPECT_EQ(cell->tableCellInterface()->rowIndex(), row);
            EXPECT_EQ(cell->tableCellInterface()->columnIndex(), column);
            EXPECT_EQ(cell->tableCellInterface()->rowExtent(), 1);
            const QList<QAccessibleInterface *> header
                = cell->tableCellInterface()->columnHeaderCells();
            ASSERT_EQ(header.size(), 1);
            EXPECT_EQ(header[0]->text(QAccessible::Name), cells->columnDescription(column));
            // Each column's header is child column + 1, right after the corner.
            EXPECT_EQ(table->indexOfChild(header[0]), column + 1);
        }
    }
    // A shorter table: its cells say what it shows, and the rows it no longer has are empty.
    Pick(Page->cmbPeriods, u"Months"_s);
    EXPECT_EQ(cells->rowCount(), 2);
    EXPECT_EQ(cells->cellAt(1, 0)->text(QAccessible::Name), Cell(model, 1, 0));
    ASSERT_NE(cellAt(2, 0), nullptr);
    EXPECT_EQ(cellAt(2, 0)->rowExtent(), 0);
}

// Refresh compares the new rows with those shown and emits only the model signals that the change
// needs.
TEST_F(HistoryPageShownTest, ARefreshChangesOnlyWhatChanged)
{
    QAbstractItemModel *model = Page->Table->model();
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(model, &QAbstractItemModel::dataChanged);
    QSignalSpy inserts(model, &QAbstractItemModel::rowsInserted);
    // A selected row lets the test see that appending leaves the selection where it was.
    Page->Table->selectRow(1);

    Page->Refresh();
    EXPECT_EQ(resets.size() + changes.size() + inserts.size(), 0) << "the same rows";

    // Today grows, then a new day begins: the view keeps its selection and its place.
    std::vector<THistoryRow> &rows = Source.Of(THistoryPeriod::Days);
    // Growing the last row changes only that row: one dataChanged, starting at row 2.
    rows.back().Received += 1024;
    Page->Refresh();
    EXPECT_EQ(changes.size(), 1);
    EXPECT_EQ(changes.front().at(0).toModelIndex().row(), 2);
    // A new last row is inserted without a reset, so the selection stays on row 1.
    rows.push_back({QDate(2026, 12, 17), 1, 2});
    Page->Refresh();
    EXPECT_EQ(inserts.size(), 1);
    EXPECT_EQ(resets.size(), 0);
    EXPECT_EQ(Page->Table->selectionModel()->selectedRows().value(0).row(), 1);
    EXPECT_EQ(Cell(model, 3, 0), u"12/17/2026"_s);
    ASSERT_EQ(Page->Chart->Periods().size(), 4u);
    EXPECT_EQ(Page->Chart->Periods().back().Title, u"12/17/2026"_s);
    // The chart follows the same rows: period 2's received value includes the 1024 octets added.
    EXPECT_EQ(Page->Chart->Periods()[2].First, double(1536 * MB + 1024));

    // An older period changed (a prune, another adapter's store): the whole table again.
    rows.erase(rows.begin());
    Page->Refresh();
    // Losing the first row shifts every row, which the page answers with one reset.
    EXPECT_EQ(resets.size(), 1);
    EXPECT_EQ(model->rowCount(), 3);
    EXPECT_EQ(Page->Chart->Periods().front().Title, u"12/15/2026"_s);
}

// The view starts scrolled to the newest row, and follows new rows only while it is at the bottom.
TEST_F(HistoryPageTest, ALongHistoryShowsItsLatestPeriodsAtTheBottom)
{
    Source.Of(THistoryPeriod::Days).clear();
    for (int day = 0; day < 60; ++day)
        Source.Of(THistoryPeriod::Days).push_back({QDate(2026, 10, 1).addDays(day), 1, 1});
    Show();
    const QScrollBar *scroll = Page->Table->verticalScrollBar();
    // Sixty rows are more than the table can show, so the scroll bar has a range to test.
    ASSERT_GT(scroll->maximum(), 0);
    EXPECT_EQ(scroll->value(), scroll->maximum());
    Source.Of(THistoryPeriod::Days).push_back({QDate(2026, 11, 30), 5, 5});
    Page->Refresh();
    EXPECT_EQ(scroll->value(), scroll->maximum()) << "a new day in view";

    // The user looks back: a new day does not take the view away.
    Page->Table->verticalScrollBar()->setValue(0);
    // With the view at the top, a new row leaves the scroll position at 0.
    Source.Of(THistoryPeriod::Days).push_back({QDate(2026, 12, 1), 5, 5});
    Page->Refresh();
    EXPECT_EQ(scroll->value(), 0);
}

TEST_F(HistoryPageShownTest, TheChartDrawsReceivedAndSentInTheQuotaPagesColours)
{
    const TBarChart *chart = Page->Chart;
    ASSERT_EQ(chart->Periods().size(), 3u);
    const QImage image = Page->Chart->grab().toImage();
    const QRect plot = chart->PlotRect();
    // Bars are measured upward from the pixel above the plot's bottom edge, so the tallest bar
    // fills the plot's height less one.
    const int room = plot.height() - 1;
    // The latest day: 1.5 GB received, 1000 octets sent; the top is the 3 GB of the first.
    EXPECT_EQ(chart->TopValue(), double(3 * GB));
    struct TCase
    {
        int Period;
        bool Sent;
        int Height;
    };
    // Heights scale with value over the top: the first day's 3 GB fills the room, 1.5 GB fills
    // half, 200 MB fills 200/3072 of it rounded, and 1000 octets, far below a pixel, still shows
    // as one.
    for (const TCase &bar :
         {TCase{0, false, room}, TCase{2, false, int(std::lround(room / 2.0))}, TCase{2, true, 1},
          TCase{0, true, int(std::lround(room * 200.0 / 3072))}}) {
        const QRect where = chart->BarRect(bar.Period, bar.Sent);
        ASSERT_FALSE(where.isEmpty());
        const QColor colour = bar.Sent ? Green : Purple;
        const int x = where.center().x();
        int height = 0;
        // Counts pixels of the bar's colour up the bar's middle column until another colour
        // appears.
        while (image.pixelColor(x, plot.bottom() - 1 - height) == colour)
            ++height;
        EXPECT_EQ(height, bar.Height) << bar.Period << (bar.Sent ? " sent" : " received");
    }
    // A zero value gets no bar, yet the next day's sent bar still lies further right.
    EXPECT_TRUE(chart->BarRect(1, true).isEmpty()) << "nothing sent that day";
    EXPECT_GT(chart->BarRect(2, true).left(), chart->BarRect(1, true).left());

    // By months the labels are short month names while the titles keep the month pattern; the top
    // becomes the larger month's 40 GB.
    Pick(Page->cmbPeriods, u"Months"_s);
    ASSERT_EQ(chart->Periods().size(), 2u);
    EXPECT_EQ(chart->Periods().back().Label, u"Dec"_s);
    EXPECT_EQ(chart->Periods().back().Title, u"12/2026"_s);
    EXPECT_EQ(chart->TopValue(), double(40 * GB));
}

// A store error puts its text on the error line in place of the offline note, empties the table
// and chart, and leaves every control enabled so another read can be asked for.
TEST_F(HistoryPageTest, AStoreThatFailsSaysSoInOneLineAndThePageStaysUsable)
{
    Source.AdapterNames = {u"eth0"_s};
    Source.ErrorText = u"History unavailable: the database is read-only"_s;
    Show();
    EXPECT_TRUE(Page->lblError->isVisible());
    EXPECT_FALSE(Page->lblOffline->isVisible()) << "the line holds the error";
    EXPECT_EQ(Page->lblError->text(), Source.ErrorText);
    EXPECT_EQ(Page->Table->model()->rowCount(), 0);
    EXPECT_EQ(Page->Chart->accessibleDescription(), u"No traffic recorded"_s);
    for (QWidget *control : std::initializer_list<QWidget *>{
             Page->cmbAdapter, Page->cmbPeriods, Page->ExportButton, Page->cmbPeriodDay})
        EXPECT_TRUE(control->isEnabled());
    Pick(Page->cmbAdapter, u"eth0"_s);
    // The pick still reads: one request when the page showed and one for eth0.
    EXPECT_EQ(Source.Requests.size(), 2u);

    // A store that throws: its message, however long, in one line; the whole of it for the
    // screen reader and as the hint.
    const std::string longer = "History unavailable: unable to open database file "
                               "/home/someone/.local/share/orvalis/a/very/deep/folder/that/"
                               "goes/on/history.sqlite (disk I/O error)\nsecond line";
    // Throw makes the fake's Adapters raise with this text.
    Source.Throw = longer.c_str();
    Page->Refresh();
    // simplified turns the newline and runs of spaces into single spaces; the tooltip and the
    // accessible name must match that.
    const QString whole = QString::fromStdString(longer).simplified();
    EXPECT_TRUE(Page->lblError->isVisible());
    EXPECT_LE(Page->lblError->geometry().right(), Page->width() - 1);
    // Less than two line spacings means a single line; the text shown there is cut off with an
    // ellipsis.
    EXPECT_LT(Page->lblError->height(), 2 * Page->lblError->fontMetrics().lineSpacing());
    EXPECT_TRUE(Page->lblError->text().endsWith(u'\u2026'));
    EXPECT_EQ(Page->lblError->toolTip(), whole);
    QAccessibleInterface *line = QAccessible::queryAccessibleInterface(Page->lblError);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(QAccessible::Name), whole);

    // With the store working again the error line goes and the offline note returns, and no
    // message box was raised at any point.
    Source.Throw = nullptr;
    Source.ErrorText.clear();
    Source.Of(THistoryPeriod::Days, u"eth0"_s) = Days(QDate(2026, 12, 16), {{1, 2}});
    Page->Refresh();
    EXPECT_FALSE(Page->lblError->isVisible());
    EXPECT_TRUE(Page->lblOffline->isVisible());
    EXPECT_EQ(Page->Table->model()->rowCount(), 1);
    EXPECT_TRUE(Errors.isEmpty()) << "a line on the page, not a box";
}

class HistoryExportTest : public HistoryPageShownTest
{
protected:
    // Every entry in the folder, hidden ones included, so any leftover temporary file would show.
    QStringList Files() const
    {
        return QDir(Folder.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
    QByteArray Written(const QString &name) const
    {
        QFile file(Folder.filePath(name));
        // When the file cannot be opened, a placeholder text makes the comparison fail in a
        // readable way.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
    }
    QTemporaryDir Folder;
};

// The export asks for a place once, suggesting a name in the home folder made from the adapter
// ("all" for all adapters) and the period, and writes the shown rows under a header line.
TEST_F(HistoryExportTest, TheShownTableIsWrittenAsCsvWithRawOctetsAndIsoDates)
{
    ExportAnswer = Folder.filePath(u"days.csv"_s);
    QTest::mouseClick(Page->ExportButton, Qt::LeftButton);
    EXPECT_EQ(Asked, 1);
    EXPECT_EQ(Suggested, QDir::home().filePath(u"orvalis-all-days.csv"_s));
    // Raw octets: 3 GB is 3221225472, and the total is received plus sent, 3221225472 + 209715200
    // = 3430940672.
    EXPECT_EQ(Written(u"days.csv"_s),
              QByteArray("period,received,sent,total\n"
                         "2026-12-14,3221225472,209715200,3430940672\n"
                         "2026-12-15,536870912,0,536870912\n"
                         "2026-12-16,1610612736,1000,1610613736\n"));

    // The adapter chosen, by months; the largest counts add up beyond 64 bits exactly.
    constexpr quint64 Most = std::numeric_limits<quint64>::max();
    Source.Of(THistoryPeriod::Months, u"wlan0"_s)
        = {{QDate(2025, 1, 1), 0, 0}, {QDate(2026, 12, 1), Most, Most}};
    Pick(Page->cmbAdapter, u"wlan0"_s);
    Pick(Page->cmbPeriods, u"Months"_s);
    ExportAnswer = Folder.filePath(u"months.csv"_s);
    Page->ExportButtonClick();
    EXPECT_EQ(Suggested, QDir::home().filePath(u"orvalis-wlan0-months.csv"_s));
    // Twice 18446744073709551615 is 36893488147419103230, one bit past 64, printed in full.
    EXPECT_EQ(Written(u"months.csv"_s),
              QByteArray("period,received,sent,total\n"
                         "2025-01,0,0,0\n"
                         "2026-12,18446744073709551615,18446744073709551615,"
                         "36893488147419103230\n"));

    // Over an existing file, all of it replaced.
    ExportAnswer = Folder.filePath(u"days.csv"_s);
    // One row is kept and the page refreshed, so the page shows it before the export writes over
    // days.csv.
    Source.Of(THistoryPeriod::Months, u"wlan0"_s).resize(1);
    Page->Refresh();
    Page->ExportButtonClick();
    EXPECT_EQ(Written(u"days.csv"_s), QByteArray("period,received,sent,total\n2025-01,0,0,0\n"));
    // Only the two named files exist, so the write left no other file behind.
    EXPECT_EQ(Files(), (QStringList{u"days.csv"_s, u"months.csv"_s}));
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
}

// An empty answer means the user cancelled: asked once, with nothing written and nothing reported.
TEST_F(HistoryExportTest, ACancelWritesNothingAndAPlaceThatCannotBeWrittenIsReported)
{
    ExportAnswer.clear();
    QTest::mouseClick(Page->ExportButton, Qt::LeftButton);
    EXPECT_EQ(Asked, 1);
    EXPECT_TRUE(Files().isEmpty());
    EXPECT_TRUE(Errors.isEmpty());

    // Places that no one can write, root included: inside a file, and a folder's own name.
    QFile blocker(Folder.filePath(u"file"_s));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.write("kept");
    blocker.close();
    ASSERT_TRUE(QDir(Folder.path()).mkdir(u"folder"_s));
    // Each place yields exactly one error naming it, creates nothing beside the two entries, and
    // leaves the blocking file's content as it was.
    for (const QString &place :
         {Folder.filePath(u"file/export.csv"_s), Folder.filePath(u"folder"_s)}) {
        // Cleared for each place, so each place must report exactly once.
        Errors.clear();
        ExportAnswer = place;
        QTest::mouseClick(Page->ExportButton, Qt::LeftButton);
        EXPECT_EQ(Errors, QStringList{u"Unable to write to %1."_s.arg(place)});
        EXPECT_EQ(Files(), (QStringList{u"file"_s, u"folder"_s})) << "nothing left beside";
        EXPECT_TRUE(QDir(Folder.filePath(u"folder"_s)).isEmpty());
        EXPECT_EQ(Written(u"file"_s), QByteArray("kept"));
    }
}

// The period-day list offers never and days 1 to 31; SetQuotaPeriodDay shows the out-of-range days
// 0, 32 and -1 as never, and none of these calls emits the signal.
TEST_F(HistoryPageShownTest, ThePeriodDayTellsTheUsersPickOnly)
{
    QComboBox *day = Page->cmbPeriodDay;
    QStringList expected{u"never"_s};
    for (int i = 1; i <= 31; ++i)
        expected << QString::number(i);
    EXPECT_EQ(Items(day), expected);
    EXPECT_EQ(day->currentText(), u"never"_s) << "the default";
    QSignalSpy told(Page, &THistoryPage::QuotaPeriodDayChanged);

    for (const auto &[set, shown] :
         {std::pair{31, u"31"_s}, std::pair{1, u"1"_s}, std::pair{0, u"never"_s},
          std::pair{32, u"never"_s}, std::pair{-1, u"never"_s}}) {
        Page->SetQuotaPeriodDay(set);
        EXPECT_EQ(day->currentText(), shown) << set;
    }
    EXPECT_EQ(told.size(), 0) << "a day set by the window is not the user's";

    // From the keyboard, as a user picks: down from "never", then back.
    Host->activateWindow();
    // The window is activated and the list focused so that the key clicks reach the list as a
    // user's would.
    day->setFocus();
    // Down from never picks 1, End picks 31 and Home returns to never, reported as 0; each is the
    // user's pick, so each signals.
    QTest::keyClick(day, Qt::Key_Down);
    QTest::keyClick(day, Qt::Key_End);
    QTest::keyClick(day, Qt::Key_Home);
    ASSERT_EQ(told.size(), 3);
    EXPECT_EQ(told.at(0).at(0).toInt(), 1);
    EXPECT_EQ(told.at(1).at(0).toInt(), 31);
    EXPECT_EQ(told.at(2).at(0).toInt(), 0);
    EXPECT_EQ(Page->QuotaPeriodDay(), 0);
}

// The caption gives the period's start in the short date pattern; received and sent sit side by
// side in the quota colours.
TEST_F(HistoryPageShownTest, TheCurrentPeriodShowsItsStartAndTotals)
{
    Page->SetCurrentPeriod(QDate(2026, 12, 1), 1.5L * GB, 300.0L * MB);
    EXPECT_EQ(Page->lblCurrentPeriod->text(), u"Current period, since 12/1/2026:"_s);
    EXPECT_EQ(Page->lblPeriodReceived->text(), u"1.50 GB received,"_s);
    EXPECT_EQ(Page->lblPeriodSent->text(), u"300.00 MB sent"_s);
    EXPECT_GT(Page->lblPeriodSent->x(), Page->lblPeriodReceived->geometry().right());
    EXPECT_EQ(Page->lblPeriodReceived->palette().color(QPalette::WindowText), Purple);
    EXPECT_EQ(Page->lblPeriodSent->palette().color(QPalette::WindowText), Green);

    // With no start date, the caption speaks of the totals since they were last cleared.
    Page->SetCurrentPeriod(QDate(), 5, 0);
    EXPECT_EQ(Page->lblCurrentPeriod->text(), u"Quota totals, since they were last cleared:"_s);
    EXPECT_EQ(Page->lblPeriodReceived->text(), u"5.00 B received,"_s);
    EXPECT_EQ(Page->lblPeriodSent->text(), u"0.00 B sent"_s);
}

} // namespace
