#pragma once

#include "apps/AppAccounting.h"
#include "controls/TabSet.h"
#include "history/HistoryStore.h"
#include "platform/Clock.h"
#include "platform/FormatSettings.h"
#include "platform/IPHelper.h"

#include <QDateTime>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QTimer;
class QUrl;
class TAddressBook;
class TAutoRunStore;
class TKeyFilterEdit;
class TApplicationUsage;
class TSocketSource;
class TApplicationsPage;
class THistoryPage;
class TLabeledEdit;
class TMetricsFeed;
class TStaticText;
class TTerminationSignals;
class TTraffic;
class TTrayIcon;
class TUsageHistory;
class TvelSimScope;

// What the main window takes from the outside world; main() wires the real ones, tests
// pass fakes.
struct TMainFormServices
{
    TIPHelper &IPHelper;
    const TClock &Clock;
    TFormatSettings FormatSettings;
    QString ExecutablePath; // the logon entry starts it
    TAutoRunStore &AutoRun; // where the logon entry goes
    std::function<bool()> HasTray; // whether a notification area is there now
    // The folder of the settings file, with its trailing "/"; empty: the executable's own.
    QString SettingsFolder = {};
    // The kernel's id of this boot, which tells the usage history whether the counters went on
    // counting while the program was not running; empty: unknown.
    QString BootId = {};
    // The system's requests to end the program (shutdown, logout, Ctrl+C); none: not followed.
    TTerminationSignals *EndRequests = nullptr;
    // Makes the source of the machine's TCP sockets, at the first poll; none: no socket is
    // read, and the adapters' traffic is all Other.
    std::function<std::unique_ptr<TSocketSource>()> MakeSocketSource = {};
};

class TMainForm : public QWidget
{
    Q_OBJECT
public:
    explicit TMainForm(const TMainFormServices &services, QWidget *parent = nullptr);
    ~TMainForm() override;

    // MainForm.cpp: the frame.
    static constexpr int PollInterval = 1000; // ms, counted from the end of the previous poll
    void FormCreate();
    void TimerTimer();
    bool FormCloseQuery();
    void FormDestroy();
    void pcChange();
    // Stores what a close would store while the run goes on, changing nothing in memory: the
    // periodic save, before the machine sleeps, when the display goes away. A failure is told
    // on standard error, once until a save succeeds again.
    void SaveWhileRunning();
    // The save on the way out of a process that ends from inside the toolkit (the display has
    // gone), when much of the run time is torn down already: it writes what the last poll
    // prepared, and formats nothing.
    void SaveAtExit();
    void PrepareSaveAtExit();
    // A close was granted: nothing more is counted or stored.
    bool CloseGranted = false;
    // The system asks the program to end: a close, as the close box asks for it, also while
    // the start still shows a message; a granted close takes the message away.
    void EndRequested();

    // MainFormPoll.cpp: the poll cycle.
    void PollAdapters();
    TTraffic *FindTraffic(uint32_t index);
    void AddTrafficTab(TTraffic *sender);

    // MainFormTrafficPage.cpp: the adapter page and its commands.
    void RefreshDisplay();
    void ResetDisplay();
    void TrafficTabsChange(TTabSet *sender, int newTab, bool &allowChange);
    void FreezeButtonClick();
    void UnFreezeButtonClick();
    void ClearCountersButtonClick();
    void RemoveInactiveButtonClick();
    void TrafficFrozen(TTraffic *sender);
    void TrafficUnfrozen(TTraffic *sender);
    void ledAdapterDescriptionChange();

    // MainFormShell.cpp: logon start, stay on top, the notification-area icon.
    void SetAutoRun(const QString &Name, const QString &Data);
    void RemoveAutoRun(const QString &Name);
    void cbStartupExeClick();
    void cbOnTopClick();
    void CoolTrayIcon1DblClick();
    void CoolTrayIcon1MouseDown();
    void RestoreFromTray();
    void HideToTray();
    // The last step of the start: the window, or only the icon when it starts minimised.
    void ShowAtStart();
    bool TrayAvailable() const;
    // Whether the start shows the window; a start minimised clears it, a quota warning sets
    // it again.
    bool ShowMainForm = true;

