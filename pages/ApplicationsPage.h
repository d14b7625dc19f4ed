#pragma once

#include "pages/AppUsageSource.h"
#include "platform/FormatSettings.h"

#include <QWidget>

#include <vector>

class QComboBox;
class QLabel;
class QTableView;
class TAppUsageModel;
class TStaticText;

struct TApplicationsPageServices
{
    TAppUsageSource &Source;
    TFormatSettings FormatSettings;
};

// The Applications page: the traffic of each application over today, this month, the billing
// period or the run, with the rate now, "Other" always last whatever the sort. Nothing of it is
// built before it is first shown, and the source is read only while it is shown.
class TApplicationsPage : public QWidget
{
    Q_OBJECT
public:
    explicit TApplicationsPage(const TApplicationsPageServices &services,
                               QWidget *parent = nullptr);
    ~TApplicationsPage() override;

    // Reads the source again while the page is shown; the main window calls it at most once
    // a second. A call while the page is hidden is kept for the next time it shows.
    void Refresh();

    // The handler, as the list calls it.
    void cmbSpanChange();

    TAppUsageSpan SelectedSpan() const;
    // The rows in the order the table shows them.
    const std::vector<TAppUsageRow> &ShownRows() const;
    bool Built() const { return Table != nullptr; }

    // The controls, built when the page is first shown; null before.
    QLabel *lblSpan = nullptr;
    QComboBox *cmbSpan = nullptr;
    TStaticText *lblError = nullptr;
    QTableView *Table = nullptr;
    QLabel *lblCounted = nullptr;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void Build();
    void ReadSource();
    void ShowError(const QString &error);

    TAppUsageSource &Source;
    TFormatSettings FormatSettings;
    TAppUsageModel *Model = nullptr;
    bool Stale = false; // asked to refresh while hidden
};
