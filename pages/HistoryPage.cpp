/*
 * Shows traffic history per day or per month, for all adapters or one, as a bar chart above a
 * table, with a CSV export and the quota period controls below. On first show the page builds its
 * controls and reads the source; each read refreshes the adapter list and then hands the rows to
 * THistoryTableModel. SetRows reports whether nothing, only the tail or the whole list changed, so
 * that ShowRows rebuilds only the chart periods that moved and keeps the table's scroll. The quota
 * day and current-period figures can be set before the page is built and are shown once it is.
 */
#include "pages/HistoryPage.h"

#include "controls/BarChart.h"
#include "controls/ErrorReport.h"
#include "controls/StaticText.h"
#include "pages/FormControls.h"
#include "traffic/TrafficFormat.h"

#include <QAbstractTableModel>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTableView>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace {

// The page's area in the window, as the other pages lay theirs out.
constexpr int PageWidth = 474;
// Pixel tops: choices, error line, chart (46 to 144), table (148 to 250) and the quota period row
// at 256.
constexpr int ChoicesTop = 4;
constexpr int StatusTop = 29;
constexpr int ChartTop = 46;
constexpr int ChartHeight = 98;
constexpr int TableTop = 148;
constexpr int TableHeight = 102;
constexpr int PeriodTop = 256;

// Item 0 of the adapter list; SelectedAdapter reads index 0 as no single adapter.
const QString AllAdapters = u"All adapters"_s;

enum TColumn { PeriodColumn, ReceivedColumn, SentColumn, TotalColumn, ColumnCount };

// A month in a short date pattern: the day's field goes, with the separator that joined it
// to the rest ("dd.MM.yyyy" -> "MM.yyyy", "M/d/yyyy" -> "M/yyyy", "yyyy-MM-dd" -> "yyyy-MM").
QString WithoutDay(const QString &pattern)
{
    // A run of one repeated letter outside quotes is a field ("dd", "MM"); everything else, quoted
    // text included, gathers into literal tokens.
    struct TToken
    {
        QString Text;
        bool Field = false;
    };
    std::vector<TToken> tokens;
    bool quoted = false;
    for (QChar c : pattern) {
        // The quote itself is literal and toggles quoting, so letters between quotes never count
        // as fields.
        const bool field = !quoted && c != u'\'' && c.isLetter();
        if (c == u'\'')
            quoted = !quoted;
        // A new token starts when literal turns to field or back, or when a field's letter
        // changes, so "dMM" gives "d" and "MM".
        if (tokens.empty() || tokens.back().Field != field
            || (field && tokens.back().Text.back() != c))
            tokens.push_back({QString(c), field});
        else
            tokens.back().Text.append(c);
    }
    // Each field starting with 'd' is removed with one separator. "dd.MM.yyyy" gives tokens dd .
    // MM . yyyy; dd comes first, so it goes with the "." after it, leaving "MM.yyyy". In
    // "yyyy-MM-dd", dd goes with the "-" before it, leaving "yyyy-MM".
    for (size_t i = 0; i < tokens.size();) {
        if (!tokens[i].Field || tokens[i].Text.front() != u'd') {
            ++i;
            continue;
        }
        // A day field at the start, or after only a leading literal, takes the separator after it;
        // elsewhere it takes the one before.
        const bool first = i == 0 || (i == 1 && !tokens[0].Field);
        size_t from = i;
        size_t to = i + 1;
        if (!first && !tokens[i - 1].Field)
            from = i - 1;
        else if (to < tokens.size() && !tokens[to].Field)
            ++to;
        tokens.erase(tokens.begin() + qsizetype(from), tokens.begin() + qsizetype(to));
        // Resumes at from, as erasing shifted the next token there.
        i = from;
    }
    QString month;
    for (const TToken &token : tokens)
        month += token.Text;
    // trimmed drops spaces that a removed field leaves at either end.
    return month.trimmed();
}

