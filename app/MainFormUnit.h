#pragma once

#include "platform/Clock.h"
#include "platform/IPHelper.h"
#include "traffic/FormatSettings.h"

#include <QWidget>

#include <cstdint>

class QCheckBox;
class QCloseEvent;
class QGroupBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QTimer;
class TLabeledEdit;
class TTabSet;
class TTraffic;
class TvelSimScope;

// What the main window takes from the outside world; main() wires the real ones, tests
// pass fakes.
struct TMainFormServices
{
    TIPHelper &IPHelper;
    const TClock &Clock;
    TFormatSettings FormatSettings;
    QString AppPath; // the executable's folder, with its trailing "/"
};

class TMainForm : public QWidget
{
    Q_OBJECT
public:
    explicit TMainForm(const TMainFormServices &services, QWidget *parent = nullptr);
    ~TMainForm() override;

    // The frame's handlers.
    void FormCreate();
    void TimerTimer();
    bool FormCloseQuery();
    void FormDestroy();

    // The poll cycle.
    void PollAdapters();
    TTraffic *FindTraffic(uint32_t index);
    void AddTrafficTab(TTraffic *sender);

    // The adapter page.
    void RefreshDisplay();
    void ResetDisplay();
    void TrafficTabsChange(TTabSet *sender, int newTab, bool &allowChange);
    void FreezeButtonClick();
    void UnFreezeButtonClick();
    void ClearCountersButtonClick();
    void RemoveInactiveButtonClick();
    void TrafficFrozen(TTraffic *sender);
    void TrafficUnfrozen(TTraffic *sender);
    void pcChange();
    void ledAdapterDescriptionChange();

    // State shared by the pages; octet counts as 80-bit extended values.
    TTraffic *CurrentTraffic = nullptr;
    bool FirstPoll = true;
    int ScopeSpeed = 1;
    long double SavedUploadTotal = 0;
    long double SavedDownloadTotal = 0;
    long double UploadGrandTotal = 0;
    long double DownloadGrandTotal = 0;
    long double UploadQuota = 0;
    // Whether each grand total has been computed since start-up or since it was last
    // carried over; one that has not leaves its saved total as it is.
    bool UploadGrandTotalComputed = false;
    bool DownloadGrandTotalComputed = false;
    long double DownloadQuota = 0;
    QString AppPath;

    // Controls, named as the window's design names them.
    QWidget *pnlMain = nullptr;
    QTabWidget *pc = nullptr;
    QWidget *tsTraffic = nullptr;
    QWidget *GraphicPage = nullptr;
    QWidget *tsAbout = nullptr;
    QWidget *pnlBottom = nullptr;
    QPushButton *FreezeButton = nullptr;
    QPushButton *UnFreezeButton = nullptr;
    QPushButton *ClearCountersButton = nullptr;
    QPushButton *RemoveInactiveButton = nullptr;
    QCheckBox *cbStartupExe = nullptr;
    QCheckBox *cbOnTop = nullptr;
    QCheckBox *cbStartMin = nullptr;
    TTabSet *TrafficTabs = nullptr;
    QGroupBox *GroupBox = nullptr;
    TLabeledEdit *ledAdapterDescription = nullptr;
    TLabeledEdit *ledMACAddress = nullptr;
    TLabeledEdit *ledSpeed = nullptr;
    QGroupBox *gbTime = nullptr;
    TLabeledEdit *ledStartedAt = nullptr;
    TLabeledEdit *ledActiveFor = nullptr;
    QGroupBox *gbIN = nullptr;
    TLabeledEdit *ledOctInSec = nullptr;
    TLabeledEdit *ledPeakINSec = nullptr;
    TLabeledEdit *ledAvgINSec = nullptr;
    TLabeledEdit *ledTotalIN = nullptr;
    QGroupBox *gbOUT = nullptr;
    TLabeledEdit *ledOctOUTSec = nullptr;
    TLabeledEdit *ledPeakOUTSec = nullptr;
    TLabeledEdit *ledAvgOUTSec = nullptr;
    TLabeledEdit *ledTotalOUT = nullptr;
    QLabel *StatusText = nullptr;
    TvelSimScope *SimScope = nullptr;
    QTimer *Timer = nullptr;
    QTimer *VerifyMax = nullptr;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void CreateFrame();
    QWidget *AddPage(const QString &name, const QString &caption);
    void CreateTrafficPage();
    void CreateBottomPanel();
    void CreateGraphicPage();
    void CreateAboutPage();
    void ConnectHandlers();
    void ConnectTrafficPage();
    bool GuardedCloseQuery();
    TTraffic *TrafficAt(int tab) const;
    void ClearTrafficTabs();
    void CarryOverTotals();
    void ShowRecordButtons(const TTraffic &traffic);

    TIPHelper &IPHelper;
    const TClock &Clock;
    TFormatSettings FormatSettings;
};
