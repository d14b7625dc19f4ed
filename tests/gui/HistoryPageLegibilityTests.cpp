/*
 * Checks that the History page's text fits where it is drawn. Needs measures a string in a
 * widget's own font, and each test compares that with the room the widget's style gives. The
 * strings come from the widest adapter names, amounts, dates and locale formats that the helpers
 * produce. Tests that vary the format rebuild the page with CreatePage so that it reads the new
 * one. The last test puts the page into the main window, checks that every control lies inside it,
 * and saves pictures for a person to look at when asked.
 */
#include "controls/BarChart.h"
#include "controls/StaticText.h"
#include "gui/HistoryPageFixture.h"
#include "platform/UserLocaleDetail.h"
#include "support/MainFormFixture.h"
#include "traffic/TrafficFormat.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionHeader>
#include <QTabWidget>
#include <QTableView>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// The width in whole pixels that text takes in the widget's font, rounded up so that a fractional
// advance never passes as fitting.
int Needs(const QWidget *widget, const QString &text)
{
    return int(std::ceil(QFontMetricsF(widget->font()).horizontalAdvance(text)));
}

// The room a list has for its current text: its edit field less the label's own margin.
int TextRoom(const QComboBox *list)
{
    // Only the options that change the edit field's rect are filled in before the style is asked
    // for it.
    QStyleOptionComboBox option;
    option.initFrom(list);
    option.editable = list->isEditable();
    option.frame = list->hasFrame();
    const QRect field = list->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                      QStyle::SC_ComboBoxEditField, list);
    return field.width() - 2;
}

// The room a cell's text has: its column less the item's margins on both sides.
int CellRoom(const QTableView *table, int column)
{
    // One more than the style's focus frame margin on each side; for example, a margin of 2 leaves
    // a 100-pixel column 94 pixels of text room.
    const int margin
        = table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1;
    return table->columnWidth(column) - 2 * margin;
}

// Thousands separator, decimal separator, date pattern and time pattern, in that order, so
// CommaDot prints 1,000.00 and DotComma prints 1.000,00.
const TFormatSettings CommaDot{u',', u'.', u"M/d/yyyy"_s, u"h:mm:ss AP"_s};
const TFormatSettings DotComma{u'.', u',', u"dd.MM.yyyy"_s, u"HH:mm:ss"_s};

// The widest amounts: every unit at its widest with four integer digits (the TB row has no
// ceiling), and the values just under each next unit.
std::vector<long double> WidestAmounts()
{
    // Zero, the largest amount still shown in B, and the last octet before MB start the list.
    std::vector<long double> values{0, 1023, 1048575};
    long double unit = 1;
    // Five units, from octets up to 1024^4, each adding just under 1024 of the unit, the octet
    // before the next unit and a four-digit integer part; at unit 1024 these are 1048565.76,
    // 1048575 and 9102213.12.
    for (int i = 0; i < 5; ++i, unit *= 1024) {
        values.push_back(1023.99L * unit);
        values.push_back(1024 * unit - 1);
        values.push_back(8888.88L * unit);
    }
    // Twice the largest 64-bit count, held in long double so that the sum does not wrap.
    values.push_back(18446744073709551615.0L * 2); // the largest total of two counts
    return values;
}

// The format settings of the C locale and of a comma locale, beside the two of the tests.
std::vector<TFormatSettings> Formats()
{
    // The C locale and two European locales add separators and date patterns that the two made-up
    // formats do not have.
    return {CommaDot, DotComma, FormatSettingsOf(QLocale::c()),
            FormatSettingsOf(QLocale(u"de_DE"_s)), FormatSettingsOf(QLocale(u"fr_FR"_s))};
}

// Every day of a year whose dates are widest: day and month with two digits each, and every
// month's name where the pattern spells it.
std::vector<QDate> WideDates()
{
    // The 28th exists in every month, so each month's name and number appears once.
    std::vector<QDate> dates;
    for (int month = 1; month <= 12; ++month)
        dates.push_back(QDate(2026, month, 28));
    return dates;
}

TEST_F(HistoryPageTest, EveryChoiceShowsWholeInItsList)
{
    // Interface names have at most 15 characters; those the system makes of hardware
    // addresses and container ids are the longest, each hexadecimal digit at its widest.
    Show();
    // A digit replaces the current widest only when it is strictly wider, so in a tie the earlier
    // digit stays.
    QChar widest = u'0';
    for (QChar digit : u"0123456789abcdef"_s) {
        if (Needs(Page->cmbAdapter, digit) > Needs(Page->cmbAdapter, widest))
            widest = digit;
    }
    // Twelve digits after a three-letter prefix make a 15-character name, the longest allowed.
    const QString hex(12, widest);
    QStringList choices{u"All adapters"_s,
                        u"enx"_s + hex,
                        u"br-"_s + hex,
                        u"wlx"_s + hex,
                        u"veth"_s + QString(11, widest),
                        u"enp0s31f6"_s};
    for (const QString &text : choices)
        EXPECT_LE(Needs(Page->cmbAdapter, text), TextRoom(Page->cmbAdapter)) << text.toStdString();
    // Every item of the period list and of the period-day list must fit, since any of them can
    // become the shown text.
    for (QComboBox *list : {Page->cmbPeriods, Page->cmbPeriodDay}) {
        for (int i = 0; i < list->count(); ++i)
            EXPECT_LE(Needs(list, list->itemText(i)), TextRoom(list))
                << list->itemText(i).toStdString();
    }
}

