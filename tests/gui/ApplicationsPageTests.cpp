/*
 * Tests the applications page against a fake usage source. The fixture builds the page inside a
 * 474×286 host with a fixed set of today's rows, then each test shows the host and drives
 * refreshes, sorting, span picks or failures. Each test then checks what the table model, the
 * selection, the error label or the accessibility interface reports. The fake records every span
 * it is asked for, so tests can count reads, and it can throw to stand for a failing source. The
 * last test measures fonts to check that figures, headers and the note fit under two number
 * formats.
 */
#include "controls/StaticText.h"
#include "gui/HistoryPageFixture.h"
#include "pages/ApplicationsPage.h"
#include "traffic/TrafficFormat.h"

#include <QAccessible>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QTableView>
#include <QTest>

#include <cmath>
#include <map>
#include <stdexcept>

using namespace Qt::StringLiterals;

namespace {

// The applications' usage as a test sets it, per span; it keeps every span asked for.
class TFakeAppUsageSource : public TAppUsageSource
{
public:
    // operator[] inserts an empty list for an unset span, so a span the test never filled reads as
    // no rows.
    std::map<TAppUsageSpan, std::vector<TAppUsageRow>> Data;
    QString ErrorText;
    // When set, Rows throws runtime_error with this text, after recording the request.
    const char *Throw = nullptr;
    // Every span asked, in order, including reads that threw; tests count reads by its size and
    // check its last entry.
    std::vector<TAppUsageSpan> Requests;

    std::vector<TAppUsageRow> Rows(TAppUsageSpan span) override
    {
        Requests.push_back(span);
        if (Throw)
            throw std::runtime_error(Throw);
        return Data[span];
    }
    QString Error() override { return ErrorText; }
};

TAppUsageRow App(const QString &key, const QString &name, quint64 received, quint64 sent,
                 double rate = 0)
{
    // The third string is left empty; the rate comes last, so the Browser's 2048 shows as "2.00
    // KB/s" in the accessibility test.
    return {key, name, QString(), received, sent, rate};
}

TAppUsageRow Other(quint64 received, quint64 sent)
{
    // An empty key marks the row as Other; the page still lists it under the name "Other".
    return {QString(), QString(), QString(), received, sent, 0};
}

class ApplicationsPageTest
    : public ::testing::Test
    , protected TCapturedMessages
{
protected:
    void SetUp() override
    {
        Host = std::make_unique<QWidget>();
        Host->setFont(FormFont());
        // The host's 474×286 is the room that EveryTextShowsWhole and the error-label test measure
        // against.
        Host->resize(474, 286);
        Page = new TApplicationsPage(TApplicationsPageServices{Source, Format}, Host.get());
        Page->setGeometry(0, 0, 474, 286);
        // Other has the most: it still comes last.
        Source.Data[TAppUsageSpan::Today] = {
            App(u"org.example.Browser"_s, u"Browser"_s, 3000, 1000, 2048),
            Other(90000, 90000),
            App(u"NetworkManager.service"_s, u"NetworkManager.service"_s, 10, 20),
            App(u"org.example.Mail"_s, u"Mail"_s, 100, 9000),
        };
    }
    void TearDown() override { Host.reset(); }

    void Show()
    {
        Host->show();
        // The show event reaches the page only once events are processed; the page builds and
        // reads then.
        QApplication::processEvents();
    }
    QStringList ShownNames() const
    {
        QStringList names;
        // Column 0 holds the application's name.
        for (int row = 0; row < Page->Table->model()->rowCount(); ++row)
            names.append(Page->Table->model()->index(row, 0).data().toString());
        return names;
    }

    TFakeAppUsageSource Source;
    TFormatSettings Format;
    std::unique_ptr<QWidget> Host;
    TApplicationsPage *Page = nullptr;
};

TEST_F(ApplicationsPageTest, NothingIsBuiltOrReadUntilShownAndHiddenItReadsNothing)
{
    // Before the first show, a refresh neither builds the page nor reads the source.
    Page->Refresh();
    EXPECT_FALSE(Page->Built());
    EXPECT_TRUE(Source.Requests.empty());
    Show();
    ASSERT_TRUE(Page->Built());
    EXPECT_EQ(Source.Requests.size(), 1u);

    // Hidden, refreshes wait: one read when it shows again, none when nothing was asked.
    Host->hide();
    Page->Refresh();
    Page->Refresh();
    EXPECT_EQ(Source.Requests.size(), 1u);
    // The two refreshes made while hidden collapse into a single read on showing.
    Host->show();
    EXPECT_EQ(Source.Requests.size(), 2u);
    Host->hide();
    // With no refresh pending, showing again reads nothing.
    Host->show();
    EXPECT_EQ(Source.Requests.size(), 2u);
}

TEST_F(ApplicationsPageTest, EverySortKeepsOtherLast)
{
    Show();
    // The largest total first, by default.
    EXPECT_EQ(ShownNames(),
              (QStringList{u"Mail"_s, u"Browser"_s, u"NetworkManager.service"_s, u"Other"_s}));

    struct TCase
    {
        int Column;
        Qt::SortOrder Order;
        QStringList Names;
    };
    // Totals are Mail 9100, Browser 4000 and NetworkManager 30, which gives the default order
    // above. Column 1 runs by received (3000, 100, 10), column 2 by sent (9000, 1000, 20), and
    // column 4 by rate (2048, 0, 0). In column 4 the two zero rates keep name order in both
    // directions.
    const TCase cases[] = {
        {1, Qt::DescendingOrder, {u"Browser"_s, u"Mail"_s, u"NetworkManager.service"_s}},
        {1, Qt::AscendingOrder, {u"NetworkManager.service"_s, u"Mail"_s, u"Browser"_s}},
        {2, Qt::DescendingOrder, {u"Mail"_s, u"Browser"_s, u"NetworkManager.service"_s}},
        // Equal figures go by name, whichever way the column runs.
        {4, Qt::DescendingOrder, {u"Browser"_s, u"Mail"_s, u"NetworkManager.service"_s}},
        {4, Qt::AscendingOrder, {u"Mail"_s, u"NetworkManager.service"_s, u"Browser"_s}},
        {0, Qt::AscendingOrder, {u"Browser"_s, u"Mail"_s, u"NetworkManager.service"_s}},
        {0, Qt::DescendingOrder, {u"NetworkManager.service"_s, u"Mail"_s, u"Browser"_s}},
    };
    for (const TCase &c : cases) {
        Page->Table->sortByColumn(c.Column, c.Order);
        // The expected list leaves Other out and appends it, since every sort must keep it last.
        EXPECT_EQ(ShownNames(), c.Names + QStringList{u"Other"_s})
            << "column " << c.Column << (c.Order == Qt::AscendingOrder ? " up" : " down");
    }
}

TEST_F(ApplicationsPageTest, ARefreshKeepsTheSelectedApplicationSelectedWhereverItMoves)
{
    Show();
    // Row 1 is the Browser because the default order puts Mail first.
    Page->Table->selectRow(1); // Browser
    ASSERT_EQ(Page->Table->currentIndex().data().toString(), u"Browser"_s);

    // The Browser grows past Mail: rows move, the selection follows it.
    Source.Data[TAppUsageSpan::Today][0].Received = 50000;
    Page->Refresh();
    EXPECT_EQ(ShownNames().first(), u"Browser"_s);
    EXPECT_EQ(Page->Table->currentIndex().data().toString(), u"Browser"_s);
    const QModelIndexList selected = Page->Table->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected[0].data().toString(), u"Browser"_s);
    // Column 1 shows the received figure through FormatBytes with the page's own format.
    EXPECT_EQ(Page->Table->model()->index(0, 1).data().toString(), FormatBytes(50000, Format));