    // MainFormSettings.cpp: the settings file.
    void LoadSettings();
    void SaveSettings();
    // A key's text as a save writes it; none: the file keeps its line as it is.
    struct TStoredSetting
    {
        QString Name;
        std::optional<QString> Text;
    };
    std::vector<TStoredSetting> SettingsToStore();
    void StoreSettings(const std::vector<TStoredSetting> &values);
    QString SettingsFileName() const;
    static constexpr int DefaultSaveInterval = 300;
    int SaveInterval = DefaultSaveInterval; // seconds between saves while running; 0: none
    QString MetricsAddress; // where the metrics endpoint listens; empty: it does not

    // MainFormHistory.cpp: the usage history, its page and the billing period.
    std::unique_ptr<TUsageHistory> History;
    THistoryPage *HistoryPage = nullptr;
    int QuotaPeriodDay = 0; // a new quota period on this day of the month; 0: never
    QDateTime QuotaPeriodBegan; // when the current one began, as the settings record it
    void HistoryPageQuotaPeriodDayChange(int day);
    void SaveHistory();
    // Opens the history's store, which the window's creation leaves closed so that the start
    // waits for no file; the program opens it once the window shows. Until then a poll or a
    // query opens it.
    void OpenHistory();

    // MainFormApplications.cpp: the usage by application and its page.
    std::unique_ptr<TApplicationUsage> Apps;
    TApplicationsPage *ApplicationsPage = nullptr;

    // MainFormPoll.cpp: what the poll read, offered to a fleet's monitoring.
    std::unique_ptr<TMetricsFeed> Metrics;
    void FeedMetrics(const TMIBIfArray &table);

    // MainFormAboutPage.cpp: the About page.
    void lblURLClick();
    // The page that the About page links to, as the build sets it; for a local file (the
    // README), the README installed with the executable when there is one.
    static QUrl WebAddress(const QString &executablePath = {});

    // MainFormQuotaPage.cpp: the quota monitor page.
    void cmbUploadChange();
    void cmbDownloadChange();
    void UploadMaxChange();
    void DownloadMaxChange();
    void UploadMaxKeyPress(QChar &key);
    void DownloadMaxKeyPress(QChar &key);
    long double QuotaValueAfterKey(const QString &text, QChar key) const;
    void SimScopeUpdate();
    void VerifyMaxTimer();
    void SimScopeMouseDown();
    // What a close would store for each total now; computing it changes nothing.
    long double UploadTotalToStore() const;
    long double DownloadTotalToStore() const;
    // The running totals and the quotas; octet counts as 80-bit extended values.
    long double SavedUploadTotal = 0;
    long double SavedDownloadTotal = 0;
    long double UploadGrandTotal = 0;
    long double DownloadGrandTotal = 0;
    long double UploadQuota = 0;
    long double DownloadQuota = 0;
    // Whether each grand total has been computed since start-up or since it was last
    // carried over; one that has not leaves its saved total as it is.
    bool UploadGrandTotalComputed = false;
    bool DownloadGrandTotalComputed = false;
    int ScopeSpeed = 1;

    // State of the frame and the poll cycle.
    TTraffic *CurrentTraffic = nullptr; // the selected tab's record; never its owner
    bool FirstPoll = true;
    QString AppPath; // the settings file's folder, with its trailing "/", as the load finds it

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
    TTabSetOf<TTraffic> *TrafficTabs = nullptr;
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
    TStaticText *StatusText = nullptr;
    TvelSimScope *SimScope = nullptr;
    QLabel *Label2 = nullptr;
    TKeyFilterEdit *DownloadMax = nullptr;
    QComboBox *cmbDownload = nullptr;
    QLabel *Label1 = nullptr;
    TKeyFilterEdit *UploadMax = nullptr;
    QComboBox *cmbUpload = nullptr;
    TStaticText *TotalDown = nullptr;
    TStaticText *TotalUp = nullptr;
    QTimer *Timer = nullptr;
    QTimer *VerifyMax = nullptr;
    TTrayIcon *CoolTrayIcon1 = nullptr;
    QTimer *TrayWatch = nullptr; // while hidden to the tray: is the notification area still there
    QWidget *Panel3 = nullptr;
    QLabel *ProductName = nullptr;
    QLabel *lblURL = nullptr;
    QLabel *Label3 = nullptr;
    TStaticText *StaticText1 = nullptr;

Q_SIGNALS:
    // A close request was granted: the settings are written and the program ends.
    void Closed();

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // MainForm.cpp
    void CreateFrame();
    QWidget *AddPage(const QString &name, const QString &caption);
    void ConnectFrame();
    bool GuardedCloseQuery();
    void KeepQuotaCheckInStep();
    void SaveIfDue();
    void Halt();