TEST_F(HistoryPageTest, EveryValueAndDateShowsWholeInItsColumn)
{
    Show();
    const QTableView *table = Page->Table;
    // SCOPED_TRACE tags each failure with the date pattern of the format in use.
    for (const TFormatSettings &format : Formats()) {
        SCOPED_TRACE(format.ShortDateFormat.toStdString());
        for (long double value : WidestAmounts()) {
            const QString text = FormatBytes(value, format);
            // Columns 1 to 3 hold received, sent and total, so every amount must fit each of them.
            for (int column = 1; column < 4; ++column)
                EXPECT_LE(Needs(table, text), CellRoom(table, column)) << text.toStdString();
        }
        // Dates are written with the system locale, so any month names in a pattern follow it.
        const QLocale locale = QLocale::system();
        for (QDate date : WideDates()) {
            // Both the day pattern and the month pattern made from it are shown in the first
            // column.
            for (const QString &pattern :
                 {format.ShortDateFormat, THistoryPage::MonthFormat(format.ShortDateFormat)}) {
                const QString text = locale.toString(date, pattern);
                EXPECT_LE(Needs(table, text), CellRoom(table, 0)) << text.toStdString();
            }
        }
    }

    // The column titles beside their sort indicator's room.
    const QHeaderView *header = table->horizontalHeader();
    for (int column = 0; column < 4; ++column) {
        QStyleOptionHeader option;
        option.initFrom(header);
        // The label rect the style returns is what the section leaves once the sort indicator has
        // its room.
        option.rect = QRect(0, 0, header->sectionSize(column), header->height());
        option.section = column;
        option.text = table->model()->headerData(column, Qt::Horizontal).toString();
        const QRect label
            = header->style()->subElementRect(QStyle::SE_HeaderLabel, &option, header);
        EXPECT_LE(Needs(header, option.text), label.width()) << option.text.toStdString();
    }
}

TEST_F(HistoryPageTest, TheCurrentPeriodAndTheNotesShowWholeOnThePage)
{
    Show();
    // Taken once from the first page; each rebuilt page gets the same host size and geometry.
    const QRect page = Page->rect();
    for (const TFormatSettings &format : Formats()) {
        // Setting Format alone changes nothing that is shown; CreatePage builds a new page that
        // reads it, and Show lays that page out.
        Format = format;
        CreatePage();
        Show();
        for (QDate start : WideDates()) {
            // 8888.88 times 1024^4 octets, the widest TB amount, for both received and sent.
            Page->SetCurrentPeriod(start, 8888.88L * 1099511627776.0L, 8888.88L * 1099511627776.0L);
            for (TStaticText *label :
                 {Page->lblCurrentPeriod, Page->lblPeriodReceived, Page->lblPeriodSent}) {
                EXPECT_LE(Needs(label, label->text()), label->contentsRect().width());
                EXPECT_TRUE(page.contains(label->geometry())) << label->text().toStdString();
            }
        }
    }
    // A null start date gives the longer caption, used when no period start is known; it must stay
    // inside the page and clear of the label beside it.
    Page->SetCurrentPeriod(QDate(), 1023.99L * 1048576, 1023.99L * 1048576);
    EXPECT_TRUE(page.contains(Page->lblCurrentPeriod->geometry()));
    EXPECT_TRUE(page.contains(Page->lblPeriodSent->geometry()));
    EXPECT_FALSE(Page->lblCurrentPeriod->geometry().intersects(Page->lblOfMonth->geometry()));
    EXPECT_LE(Needs(Page->lblOffline, Page->lblOffline->text()),
              Page->lblOffline->contentsRect().width());
    EXPECT_TRUE(page.contains(Page->lblOffline->geometry()));
}

TEST_F(HistoryPageTest, TheChartsLegendAndTopLineDoNotMeet)
{
    Show();
    const TBarChart *chart = Page->Chart;
    const QFontMetrics metrics = chart->fontMetrics();
    // The legend's width as the test counts it: each series' name plus 8, 3 and 10 pixels of fixed
    // room.
    int legend = 0;
    for (const TBarChart::TSeries &series : {chart->First(), chart->Second()})
        legend += 8 + 3 + metrics.horizontalAdvance(series.Name) + 10;
    for (const TFormatSettings &format : Formats()) {
        for (long double value : WidestAmounts()) {
            const QString top = FormatBytes(value, format);
            // The top value's text shares the line with the legend, so for every amount and format
            // the two together must fit the plot's width.
            EXPECT_LE(legend + metrics.horizontalAdvance(top), chart->PlotRect().width())
                << top.toStdString();
        }
    }
}