QString PeriodTextOf(QDate period, THistoryPeriod kind, const TFormatSettings &format,
                     const QString &monthFormat)
{
    // The date alone through the locale, as DateTimeToStr writes a date at midnight: a
    // QDateTime at midnight would move to 01:00 where summer time starts at midnight.
    const QLocale locale = QLocale::system();
    // Days use the short date pattern, months the pattern derived from it.
    return kind == THistoryPeriod::Days ? locale.toString(period, format.ShortDateFormat)
                                        : locale.toString(period, monthFormat);
}

// long double so that the sum of two counts near 2^64 does not wrap.
long double Total(const THistoryRow &row)
{
    return static_cast<long double>(row.Received) + static_cast<long double>(row.Sent);
}

// The sum of two octet counts in decimal, exact past 2^64 as well.
QByteArray TotalDigits(quint64 a, quint64 b)
{
    // The unsigned sum wraps modulo 2^64; a result smaller than a means it did.
    const quint64 sum = a + b;
    if (sum >= a)
        return QByteArray::number(sum);
    // Wrapped: 2^64 + sum, added digit by digit.
    const QByteArray low = QByteArray::number(sum);
    const QByteArray high("18446744073709551616");
    QByteArray digits;
    int carry = 0;
    // Column-wise addition from the right with carry. Example: a = 2^64 − 1 and b = 2 wrap to sum
    // 1, so low is "1" and the digits come out as 18446744073709551617.
    for (qsizetype i = 0; i < high.size(); ++i) {
        const qsizetype j = low.size() - 1 - i;
        const int digit
            = (high.at(high.size() - 1 - i) - '0') + (j >= 0 ? low.at(j) - '0' : 0) + carry;
        digits.prepend(char('0' + digit % 10));
        carry = digit / 10;
    }
    if (carry)
        digits.prepend('1');
    return digits;
}

} // namespace

// The rows behind the table. A refresh that finds the same rows with only the latest one
// grown or a new one after it changes just those, so that the view keeps its scroll, its
// selection and a screen reader's place.
class THistoryTableModel : public QAbstractTableModel
{
public:
    // What SetRows changed: nothing, only the last kept row and rows after it, or everything.
    enum TChange { Unchanged, Tail, Whole };

    // The month pattern is derived once from the short date format.
    THistoryTableModel(const TFormatSettings &format, QObject *parent)
        : QAbstractTableModel(parent)
        , Format(format)
        , MonthPattern(THistoryPage::MonthFormat(format.ShortDateFormat))
    { }

    TChange SetRows(std::vector<THistoryRow> rows, THistoryPeriod period)
    {
        const size_t kept = Rows.size();
        // The list only grew at its end when the period is the same, there are at least as many
        // rows, and every old row but the last equals the new row at its place; the last may have
        // grown. With no old rows, any list for the same period counts.
        const bool sameStart = period == Period && rows.size() >= kept
            && (kept == 0 || std::equal(Rows.begin(), Rows.end() - 1, rows.begin()));
        if (!sameStart) {
            // Anything else resets the model; Period changes only here, inside the reset, so the
            // heading follows it.
            beginResetModel();
            Rows = std::move(rows);
            Period = period;
            endResetModel();
            return Whole;
        }
        TChange change = Unchanged;
        // Example: old rows for days 1 to 3, new rows for days 1 to 4 with day 3 grown: row 2 is
        // announced as changed, row 3 is inserted, and Tail is returned.
        if (kept > 0 && Rows.back() != rows[kept - 1]) {
            Rows.back() = rows[kept - 1];
            Q_EMIT dataChanged(index(int(kept) - 1, 0), index(int(kept) - 1, ColumnCount - 1));
            change = Tail;
        }
        // New rows are inserted after the kept ones rather than resetting, so the view keeps its
        // scroll and selection.
        if (rows.size() > kept) {
            beginInsertRows(QModelIndex(), int(kept), int(rows.size()) - 1);
            Rows.insert(Rows.end(), rows.begin() + qsizetype(kept), rows.end());
            endInsertRows();
            change = Tail;
        }
        return change;
    }