    // MainFormPoll.cpp
    TTraffic *NewTraffic(const TMibIfRow &row, const TAddressBook &addresses);
    void ClearTrafficTabs();

    // MainFormTrafficPage.cpp
    void CreateTrafficPage();
    void CreateCommandButtons();
    void ConnectTrafficPage();
    void ShowRecordButtons(const TTraffic &traffic);

    // MainFormQuotaPage.cpp
    void CreateGraphicPage();
    void ConnectGraphicPage();
    void CarryOverTotals();
    void UpdateGrandTotals();
    bool UploadCounts() const;
    bool DownloadCounts() const;
    void SetUploadGrandTotal(long double total);
    void SetDownloadGrandTotal(long double total);

    void ComputeQuota(const TKeyFilterEdit *figure, const QComboBox *unit,
                      long double &quota) const;
    void FilterQuotaKey(const QString &text, QChar &key) const;
    void WarnQuotaReached(const QString &text);
    void DescribeScope();

    // MainFormApplications.cpp
    void CreateApplicationsPage();
    void PollApplications(const TMIBIfArray &table);

    // MainFormHistory.cpp
    void CreateHistoryPage();
    void ConnectHistoryPage();
    void PollHistory(const TMIBIfArray &table);
    void CheckQuotaPeriod(const QDateTime &now);
    void StartNewQuotaPeriod();
    void ShowQuotaPeriod();

    // MainFormSettings.cpp
    QString SettingsFolderPath() const;
    struct TSettingsKey
    {
        QString Name;
        QString Default; // as the file would hold it
        std::function<void(const std::optional<QString> &stored)> Apply;
        std::function<QString()> Current;
        // A key beyond the window's first eleven: read whatever happened to the keys before
        // it, so that a value that stops the reading there leaves it to work.
        bool OnItsOwn = false;
    };
    struct TUnappliedKey
    {
        QString Name;
        bool InFile = false; // the file holds a value for it
        bool ChangedByUser = false; // since the load
    };
    std::vector<TSettingsKey> SettingsKeys();
    void ConnectSettings();
    void MarkChangedByUser(const QString &key);
    int DefaultTop() const;
    int DefaultLeft() const;
    void CentreOnFrame();
    void SetOption(QCheckBox *box, bool value, void (TMainForm::*handler)());
    void SetFigure(TKeyFilterEdit *edit, const QString &text, void (TMainForm::*handler)());

    // MainFormShell.cpp
    void CreateShellOptions();
    void CreateTrayIcon();
    void ConnectShell();
    void ApplyStayOnTop();

    // MainFormAboutPage.cpp
    void CreateAboutPage();
    // The About page's faces, loaded and given to its texts the first time that it shows:
    // nothing at the start lays them out.
    void ShowAboutFaces();
    bool AboutFacesShown = false;

    TIPHelper &IPHelper;
    const TClock &Clock;
    TFormatSettings FormatSettings;
    QString ExecutablePath;
    TAutoRunStore &AutoRun;
    std::function<bool()> HasTray;
    QString SettingsFolder;
    QString BootId;
    std::function<std::unique_ptr<TSocketSource>()> MakeSocketSource;
    // The keys that a load which ended at an error did not apply.
    std::vector<TUnappliedKey> Unapplied;
    // The position came from the defaults: centred again once the frame is known.
    bool CentreTopOnFrame = false;
    bool CentreLeftOnFrame = false;
    qint64 LastSaveAt = 0; // by the clock's Elapsed
    qint64 LastHistorySaveAt = 0;
    bool SaveFailing = false; // the last save while running failed, and said so
    // What the save at exit writes: the keys' texts and the time of the last poll.
    std::vector<TStoredSetting> PreparedSettings;
    QDateTime PreparedAt;
    // And the applications' rows of the history, named as they are written.
    std::vector<TAppUsage> PreparedAppRows;
    std::vector<TAppUsageAddition> PreparedAppAdditions;
    QDateTime StartedAtShown; // what ledStartedAt shows, so that it is formatted once
    // What the quota page shows, so that nothing is written out again while it stands.
    std::optional<long double> UploadTotalShown;
    std::optional<long double> DownloadTotalShown;
    std::optional<std::pair<int, int>> DescribedPositions;
    // The owner of every adapter record, by interface index: a record lives exactly as long
    // as its tab, and each index has at most one.
    std::unordered_map<uint32_t, std::unique_ptr<TTraffic>> Records;
};
