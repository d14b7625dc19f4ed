#pragma once

#include "pages/HistorySource.h"
#include "platform/FormatSettings.h"

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <tuple>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;
class QTableView;
class TBarChart;
class THistoryTableModel;
class TStaticText;

// What the History page takes from the outside world; the main window wires the real ones,
// tests pass fakes.
struct THistoryPageServices
{
    THistorySource &Source;
    TFormatSettings FormatSettings;
    // Asks where the export goes, offering a name; an empty answer cancels. Empty: a save
    // dialog.
    std::function<QString(const QString &suggested)> AskExportFile = {};
};

// The History page: the traffic of past days or months, per adapter or of all of them but
// the loopback, as a bar chart over a table, with its export, and the billing period's day
// with the current period's totals. Nothing of it is built before it is first shown, and the
// source is read only while it is shown.
class THistoryPage : public QWidget
{
    Q_OBJECT
public:
    explicit THistoryPage(const THistoryPageServices &services, QWidget *parent = nullptr);
    ~THistoryPage() override;

    // Reads the source again while the page is shown; the main window calls it at most once
    // a second. A call while the page is hidden is kept for the next time it shows.
    void Refresh();
    // Selects the day (1..31, 0 = never) without telling QuotaPeriodDayChanged.
    void SetQuotaPeriodDay(int day);
    int QuotaPeriodDay() const { return PeriodDay; }
    // The current billing period: its first day (invalid when the period day is "never")
    // and the quota's download and upload totals.
    void SetCurrentPeriod(QDate start, long double received, long double sent);

    // The table as the export writes it: a header, ISO dates ("2026-12-16", or "2026-12"
    // for months), the octets as integers.
    static QByteArray Csv(const std::vector<THistoryRow> &rows, THistoryPeriod period);
    // A month in the user's short date format, without its day.
    static QString MonthFormat(const QString &shortDateFormat);

    // The handlers, as the controls call them.
    void cmbAdapterChange();
    void cmbPeriodsChange();
    void cmbPeriodDayChange();
    void ExportButtonClick();

    // The choice the page shows: std::nullopt for "All adapters".
    std::optional<QString> SelectedAdapter() const;
    THistoryPeriod SelectedPeriod() const;
    const std::vector<THistoryRow> &ShownRows() const;
    bool Built() const { return Chart != nullptr; }

    // The controls, built when the page is first shown; null before.
    QLabel *lblAdapter = nullptr;
    QComboBox *cmbAdapter = nullptr;
    QLabel *lblPeriods = nullptr;
    QComboBox *cmbPeriods = nullptr;
    QPushButton *ExportButton = nullptr;
    TStaticText *lblError = nullptr;
    QLabel *lblOffline = nullptr;
    TBarChart *Chart = nullptr;
    QTableView *Table = nullptr;
    QLabel *lblPeriodDay = nullptr;
    QComboBox *cmbPeriodDay = nullptr;
    QLabel *lblOfMonth = nullptr;
    TStaticText *lblCurrentPeriod = nullptr;
    TStaticText *lblPeriodReceived = nullptr;
    TStaticText *lblPeriodSent = nullptr;

Q_SIGNALS:
    // The user picked a day for the quota's new period (0 = never).
    void QuotaPeriodDayChanged(int day);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void Build();
    void CreateChoices();
    void CreateHistoryViews();
    void CreatePeriodControls();
    void Connect();
    void ReadSource();
    void ShowAdapters(const QStringList &adapters);
    void ShowRows(std::vector<THistoryRow> rows);
    void ShowError(const QString &error);
    void NameViews();
    void ShowCurrentPeriod();
    QString PeriodText(QDate period) const;
    QString SuggestedFileName() const;

    THistorySource &Source;
    TFormatSettings FormatSettings;
    std::function<QString(const QString &)> AskExportFile;
    THistoryTableModel *Model = nullptr;
    bool Stale = false; // asked to refresh while hidden
    int PeriodDay = 0;
    QDate PeriodStart;
    long double PeriodReceived = 0;
    long double PeriodSent = 0;
    using TShownPeriod = std::tuple<QDate, long double, long double>;
    std::optional<TShownPeriod> ShownPeriod;
};