    // Formats a period by the model's current kind, day or month.
    QString PeriodText(QDate period) const
    {
        return PeriodTextOf(period, Period, Format, MonthPattern);
    }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : int(Rows.size());
    }
    int columnCount(const QModelIndex &parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : ColumnCount;
    }

    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() >= int(Rows.size()))
            return {};
        const THistoryRow &row = Rows[size_t(index.row())];
        if (role == Qt::TextAlignmentRole) {
            return QVariant::fromValue(index.column() == PeriodColumn
                                           ? Qt::AlignLeft | Qt::AlignVCenter
                                           : Qt::AlignRight | Qt::AlignVCenter);
        }
        if (role != Qt::DisplayRole)
            return {};
        switch (index.column()) {
        case PeriodColumn:
            return PeriodText(row.Period);
        case ReceivedColumn:
            return FormatBytes(static_cast<long double>(row.Received), Format);
        case SentColumn:
            return FormatBytes(static_cast<long double>(row.Sent), Format);
        case TotalColumn:
            return FormatBytes(Total(row), Format);
        default:
            return {};
        }
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation != Qt::Horizontal)
            return {};
        if (role == Qt::ForegroundRole) {
            // The colours of the chart's bars, and of the quota page's totals.
            if (section == ReceivedColumn)
                return FormColours::Purple;
            if (section == SentColumn)
                return FormColours::Green;
            return {};
        }
        if (role != Qt::DisplayRole)
            return {};
        switch (section) {
        case PeriodColumn:
            // The first heading follows the kind of period shown.
            return Period == THistoryPeriod::Days ? u"Day"_s : u"Month"_s;
        case ReceivedColumn:
            return u"Received"_s;
        case SentColumn:
            return u"Sent"_s;
        case TotalColumn:
            return u"Total"_s;
        default:
            return {};
        }
    }

    // Public so that the page reads the rows for the chart, ShownRows and the export.
    std::vector<THistoryRow> Rows;
    THistoryPeriod Period = THistoryPeriod::Days;

private:
    TFormatSettings Format;
    QString MonthPattern;
};

THistoryPage::THistoryPage(const THistoryPageServices &services, QWidget *parent)
    : QWidget(parent)
    , Source(services.Source)
    , FormatSettings(services.FormatSettings)
    , AskExportFile(services.AskExportFile)
{
    // Services that give no way to ask for the file get the save dialog, parented to the page.
    if (!AskExportFile) {
        AskExportFile = [this](const QString &suggested) {
            return QFileDialog::getSaveFileName(this, u"Export history"_s, suggested,
                                                u"CSV files (*.csv);;All files (*)"_s);
        };
    }
}

THistoryPage::~THistoryPage() = default;

// Falls back to ISO "yyyy-MM" when removing the day leaves nothing, as for a pattern that is only
// a day field.
QString THistoryPage::MonthFormat(const QString &shortDateFormat)
{
    const QString month = WithoutDay(shortDateFormat);
    return month.isEmpty() ? u"yyyy-MM"_s : month;
}

void THistoryPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The first show builds and reads; later shows read only if a Refresh came while the page was
    // hidden.
    Guarded([this] {
        if (!Built()) {
            Build();
            ReadSource();
        } else if (Stale) {
            ReadSource();
        }
    });
}