TEST_F(HistoryPageTest, CaptionsShowWholeAndApart)
{
    Show();
    QStyleOptionButton option;
    option.initFrom(Page->ExportButton);
    option.text = Page->ExportButton->text();
    // SE_PushButtonContents is the button's rect less its bevel and margins, which is the room its
    // caption has.
    const QRect room = Page->ExportButton->style()->subElementRect(QStyle::SE_PushButtonContents,
                                                                   &option, Page->ExportButton);
    EXPECT_LE(Needs(Page->ExportButton, option.text), room.width());

    std::vector<QWidget *> placed;
    // Hidden children are skipped; each visible one is checked against every one placed before it,
    // so each pair is compared once.
    for (QWidget *control : Page->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        if (!control->isVisible())
            continue;
        EXPECT_TRUE(Page->rect().contains(control->geometry()))
            << control->metaObject()->className();
        if (auto *label = qobject_cast<QLabel *>(control)) {
            EXPECT_LE(Needs(label, label->text()), label->contentsRect().width())
                << label->text().toStdString();
        }
        for (QWidget *other : placed) {
            EXPECT_FALSE(control->geometry().intersects(other->geometry()))
                << control->metaObject()->className() << " / " << other->metaObject()->className();
        }
        placed.push_back(control);
    }
}

// The page in the window, as the main window will hold it: its area, its face, its look.
class HistoryPageInWindowTest : public MainFormTest
{ };

TEST_F(HistoryPageInWindowTest, ThePageFitsTheWindowsPageArea)
{
    // A local store with three adapters and 75 days of made-up traffic for all of them together.
    TFakeHistorySource source;
    source.AdapterNames = {u"enp0s31f6"_s, u"lo"_s, u"wlp2s0"_s};
    std::vector<THistoryRow> &days = source.Of(THistoryPeriod::Days);
    for (int day = 0; day < 75; ++day) {
        // The wave runs from 0 to 2, so each day receives 0 to 1400 MB plus 9 MB per day number
        // and sends 40 to 220 MB.
        const double wave = 1.0 + std::sin(day / 4.0);
        days.push_back({QDate(2026, 10, 3).addDays(day), quint64((wave * 700 + day * 9) * 1048576),
                        quint64((wave * 90 + 40) * 1048576)});
    }
    auto *page = new THistoryPage({source, Format});
    // Inserted as the third tab of the window's page control and made current only after the form
    // shows, so it is built at the window's own size and font.
    Form->pc->insertTab(2, page, u"History"_s);
    page->SetQuotaPeriodDay(1);
    page->SetCurrentPeriod(QDate(2026, 12, 1), 5.25L * 1073741824, 812.4L * 1048576);
    Form->show();
    Form->pc->setCurrentWidget(page);
    QCoreApplication::processEvents();

    // The page is built only on its first show, so this fails if switching to the tab did not show
    // it.
    ASSERT_TRUE(page->Built());
    EXPECT_EQ(QFontInfo(page->Table->font()).family(), u"Liberation Sans Narrow"_s);
    // The page may grow with the window but must not be smaller than the fixture's 474 by 286
    // host.
    EXPECT_GE(page->width(), 474);
    EXPECT_GE(page->height(), 286);
    for (QWidget *control : page->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        EXPECT_TRUE(page->rect().contains(control->geometry()))
            << control->metaObject()->className() << " in " << page->width() << " x "
            << page->height();
    }
    // A picture for a person to look at, where one is asked for.
    const QString folder = qEnvironmentVariable("ORVALIS_HISTORY_PICTURES");
    // Pictures are saved only when the variable names a folder: the days view, then months with
    // three rows, then the page showing a store error.
    if (!folder.isEmpty()) {
        Form->grab().save(folder + u"/history-page.png"_s);
        source.Of(THistoryPeriod::Months)
            = {{QDate(2026, 10, 1), 21 * 1073741824ull, 3 * 1073741824ull},
               {QDate(2026, 11, 1), 26 * 1073741824ull, 4 * 1073741824ull},
               {QDate(2026, 12, 1), 5 * 1073741824ull, 812 * 1048576ull}};
        page->cmbPeriods->setCurrentIndex(1);
        // setCurrentIndex emits no activation, so the handler is called directly to load the
        // months.
        page->cmbPeriodsChange();
        Form->grab().save(folder + u"/history-page-months.png"_s);
        source.ErrorText = u"History unavailable: the database is read-only"_s;
        page->Refresh();
        Form->grab().save(folder + u"/history-page-error.png"_s);
    }
    delete page; // before the source it reads
}

} // namespace