    // An application that appears makes a new table.
    Source.Data[TAppUsageSpan::Today].push_back(App(u"org.example.Chat"_s, u"Chat"_s, 1, 1));
    Page->Refresh();
    // Four applications plus Other.
    EXPECT_EQ(ShownNames().size(), 5);
    EXPECT_EQ(ShownNames().last(), u"Other"_s);
}

TEST_F(ApplicationsPageTest, EachSpanIsReadAsPicked)
{
    Source.Data[TAppUsageSpan::SinceStart] = {App(u"a"_s, u"A"_s, 5, 5)};
    Show();
    // Combo indices 0 to 3 map to Today, ThisMonth, BillingPeriod and SinceStart.
    const std::pair<int, TAppUsageSpan> picks[] = {
        {1, TAppUsageSpan::ThisMonth},
        {2, TAppUsageSpan::BillingPeriod},
        {3, TAppUsageSpan::SinceStart},
        {0, TAppUsageSpan::Today},
    };
    for (const auto &[index, span] : picks) {
        Page->cmbSpan->setCurrentIndex(index);
        Page->cmbSpanChange();
        EXPECT_EQ(Source.Requests.back(), span);
        EXPECT_EQ(Page->SelectedSpan(), span);
        // ThisMonth and BillingPeriod were never filled, so the fake gives no rows and the page
        // must show none.
        EXPECT_EQ(Page->ShownRows().size(), Source.Data[span].size());
    }
}