void THistoryPage::Build()
{
    // Order matters: ShowError needs lblOffline from CreateChoices, NameViews needs the chart and
    // table, and the quota day and current period can be shown only once their controls exist.
    CreateChoices();
    CreateHistoryViews();
    CreatePeriodControls();
    // Made while the page was already showing: each shows by itself.
    for (QWidget *child : findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        child->show();
    ShowError(QString());
    NameViews();
    SetQuotaPeriodDay(PeriodDay);
    ShowCurrentPeriod();
    Connect();
}

void THistoryPage::CreateChoices()
{
    lblAdapter = new QLabel(u"Adapter"_s, this);
    lblAdapter->setGeometry(0, ChoicesTop, 40, 21);
    cmbAdapter = new QComboBox(this);
    cmbAdapter->setGeometry(42, ChoicesTop, 132, 21);
    cmbAdapter->addItem(AllAdapters);
    lblPeriods = new QLabel(u"Periods"_s, this);
    lblPeriods->setGeometry(186, ChoicesTop, 38, 21);
    cmbPeriods = new QComboBox(this);
    cmbPeriods->setGeometry(226, ChoicesTop, 70, 21);
    cmbPeriods->addItems({u"Days"_s, u"Months"_s});
    ExportButton = NewButton(this, u"Export CSV..."_s, {394, ChoicesTop, 80, 21});
    ExportButton->setAccessibleDescription(u"Writes the table to a CSV file"_s);

    // Each label is its list's buddy, so the label's mnemonic focuses the list.
    for (auto [label, list] :
         {std::pair{lblAdapter, cmbAdapter}, std::pair{lblPeriods, cmbPeriods}}) {
        label->setBuddy(list);
        // On Linux a list's accessible name is its current text; the description still says
        // which list it is.
        list->setAccessibleName(label->text());
        list->setAccessibleDescription(label->text());
    }

    lblError = NewErrorLine(this, {0, StatusTop});
    // The note shares the error line's place; ShowError shows one or the other.
    lblOffline = new QLabel(u"Traffic while Orvalis was closed: counted on the same boot and link; "
                            "after a restart, unknown and not counted."_s,
                            this);
    lblOffline->setToolTip(
        u"Traffic while Orvalis was not running is counted when the machine "
        "has not restarted since the last save and the adapter is the same "
        "link. After a restart of the machine it is unknown, and not counted."_s);
    lblOffline->move(0, StatusTop);
    lblOffline->adjustSize();
    // A note beside the figures: greyer than they are, dark enough to read at this size.
    QPalette noteColours = lblOffline->palette();
    const QColor text = noteColours.color(QPalette::WindowText);
    const QColor back = noteColours.color(QPalette::Window);
    // Two parts text to one part background: black on white gives (0 × 2 + 255) / 3 = 85 for each
    // channel.
    noteColours.setColor(QPalette::WindowText,
                         QColor((text.red() * 2 + back.red()) / 3,
                                (text.green() * 2 + back.green()) / 3,
                                (text.blue() * 2 + back.blue()) / 3));
    lblOffline->setPalette(noteColours);
}

void THistoryPage::CreateHistoryViews()
{
    Chart = new TBarChart(this);
    Chart->setGeometry(0, ChartTop, PageWidth, ChartHeight);
    // Received purple and Sent green, as the table's headings are coloured.
    Chart->SetSeries({u"Received"_s, FormColours::Purple}, {u"Sent"_s, FormColours::Green});
    // The chart's values are formatted as the table's figures are.
    Chart->SetValueText([this](double value) {
        return FormatBytes(static_cast<long double>(value), FormatSettings);
    });
    Chart->SetEmptyText(u"No traffic recorded"_s);

    Model = new THistoryTableModel(FormatSettings, this);
    Table = NewReadOnlyTable(this, Model, {0, TableTop, PageWidth, TableHeight});
}

void THistoryPage::CreatePeriodControls()
{
    lblPeriodDay = new QLabel(u"New quota period on day"_s, this);
    lblPeriodDay->move(0, PeriodTop + 2);
    lblPeriodDay->resize(lblPeriodDay->sizeHint().width(), 21);
    cmbPeriodDay = new QComboBox(this);
    // The list starts 5 pixels right of the label's measured width.
    cmbPeriodDay->setGeometry(lblPeriodDay->geometry().right() + 5, PeriodTop + 2, 58, 21);
    // Index 0 is "never" and index n is day n, so the index is the day, with 0 for none.
    cmbPeriodDay->addItem(u"never"_s);
    for (int day = 1; day <= 31; ++day)
        cmbPeriodDay->addItem(QString::number(day));
    cmbPeriodDay->setMaxVisibleItems(12);
    lblPeriodDay->setBuddy(cmbPeriodDay);
    cmbPeriodDay->setAccessibleName(u"New quota period on day of the month"_s);
    cmbPeriodDay->setAccessibleDescription(u"New quota period on day of the month"_s);
    lblOfMonth = new QLabel(u"of the month"_s, this);
    lblOfMonth->move(cmbPeriodDay->geometry().right() + 5, PeriodTop + 2);
    lblOfMonth->resize(lblOfMonth->sizeHint().width(), 21);

    // The current-period texts sit at x 250; ShowCurrentPeriod places the sent figure once its
    // caption is set.
    lblCurrentPeriod = new TStaticText(QString(), this);
    lblCurrentPeriod->move(250, PeriodTop);
    lblPeriodReceived = new TStaticText(QString(), this);
    lblPeriodReceived->move(250, PeriodTop + 13);
    lblPeriodSent = new TStaticText(QString(), this);
    for (auto [label, colour] : {std::pair{lblPeriodReceived, FormColours::Purple},
                                 std::pair{lblPeriodSent, FormColours::Green}}) {
        QPalette colours = label->palette();
        colours.setColor(QPalette::WindowText, colour);
        label->setPalette(colours);
    }
}

void THistoryPage::Connect()
{
    // The user's picks only: a selection made by code runs no handler.
    const auto pick = [this](QComboBox *list, void (THistoryPage::*handler)()) {
        // The handler is a pointer to member, so the three lists share one way of connecting.
        connect(list, &QComboBox::activated, this,
                [this, handler] { Guarded([&] { (this->*handler)(); }); });
    };
    pick(cmbAdapter, &THistoryPage::cmbAdapterChange);
    pick(cmbPeriods, &THistoryPage::cmbPeriodsChange);
    pick(cmbPeriodDay, &THistoryPage::cmbPeriodDayChange);
    connect(ExportButton, &QPushButton::clicked, this,
            [this] { Guarded([this] { ExportButtonClick(); }); });
}

// Hidden or unbuilt: only marked, so the next showEvent reads once.
void THistoryPage::Refresh()
{
    if (!Built() || !isVisible()) {
        Stale = true;
        return;
    }
    ReadSource();
}

void THistoryPage::ReadSource()
{
    // Cleared first, so a read that throws is not retried on the next show.
    Stale = false;
    std::vector<THistoryRow> rows;
    QString error;
    // A source that throws is a store that cannot be read: its message is the page's line.
    try {
        // The adapter list is rebuilt before the rows are read, so an adapter whose history has
        // gone falls back to all adapters within the same read.
        ShowAdapters(Source.Adapters());
        rows = Source.Rows(SelectedPeriod(), SelectedAdapter());
        error = Source.Error();
    } catch (const std::exception &failure) {
        rows.clear();
        error = QString::fromUtf8(failure.what());
    }
    // Rows are shown even on failure, and an empty list clears the table.
    ShowRows(std::move(rows));
    ShowError(error);
}

void THistoryPage::NameViews()
{
    // The accessible names say day or month, following the period list.
    const QString per = SelectedPeriod() == THistoryPeriod::Days ? u"day"_s : u"month"_s;
    Chart->setAccessibleName(u"Received and sent per %1, chart"_s.arg(per));
    Table->setAccessibleName(u"Received and sent per %1, table"_s.arg(per));
}

void THistoryPage::ShowAdapters(const QStringList &adapters)
{
    // One item more than there are adapters, for "All adapters".
    bool same = cmbAdapter->count() == adapters.size() + 1;
    for (qsizetype i = 0; same && i < adapters.size(); ++i)
        same = cmbAdapter->itemText(int(i) + 1) == adapters.at(i);
    // An unchanged list leaves the combo as it is, keeping the user's pick.
    if (same)
        return;
    // An adapter whose history has gone leaves the choice on all of them.
    const std::optional<QString> selected = SelectedAdapter();
    const QSignalBlocker blocker(cmbAdapter);
    cmbAdapter->clear();
    cmbAdapter->addItem(AllAdapters);
    cmbAdapter->addItems(adapters);
    // indexOf gives −1 for an adapter that has gone, and max(0, −1 + 1) lands on "All adapters";
    // one still listed keeps its place after index 0.
    cmbAdapter->setCurrentIndex(selected ? std::max(0, int(adapters.indexOf(*selected)) + 1) : 0);
}

void THistoryPage::ShowRows(std::vector<THistoryRow> rows)
{
    const THistoryPeriod period = SelectedPeriod();
    const size_t before = Model->Rows.size();
    const QScrollBar *scroll = Table->verticalScrollBar();
    // Taken before the rows change, so a table scrolled to the end follows new rows.
    const bool atEnd = scroll->value() == scroll->maximum();
    const THistoryTableModel::TChange change = Model->SetRows(std::move(rows), period);
    if (change == THistoryTableModel::Unchanged)
        return;
    // A reset may come from a change of period, so the views are named again.
    if (change == THistoryTableModel::Whole)
        NameViews();

    // Only the periods from the first one changed are named again.
    std::vector<TBarChart::TPeriod> periods;
    size_t from = 0;
    if (change == THistoryTableModel::Tail) {
        periods = Chart->Periods();
        // From the last kept row, since it may have grown; earlier periods stay as the chart had
        // them.
        from = before == 0 ? 0 : before - 1;
    }
    periods.resize(Model->Rows.size());
    const QLocale locale = QLocale::system();
    for (size_t i = from; i < periods.size(); ++i) {
        const THistoryRow &row = Model->Rows[i];
        TBarChart::TPeriod &item = periods[i];
        // The bar's short label is the day number or the short month name; the title is the full
        // period text.
        item.Label = period == THistoryPeriod::Days
            ? QString::number(row.Period.day())
            : locale.monthName(row.Period.month(), QLocale::ShortFormat);
        item.Title = Model->PeriodText(row.Period);
        item.First = double(row.Received);
        item.Second = double(row.Sent);
    }
    Chart->SetPeriods(std::move(periods));

    // After a reset, or when the table was at its end, the newest period is scrolled into view.
    if (change == THistoryTableModel::Whole || atEnd)
        Table->scrollToBottom();
}

void THistoryPage::ShowError(const QString &error)
{
    // The offline note shows only when there is no error, as both use the same place.
    lblOffline->setVisible(error.isEmpty());
    ShowErrorLine(lblError, error, PageWidth);
}

void THistoryPage::SetQuotaPeriodDay(int day)
{
    // A day out of range becomes 0, "never"; it is stored even before Build, which applies it.
    PeriodDay = day >= 0 && day <= 31 ? day : 0;
    if (!Built())
        return;
    // Blocks the list's signals while code sets it.
    const QSignalBlocker blocker(cmbPeriodDay);
    cmbPeriodDay->setCurrentIndex(PeriodDay);
}

void THistoryPage::SetCurrentPeriod(QDate start, long double received, long double sent)
{
    // Always stored; shown now only if the page is built, otherwise by Build.
    PeriodStart = start;
    PeriodReceived = received;
    PeriodSent = sent;
    if (Built())
        ShowCurrentPeriod();
}

void THistoryPage::ShowCurrentPeriod()
{
    // Called every second: the texts are made again only when a figure changed.
    const TShownPeriod shown{PeriodStart, PeriodReceived, PeriodSent};
    if (ShownPeriod == shown)
        return;
    ShownPeriod = shown;
    lblCurrentPeriod->SetCaption(
        PeriodStart.isValid() ? u"Current period, since %1:"_s.arg(
            QLocale::system().toString(PeriodStart, FormatSettings.ShortDateFormat))
                              : u"Quota totals, since they were last cleared:"_s);
    lblPeriodReceived->SetCaption(FormatBytes(PeriodReceived, FormatSettings) + u" received,"_s);
    lblPeriodSent->SetCaption(FormatBytes(PeriodSent, FormatSettings) + u" sent"_s);
    // The sent figure follows the received one, 5 pixels after its right edge, so the pair reads
    // as one line whatever their widths.
    lblPeriodSent->move(lblPeriodReceived->geometry().right() + 5, lblPeriodReceived->y());
}

std::optional<QString> THistoryPage::SelectedAdapter() const
{
    // Index 0 ("All adapters") and an unbuilt page both mean every adapter.
    if (!cmbAdapter || cmbAdapter->currentIndex() <= 0)
        return std::nullopt;
    return cmbAdapter->currentText();
}

THistoryPeriod THistoryPage::SelectedPeriod() const
{
    // Index 1 is Months; anything else, an unbuilt page included, is Days.
    return cmbPeriods && cmbPeriods->currentIndex() == 1 ? THistoryPeriod::Months
                                                         : THistoryPeriod::Days;
}

const std::vector<THistoryRow> &THistoryPage::ShownRows() const
{
    static const std::vector<THistoryRow> none;
    return Model ? Model->Rows : none;
}

void THistoryPage::cmbAdapterChange()
{
    ReadSource();
}

void THistoryPage::cmbPeriodsChange()
{
    ReadSource();
}

void THistoryPage::cmbPeriodDayChange()
{
    // The list's index is the day itself, 0 for never, so PeriodDay agrees with what
    // SetQuotaPeriodDay stores.
    PeriodDay = cmbPeriodDay->currentIndex();
    Q_EMIT QuotaPeriodDayChanged(PeriodDay);
}

QString THistoryPage::SuggestedFileName() const
{
    // Named after the adapter, or "all", and the kind of period, in the home folder.
    const QString name = u"orvalis-%1-%2.csv"_s.arg(
        SelectedAdapter().value_or(u"all"_s),
        SelectedPeriod() == THistoryPeriod::Days ? u"days"_s : u"months"_s);
    return QDir::home().filePath(name);
}

void THistoryPage::ExportButtonClick()
{
    const QString fileName = AskExportFile(SuggestedFileName());
    // An empty name is a cancelled dialog.
    if (fileName.isEmpty())
        return;
    // Written beside the target and renamed over it: a failure leaves no half of it.
    QSaveFile file(fileName);
    // Any failing step throws with the target's native path; the clicked handler runs this inside
    // Guarded.
    if (!file.open(QIODevice::WriteOnly) || file.write(Csv(ShownRows(), SelectedPeriod())) < 0
        || !file.commit())
        throw std::runtime_error("Unable to write to "
                                 + QDir::toNativeSeparators(fileName).toStdString());
}

QByteArray THistoryPage::Csv(const std::vector<THistoryRow> &rows, THistoryPeriod period)
{
    // A header line, then one line per row, with the figures as whole octet counts.
    QByteArray csv("period,received,sent,total\n");
    // About 48 bytes a line are reserved up front.
    csv.reserve(csv.size() + qsizetype(rows.size()) * 48);
    // ISO dates, independent of the locale's short format, so the file reads the same anywhere.
    const QString iso = period == THistoryPeriod::Days ? u"yyyy-MM-dd"_s : u"yyyy-MM"_s;
    for (const THistoryRow &row : rows) {
        csv += row.Period.toString(iso).toLatin1();
        csv += ',';
        csv += QByteArray::number(row.Received);
        csv += ',';
        csv += QByteArray::number(row.Sent);
        csv += ',';
        // The total in exact digits, beyond what a quint64 holds.
        csv += TotalDigits(row.Received, row.Sent);
        csv += '\n';
    }
    return csv;
}