TEST_F(ApplicationsPageTest, WhatIsMissingIsOneLineAndTheTableStaysUsable)
{
    Source.ErrorText = u"Usage by application unavailable: the kernel has no socket diagnostics "
                       "for TCP (the tcp_diag module), so every octet goes to Other."_s;
    Source.Data[TAppUsageSpan::Today] = {Other(10, 10)};
    Show();
    ASSERT_TRUE(Page->lblError->isVisible());
    // The label stays within the host's width and under two line heights; the full text is also
    // kept in its tooltip.
    EXPECT_LE(Page->lblError->geometry().right(), 474);
    EXPECT_LT(Page->lblError->height(), 2 * Page->lblError->fontMetrics().height()) << "one line";
    EXPECT_EQ(Page->lblError->toolTip(), Source.ErrorText);
    EXPECT_EQ(ShownNames(), QStringList{u"Other"_s});

    // A source that throws shows its message and no rows; a good read clears both.
    Source.Throw = "the usage history cannot be read";
    Page->Refresh();
    // The thrown message replaces the source's error text in the label.
    EXPECT_EQ(Page->lblError->text(), u"the usage history cannot be read"_s);
    EXPECT_TRUE(ShownNames().isEmpty());
    Source.Throw = nullptr;
    Source.ErrorText.clear();
    Page->Refresh();
    EXPECT_FALSE(Page->lblError->isVisible());
    EXPECT_EQ(ShownNames(), QStringList{u"Other"_s});
}

TEST_F(ApplicationsPageTest, AScreenReaderReadsTheTableCellByCell)
{
    Show();
    QAccessibleInterface *table = QAccessible::queryAccessibleInterface(Page->Table);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->text(QAccessible::Name), u"Traffic per application, table"_s);
    QAccessibleTableInterface *cells = table->tableInterface();
    ASSERT_NE(cells, nullptr);
    // Three applications plus Other; column 4 is the rate column.
    EXPECT_EQ(cells->rowCount(), 4);
    EXPECT_EQ(cells->columnCount(), 5);
    EXPECT_EQ(cells->columnDescription(4), u"Now"_s);
    EXPECT_EQ(cells->cellAt(1, 0)->text(QAccessible::Name), u"Browser"_s);
    EXPECT_EQ(cells->cellAt(1, 4)->text(QAccessible::Name), u"2.00 KB/s"_s);
    EXPECT_EQ(cells->cellAt(3, 0)->text(QAccessible::Name), u"Other"_s);
    // Outside the table: an empty cell, never a crash.
    ASSERT_NE(cells->cellAt(4, 0), nullptr);
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(Page->cmbSpan);
    EXPECT_FALSE(list->text(QAccessible::Description).isEmpty());
}

// Every figure and caption shows whole in the window's face: the widest amounts in their
// columns, the headers, the note under the table in its two lines.
TEST_F(ApplicationsPageTest, EveryTextShowsWhole)
{
    // Two formats with swapped thousands and decimal separators.
    const TFormatSettings formats[] = {{u',', u'.', u"M/d/yyyy"_s, u"h:mm:ss AP"_s},
                                       {u'.', u',', u"dd.MM.yyyy"_s, u"HH:mm:ss"_s}};
    for (const TFormatSettings &format : formats) {
        TApplicationsPage page(TApplicationsPageServices{Source, format}, Host.get());
        page.setGeometry(0, 0, 474, 286);
        // The fixture's page is hidden so that only the page under test is shown in the host.
        Page->hide();
        Host->show();
        page.show();
        QApplication::processEvents();
        const QTableView *table = page.Table;
        const QFontMetricsF metrics(table->font());
        // A cell's text loses the focus frame's margin plus one pixel on each side.
        const int margin
            = table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1;
        const auto room = [&](int column) {
            return table->columnWidth(column) - 2 * margin;
        };
        long double unit = 1;
        // 1023.99 times 1024 to the powers 0 through 4 gives the widest amounts just below each of
        // the five powers of 1024 that the loop reaches.
        for (int step = 0; step < 5; ++step, unit *= 1024) {
            const QString amount = FormatBytes(1023.99L * unit, format);
            for (int column : {1, 2, 3})
                EXPECT_LE(std::ceil(metrics.horizontalAdvance(amount)), room(column))
                    << amount.toStdString();
            const QString rate = amount + u"/s"_s;
            EXPECT_LE(std::ceil(metrics.horizontalAdvance(rate)), room(4)) << rate.toStdString();
        }
        const QFontMetricsF header(table->horizontalHeader()->font());
        for (int column = 0; column < 5; ++column) {
            const QString caption = table->model()->headerData(column, Qt::Horizontal).toString();
            // The sort indicator takes its room beside the caption.
            EXPECT_LE(std::ceil(header.horizontalAdvance(caption)) + 16,
                      table->horizontalHeader()->sectionSize(column))
                << caption.toStdString();
        }
        // The note is wrapped at the label's width, with height 1000 as ample room; its bounding
        // height must fit the label.
        const QRect note = page.lblCounted->fontMetrics().boundingRect(
            QRect(0, 0, page.lblCounted->width(), 1000), Qt::TextWordWrap, page.lblCounted->text());
        EXPECT_LE(note.height(), page.lblCounted->height());
        EXPECT_LE(page.lblCounted->geometry().bottom(), 286);
        const QString longest = u"Since Orvalis started"_s;
        // Leaves 30 pixels beside the longest entry in the span list.
        EXPECT_LE(std::ceil(QFontMetricsF(page.cmbSpan->font()).horizontalAdvance(longest)) + 30,
                  page.cmbSpan->width());
    }
}

} // namespace
