/*
 * Checks how the main form reads its settings file at start and writes it back on close, using a
 * fixture derived from MainFormTest whose helpers write the file, recreate the form, read stored
 * keys and drive fake adapter counters. Most tests follow one order: write or remove the file,
 * call CreateForm, inspect the form and the captured Errors, then close and inspect the file's
 * bytes or keys. A load that stops at a bad value leaves later keys unapplied, and a close writes
 * those keys back as the file held them unless the user changed them. A close refused because the
 * file cannot be written keeps the window and its counts, so a later successful close stores each
 * octet exactly once.
 */
#include "controls/KeyFilterEdit.h"
#include "controls/velSimScope.h"
#include "platform/IniFile.h"
#include "support/MainFormFixture.h"

#include "app/MetricsFeed.h"
#include "app/UsageHistory.h"
#include "platform/TerminationSignals.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QScreen>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <functional>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

// Adds helpers to the form fixture for listing stored keys, producing a known amount of traffic
// and toggling the settings file's write permission.
class SettingsTest : public MainFormTest
{
protected:
    // Lists, in file order, the text before the first '=' of every line that has one. Section
    // headers and comment lines without '=' are skipped, and keys from every section are included.
    QStringList KeysInOrder() const
    {
        QStringList keys;
        for (const QByteArray &line : FileBytes().split('\n')) {
            if (line.contains('='))
                keys << QString::fromUtf8(line.left(line.indexOf('=')));
        }
        return keys;
    }
    // One adapter, counted: 3000 octets in and 2000 out.
    void CountSome()
    {
        // A single adapter row with index 1 and zero counters. The first poll takes these counters
        // as the starting point, so the second poll sees exactly 3000 in and 2000 out.
        Tables.Interfaces = {TFakeIPHelper::Row(1, 0, 0)};
        Form->PollAdapters();
        Tables.Interface(1).dwInOctets += 3000;
        Tables.Interface(1).dwOutOctets += 2000;
        Form->PollAdapters();
        Form->SimScope->ScopeStep(); // the quota page computes the grand totals
    }
    void ReadOnly(bool readOnly)
    {
        // 0444 removes the owner's write bit so the next save must fail. 0644 restores it. The
        // chmod result is asserted so a test never runs against the wrong permissions.
        ASSERT_EQ(::chmod(QFile::encodeName(SettingsPath()).constData(), readOnly ? 0444 : 0644),
                  0);
    }
};

// With no file, the load uses defaults and centres the window. The close then writes all fifteen
// keys in a fixed order, and a second start adds its counts to the stored totals.
TEST_F(SettingsTest, AFirstStartUsesTheDefaultsAndItsCloseWritesEveryKeyInOrder)
{
    ASSERT_FALSE(QFile::exists(SettingsPath()));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // The centre uses integer halves. For example, a 1920-wide screen and an 800-wide frame give x
    // = 960 - 400 = 560.
    EXPECT_EQ(Form->pos(),
              QPoint(screen.width() / 2 - Form->frameGeometry().width() / 2,
                     screen.height() / 2 - Form->frameGeometry().height() / 2));
    EXPECT_FALSE(Form->cbOnTop->isChecked());
    EXPECT_TRUE(Form->cbStartupExe->isChecked());
    // AutoExec defaults to on, and the load itself registers the logon entry before any close.
    EXPECT_TRUE(QFile::exists(Autostart.EntryPath(u"Orvalis"_s))) << "registered at once";
    EXPECT_FALSE(Form->cbStartMin->isChecked());
    EXPECT_EQ(Form->UploadMax->text(), u"1"_s);
    EXPECT_EQ(Form->DownloadMax->text(), u"1"_s);
    EXPECT_EQ(Form->cmbUpload->currentText(), u"Go"_s);
    EXPECT_EQ(Form->cmbDownload->currentText(), u"Go"_s);
    // The default figure 1 in unit "Go" gives 1 × 1024 × 1024 × 1024 = 1073741824 octets.
    EXPECT_EQ(Form->UploadQuota, 1073741824.0L);
    EXPECT_EQ(Form->SavedUploadTotal, 0);
    EXPECT_EQ(Form->SavedDownloadTotal, 0);
    EXPECT_EQ(Form->AppPath, Folder.path() + u'/');
    EXPECT_TRUE(Errors.isEmpty());

    CountSome();
    // move(31, 47) sets x = 31 and y = 47, so the file must hold Left=31 and Top=47.
    Form->move(31, 47);
    EXPECT_TRUE(Form->close());
    EXPECT_TRUE(FileBytes().startsWith("[General]\n")) << FileBytes().toStdString();
    EXPECT_EQ(KeysInOrder(),
              QStringList({u"Top"_s, u"Left"_s, u"OnTop"_s, u"AutoExec"_s, u"StartMin"_s,
                           u"UpMax"_s, u"DownMax"_s, u"cmbUpValue"_s, u"cmbDownValue"_s,
                           u"TotalDownload"_s, u"TotalUpload"_s, u"SaveInterval"_s,
                           u"QuotaPeriodDay"_s, u"QuotaPeriodStart"_s, u"MetricsAddress"_s}));
    EXPECT_EQ(Stored(u"Top"_s), u"47"_s);
    EXPECT_EQ(Stored(u"Left"_s), u"31"_s);
    EXPECT_EQ(Stored(u"AutoExec"_s), u"1"_s);
    EXPECT_EQ(Stored(u"OnTop"_s), u"0"_s);
    // The unit is stored as the combo's index. The default "Go" is index 1.
    EXPECT_EQ(Stored(u"cmbUpValue"_s), u"1"_s);
    // Download comes from the in-octets and upload from the out-octets that CountSome added.
    EXPECT_EQ(Stored(u"TotalDownload"_s), u"3000"_s);
    EXPECT_EQ(Stored(u"TotalUpload"_s), u"2000"_s);

    // The next start adds to what the file holds.
    CreateForm();
    // The second form takes its position from the Top and Left values the first close wrote.
    EXPECT_EQ(Form->pos(), QPoint(31, 47));
    CountSome();
    EXPECT_TRUE(Form->close());
    // The 3000 read from the file plus this run's 3000 gives 6000. Upload is 2000 + 2000 = 4000.
    EXPECT_EQ(Stored(u"TotalDownload"_s), u"6000"_s);
    EXPECT_EQ(Stored(u"TotalUpload"_s), u"4000"_s);
}

// Each case writes a file, sets the number format, creates the form, runs its load checks, closes,
// and runs its close checks if it has any. Top=0x20 and Left=$10 are both read as hexadecimal,
// which places the window at x = 16, y = 32.
TEST_F(SettingsTest, ValuesAreReadAsTheFileHoldsThemAndWrittenBackAsTheyStand)
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // The centre must be computed after each CreateForm, because each new form has its own frame
    // geometry.
    const auto centre = [&] {
        return QPoint(screen.width() / 2 - Form->frameGeometry().width() / 2,
                      screen.height() / 2 - Form->frameGeometry().height() / 2);
    };
    // Both the checkbox and the window flag must agree. By the cases below, 1, 2 and -1 all turn
    // the option on, while "yes" and 0 leave it off.
    const auto onTop = [this](bool expected) {
        EXPECT_EQ(Form->cbOnTop->isChecked(), expected);
        EXPECT_EQ(bool(Form->windowFlags() & Qt::WindowStaysOnTopHint), expected);
    };
    // The last case's format makes ',' the decimal separator, so " 1,5 " is read as 1.5.
    const struct
    {
        const char *File;
        TFormatSettings Format;
        std::function<void()> AfterLoad;
        std::function<void()> AfterClose;
    } cases[] = {
        {"Top=0x20\nLeft=$10", {}, [&] { EXPECT_EQ(Form->pos(), QPoint(16, 32)); }, {}},
        {"Top=abc\nLeft=", {}, [&] { EXPECT_EQ(Form->pos(), centre()); }, {}},
        {"OnTop=1", {}, [&] { onTop(true); }, {}},
        {"OnTop=2", {}, [&] { onTop(true); }, {}},
        {"OnTop=-1", {}, [&] { onTop(true); }, {}},
        {"OnTop=yes", {}, [&] { onTop(false); }, {}},
        {"OnTop=0", {}, [&] { onTop(false); }, {}},
        {"UpMax=",
         {},
         [&] {
             EXPECT_EQ(Form->UploadMax->text(), QString());
             // An empty figure leaves the edit empty, and the quota stays 0 because no change
             // handler ran.
             EXPECT_EQ(Form->UploadQuota, 0) << "no handler ran";
         },
         [&] {
             // The empty value is written back as empty, not as a default.
             EXPECT_EQ(Stored(u"UpMax"_s), QString());
         }},
        {"cmbUpValue=7",
         {},
         [&] {
             // Index 7 is out of range, so the combo ends with no selection.
             EXPECT_EQ(Form->cmbUpload->currentIndex(), -1);
             EXPECT_EQ(Form->UploadQuota, 1) << "no unit: a quota of one octet";
         },
         [&] {
             // The close stores the combo as it stands, which is -1, not the 7 the file held.
             EXPECT_EQ(Stored(u"cmbUpValue"_s), u"-1"_s);
         }},
        {"TotalDownload=1234567890\nTotalUpload=1E15",
         {},
         [&] {
             EXPECT_EQ(Form->SavedDownloadTotal, 1234567890.0L);
             // An exponent form such as 1E15 is accepted.
             EXPECT_EQ(Form->SavedUploadTotal, 1e15L);
         },
         [&] {
             EXPECT_EQ(Stored(u"TotalDownload"_s), u"1234567890"_s);
             // No traffic was counted, so both totals are written back as the file spelled them,
             // including "1E15".
             EXPECT_EQ(Stored(u"TotalUpload"_s), u"1E15"_s);
         }},
        {"TotalDownload= 1,5 ", TFormatSettings{u'.', u','},
         [&] { EXPECT_EQ(Form->SavedDownloadTotal, 1.5L); },
         [&] {
             // The surrounding spaces are dropped when the value is written back.
             EXPECT_EQ(Stored(u"TotalDownload"_s), u"1,5"_s);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.File);
        // AutoExec=0 comes first so that no case registers a logon entry.
        WriteSettings(QByteArray("[General]\nAutoExec=0\n") + c.File + '\n');
        // The format has to be set before CreateForm, because the load parses numbers with it.
        Format = c.Format;
        CreateForm();
        c.AfterLoad();
        EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'|').toStdString();
        // ASSERT is used so a refused close stops the loop before later cases run on a broken
        // form.
        ASSERT_TRUE(Form->close());
        if (c.AfterClose)
            c.AfterClose();
    }
}

TEST_F(SettingsTest, AnOptionOffAtStartLeavesTheLogonEntryAlone)
{
    // The fixture's first form registered the entry, since AutoExec defaults to on.
    ASSERT_TRUE(QFile::exists(Autostart.EntryPath(u"Orvalis"_s)));
    QFile::remove(Autostart.EntryPath(u"Orvalis"_s));
    WriteSettings("[General]\nAutoExec=0\n");
    CreateForm();
    // With AutoExec=0, the start neither writes the entry nor expects it to exist.
    EXPECT_FALSE(QFile::exists(Autostart.EntryPath(u"Orvalis"_s))) << "nothing written";
    Autostart.SetAutoRun(u"Orvalis"_s, u"/opt/orvalis/orvalis"_s);
    CreateForm();
    // An entry created outside the program is left in place by a start that has the option off.
    EXPECT_TRUE(QFile::exists(Autostart.EntryPath(u"Orvalis"_s))) << "a start never removes it";
}

// The bad TotalDownload stops the load. TotalUpload comes after it and is never applied, yet every
// line, section and comment survives the close.
TEST_F(SettingsTest, ATotalThatDoesNotConvertStopsTheLoadAndTheFileKeepsWhatItHeld)
{
    WriteSettings("[Other]\nmine=1\n[General]\nTop=20\nLeft=30\nAutoExec=0\nUpMax=2\nDownMax=3\n"
                  "cmbUpValue=0\ncmbDownValue=2\nTotalDownload=abc\nTotalUpload=5000\n"
                  "; a comment\n");
    CreateForm();
    EXPECT_EQ(Errors, QStringList{u"'abc' is not a valid floating point value."_s});
    EXPECT_EQ(Form->SavedDownloadTotal, 0);
    EXPECT_EQ(Form->SavedUploadTotal, 0) << "the later key is not applied";

    // Whatever the run's totals became, the file keeps what it held.
    Form->SavedDownloadTotal = 42;
    // These in-memory totals are changed, but because the load never applied the keys they must
    // not reach the file.
    Form->SavedUploadTotal = 43;
    ASSERT_TRUE(Form->close());
    EXPECT_EQ(Stored(u"TotalDownload"_s), u"abc"_s);
    EXPECT_EQ(Stored(u"TotalUpload"_s), u"5000"_s);
    EXPECT_EQ(Stored(u"DownMax"_s), u"3"_s);
    EXPECT_EQ(Stored(u"cmbDownValue"_s), u"2"_s);
    // The foreign section stays ahead of [General], and the comment line is kept.
    EXPECT_TRUE(FileBytes().startsWith("[Other]\nmine=1\n"));
    EXPECT_TRUE(FileBytes().contains("; a comment\n"));
}

// The file's line stays byte for byte: written back as a value, its stray carriage return
// could never be stored, and every close would be refused for the rest of the run.
TEST_F(SettingsTest, AValueThatStoppedTheLoadNeverStopsASave)
{
    // The value ends in two carriage returns. The error quotes '5\r', so one of them is taken as
    // part of the line break.
    WriteSettings("[General]\nAutoExec=0\nTotalDownload=5\r\r\nTotalUpload=7\n");
    CreateForm();
    EXPECT_EQ(Errors, QStringList{u"'5\r' is not a valid floating point value."_s});
    Errors.clear();
    // The periodic save must also cope with the unapplied line before the close is tried.
    Form->SaveWhileRunning();
    Form->show();
    ASSERT_TRUE(Form->close());
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'|').toStdString();
    // The refused line keeps both of its carriage returns.
    EXPECT_TRUE(FileBytes().contains("\nTotalDownload=5\r\r\nTotalUpload=7\n"))
        << FileBytes().toStdString();
    // Keys absent from the file are still written, with SaveInterval at its default of 300.
    EXPECT_TRUE(FileBytes().contains("\nSaveInterval=300\n"));
}

// Known by what the user did, not by comparing values: a box ticked and unticked again is the
// user's choice, although it shows what it showed after the load.
TEST_F(SettingsTest, AKeyTheLoadDidNotApplyIsWrittenAsTheUserLeftIt)
{
    // The spoiled autostart folder makes registration fail at AutoExec, which stops the load
    // before StartMin and UpMax.
    WriteSettings("[General]\nAutoExec=1\nStartMin=1\nUpMax=7\n");
    SpoilAutostartFolder();
    CreateForm();
    ASSERT_EQ(Errors, QStringList{u"Failed to set data for 'Orvalis'"_s});
    ASSERT_FALSE(Form->cbStartMin->isChecked()) << "not applied";
    // Two clicks return the box to unchecked but mark StartMin as set by the user, so 0 is stored
    // instead of the file's 1.
    Form->cbStartMin->click();
    Form->cbStartMin->click();
    ASSERT_TRUE(Form->close());
    EXPECT_EQ(Stored(u"StartMin"_s), u"0"_s);
    EXPECT_EQ(Stored(u"UpMax"_s), u"7"_s) << "untouched: as the file held it";
}

// The load ends at the failed registration. Later keys keep the file's text unless the user edits
// them.
TEST_F(SettingsTest, ALogonEntryThatCannotBeWrittenKeepsTheLaterKeysAsTheFileHeldThem)
{
    WriteSettings("[General]\nAutoExec=1\nUpMax=7\ncmbUpValue=2\nTotalDownload=123\n"
                  "TotalUpload=456\n");
    SpoilAutostartFolder();
    CreateForm();
    EXPECT_EQ(Errors, QStringList{u"Failed to set data for 'Orvalis'"_s});
    // The figures come after AutoExec, so the edit is still empty.
    EXPECT_EQ(Form->UploadMax->text(), QString()) << "the load ended before the figures";

    // The user types a figure meanwhile: the user's choice is kept, the rest as it was.
    QTest::keyClicks(Form->DownloadMax, u"9"_s);
    ASSERT_EQ(Form->DownloadMax->text(), u"9"_s);
    ASSERT_TRUE(Form->close());
    // AutoExec keeps the file's 1 even though registering the entry failed.
    EXPECT_EQ(Stored(u"AutoExec"_s), u"1"_s);
    EXPECT_EQ(Stored(u"UpMax"_s), u"7"_s);
    EXPECT_EQ(Stored(u"cmbUpValue"_s), u"2"_s);
    EXPECT_EQ(Stored(u"DownMax"_s), u"9"_s);
    EXPECT_EQ(Stored(u"TotalDownload"_s), u"123"_s);
    EXPECT_EQ(Stored(u"TotalUpload"_s), u"456"_s);
}

TEST_F(SettingsTest, AReadOnlyFileRefusesTheCloseAndNothingIsCountedTwice)
{
    WriteSettings("[General]\nAutoExec=0\nTotalDownload=1000\nTotalUpload=100\n");
    CreateForm();
    Form->show();
    CountSome();
    // The file is made read-only after the traffic is counted, so the close's save is the first
    // write to fail.
    ReadOnly(true);
    // A failed save refuses the close and returns false.
    EXPECT_FALSE(Form->close());
    EXPECT_TRUE(Form->isVisible()) << "the window stays";
    EXPECT_EQ(Errors, QStringList{u"Unable to write to "_s + SettingsPath() + u'.'});
    // The saved total is not advanced by a save that failed, so the next save cannot add the same
    // octets twice.
    EXPECT_EQ(Form->SavedDownloadTotal, 1000) << "the run goes on from the totals it had";

    // The run goes on counting; a later close, once the file may be written, stores every
    // octet once.
    Tables.Interface(1).dwInOctets += 500;
    Form->PollAdapters();
    Form->SimScope->ScopeStep();
    // 1000 from the file plus 3000 and 500 from this run gives 4500.
    EXPECT_EQ(Form->DownloadGrandTotal, 1000 + 3500);
    // The file is still read-only, so this close is refused too.
    EXPECT_FALSE(Form->close());
    ReadOnly(false);
    Errors.clear();
    EXPECT_TRUE(Form->close());
    EXPECT_TRUE(Errors.isEmpty());
    // 4500 is stored once. Upload is 100 + 2000 = 2100.
    EXPECT_EQ(Stored(u"TotalDownload"_s), u"4500"_s);
    EXPECT_EQ(Stored(u"TotalUpload"_s), u"2100"_s);
}

TEST_F(SettingsTest, AWriteThatFailsHalfWayLeavesTheOldFileWhole)
{
    // The 300-octet comment makes the file far longer than the 64-octet limit set below, so the
    // write stops part of the way through.
    WriteSettings("[General]\nAutoExec=0\nTotalDownload=1000\nTotalUpload=100\n; "
                  + QByteArray(300, 'x') + '\n');
    CreateForm();
    CountSome();
    const QByteArray before = FileBytes();
    // The disk fills up after a few octets of the new file: the write stops half way.
    struct rlimit previous = {};
    // The current file-size limit is saved so it can be restored right after the close.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
    // process.
    const auto handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = previous;
    // Only the soft limit is lowered, to 64 octets, so it can be raised back without privilege.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool closed = Form->close();
    ::setrlimit(RLIMIT_FSIZE, &previous);
    // The limit and the signal handler are restored before any check, so a failed expectation
    // cannot leave them changed.
    std::signal(SIGXFSZ, handler);

    EXPECT_FALSE(closed);
    EXPECT_EQ(Errors, QStringList{u"Unable to write to "_s + SettingsPath() + u'.'});
    // The old file must remain unchanged, byte for byte.
    EXPECT_EQ(FileBytes(), before) << "the old file, whole";
    // Hidden files are listed too, so a leftover temporary file whose name contains config.ini
    // would show up here.
    EXPECT_EQ(QDir(Folder.path()).entryList({u"*config.ini*"_s}, QDir::Files | QDir::Hidden),
              QStringList{u"config.ini"_s})
        << "no half-written file left behind";
    Errors.clear();
    EXPECT_TRUE(Form->close());
    // With the limit restored, 1000 + 3000 = 4000 is stored once.
    EXPECT_EQ(Stored(u"TotalDownload"_s), u"4000"_s) << "counted once when it finally works";
}

TEST_F(SettingsTest, TotalsNotComputedSinceTheStartAreStoredAsTheyWere)
{
    // Empty figures leave the quota page with nothing to compute, so the grand totals are never
    // derived.
    WriteSettings("[General]\nAutoExec=0\nUpMax=\nDownMax=\nTotalDownload=777\nTotalUpload=888\n");
    CreateForm();
    CountSome(); // no figures: the quota page computes nothing
    EXPECT_FALSE(Form->DownloadGrandTotalComputed);
    ASSERT_TRUE(Form->close());
    // The file's totals are stored unchanged instead of an uncomputed zero.
    EXPECT_EQ(Stored(u"TotalDownload"_s), u"777"_s) << "never 0";
    EXPECT_EQ(Stored(u"TotalUpload"_s), u"888"_s);
}

// The message of a value that stops the reading is no reason to stop the program: the rest of
// the start runs, and the program polls, checks the quota, saves, keeps its history and serves
// its metrics. The keys beyond the window's first eleven are read whatever stopped before them.
TEST_F(SettingsTest, AStartWhoseReadingStoppedCountsAllTheSame)
{
    // Each case stops the load in a different way. Later keys set a 5-unit save interval, quota
    // day 3 and a metrics port.
    const struct
    {
        const char *Name;
        QByteArray Settings;
        bool SpoilAutostart;
        QString Error;
    } cases[] = {
        {"a total that does not convert", "[General]\nAutoExec=0\nTotalDownload=abc\n", false,
         u"'abc' is not a valid floating point value."_s},
        {"a logon entry that cannot be written", "[General]\nAutoExec=1\n", true,
         u"Failed to set data for 'Orvalis'"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        // Listening on port 0 gets a free port from the system. The probe is closed so the metrics
        // endpoint can bind that port.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        const QByteArray port = QByteArray::number(probe.serverPort());
        probe.close();
        WriteSettings(c.Settings + "SaveInterval=5\nQuotaPeriodDay=3\nMetricsAddress=127.0.0.1:"
                      + port + "\n");
        // The spoiled folder makes registering the logon entry fail during the load.
        if (c.SpoilAutostart)
            SpoilAutostartFolder();
        CreateForm();
        EXPECT_EQ(Errors, QStringList{c.Error});
        Errors.clear();
        EXPECT_TRUE(Form->Timer->isActive()) << "polls";
        EXPECT_TRUE(Form->VerifyMax->isActive()) << "the quota check";
        EXPECT_EQ(Form->SaveInterval, 5);
        EXPECT_EQ(Form->QuotaPeriodDay, 3);
        EXPECT_TRUE(Form->Metrics->Running()) << "the endpoint";

        // The first TimerTimer call records the starting counters, and the second sees 3000 more.
        Tables.Interfaces = {TFakeIPHelper::Row(1, 0, 0)};
        Form->TimerTimer();
        Tables.Interface(1).dwInOctets += 3000;
        // The 32-bit and 64-bit counters are raised together, so either one gives the same 3000.
        Tables.Interface(1).InOctets64 += 3000;
        Form->TimerTimer();
        ASSERT_NE(Form->CurrentTraffic, nullptr);
        EXPECT_EQ(Form->CurrentTraffic->TotalIN, 3000u);
        EXPECT_TRUE(Form->History->HasPending()) << "the history counts";
        // The file is removed so that its reappearance shows the periodic save ran.
        QFile::remove(SettingsPath());
        // Advancing the fake clock by 5000 makes the save interval of 5 fall due on the next tick.
        Clock.ElapsedValue += 5000;
        Form->TimerTimer();
        EXPECT_TRUE(QFile::exists(SettingsPath())) << "the periodic save";
        EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'|').toStdString();
        ASSERT_TRUE(Form->close());
        if (c.SpoilAutostart) {
            // The spoiled autostart path is removed so the next case starts without it.
            QFile::remove(AutostartFolder());
        }
    }
}

// Whatever the file holds, a close can store it: a key that the reading refuses keeps its line
// byte for byte, and one that it takes is written back so that it reads the same. So no value
// can make every close fail, in this run or the next.
TEST_F(SettingsTest, NoStrayByteInAnyKeyStopsAClose)
{
    // The strays are carriage returns inside and at the end of a value, a NUL, a backslash, and
    // bytes that are not valid UTF-8.
    const QByteArray strays[] = {"1\r2", "5\r\r", QByteArray("5\0", 2), "\\", "7\xff", "\xfe"};
    // A default close writes every key, which gives the list of keys to corrupt.
    CreateForm();
    ASSERT_TRUE(Form->close());
    const QStringList keys = KeysInOrder();
    ASSERT_TRUE(keys.contains(u"MetricsAddress"_s));
    for (const QString &key : keys) {
        for (const QByteArray &stray : strays) {
            const QByteArray line = key.toUtf8() + '=' + stray + '\n';
            SCOPED_TRACE(line.toStdString());
            // When AutoExec itself is the key under test, the stray line is its only line.
            // Otherwise AutoExec=0 keeps registration off.
            WriteSettings((key == u"AutoExec"_s ? "[General]\n" : "[General]\nAutoExec=0\n")
                          + line);
            // The second run reads what the first run's close wrote, so a value written back in a
            // form that cannot be read again would show up here.
            for (int run = 0; run < 2; ++run) {
                CreateForm();
                Errors.clear();
                ASSERT_TRUE(Form->close()) << "run " << run;
                EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'|').toStdString();
            }
            // For these two keys, each stray is refused by the load, so the original line must
            // survive the close.
            if (key == u"MetricsAddress"_s || key == u"TotalDownload"_s) {
                EXPECT_TRUE(FileBytes().contains('\n' + line)) << "kept byte for byte";
            }
            // A stray AutoExec value may create the autostart folder, so it is removed before the
            // next case.
            if (QFile::exists(AutostartFolder()))
                QDir(AutostartFolder()).removeRecursively();
        }
    }
}

// What the user pastes into a quota figure is not judged as typed keys are, but a line break or
// another control character is no part of a figure: the edit refuses it, and a close stores
// what the edit holds.
TEST_F(SettingsTest, APastedControlCharacterNeverReachesTheFile)
{
    // The pastes hold a carriage return, a line feed, a NUL and a tab.
    for (const QString &pasted : {u"1\r2"_s, u"3\n"_s, u"4\u0000"_s, u"\t5"_s}) {
        SCOPED_TRACE(pasted.toStdString());
        CreateForm();
        Form->show();
        // The page holding the quota edits is made current so the edit can take focus and receive
        // the paste.
        Form->pc->setCurrentWidget(Form->GraphicPage);
        Form->UploadMax->setFocus();
        QGuiApplication::clipboard()->setText(pasted);
        QTest::keySequence(Form->UploadMax, QKeySequence::Paste);
        const QString text = Form->UploadMax->text();
        // The Other_Control category covers all four pasted characters.
        EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](QChar c) {
            return c.category() == QChar::Other_Control;
        })) << text.toStdString();
        Errors.clear();
        ASSERT_TRUE(Form->close());
        EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'|').toStdString();
    }
}

// A shutdown while the start shows its message: the message goes, the close stores what it
// stores at any other time, and the start ends there.
TEST_F(SettingsTest, AnEndRequestWhileTheStartShowsItsMessageClosesAndStores)
{
    for (const int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        // The stray carriage returns make the load report an error, which shows a modal box during
        // construction.
        WriteSettings("[General]\nAutoExec=0\nTotalUpload=12\r\r\nDownMax=7\n");
        // The old form is destroyed first so that only the new one receives the end request.
        Form.reset();
        TTerminationSignals endRequests;
        // The real message box, as the program shows it.
        const TErrorReporter captured = SetErrorReporter(nullptr);
        bool boxShown = false;
        QTimer ask;
        ask.setSingleShot(true);
        // After 100 ms, while the box should be up, this records whether a modal widget is active
        // and then raises the signal.
        QObject::connect(&ask, &QTimer::timeout, [&] {
            boxShown = QApplication::activeModalWidget() != nullptr;
            ::raise(signal);
        });
        ask.start(100);
        QTimer watchdog;
        watchdog.setSingleShot(true);
        // After 5 s, this hides any box still showing so the test cannot hang.
        QObject::connect(&watchdog, &QTimer::timeout, [] {
            if (QWidget *box = QApplication::activeModalWidget())
                box->hide();
        });
        watchdog.start(5000);
        // The constructor runs the load and shows the box, and both timers fire inside its event
        // loop. The endRequests object passed here is the one the raised signal must reach.
        Form = std::make_unique<TMainForm>(TMainFormServices{Tables,
                                                             Clock,
                                                             Format,
                                                             Folder.filePath(u"orvalis"_s),
                                                             Autostart,
                                                             [] { return false; },
                                                             {},
                                                             {},
                                                             &endRequests});
        // The watchdog is still pending only if the box was gone before its 5 s ran out.
        const bool dismissedInTime = watchdog.isActive();
        SetErrorReporter(captured);
        EXPECT_TRUE(boxShown);
        EXPECT_TRUE(dismissedInTime) << "the message stayed until the watchdog";
        // The end request granted the close, which happened during construction.
        EXPECT_TRUE(Form->CloseGranted);
        EXPECT_FALSE(Form->Timer->isActive()) << "nothing counts after the close";
        // The refused line is kept byte for byte, as at any other close.
        EXPECT_TRUE(FileBytes().contains("\nTotalUpload=12\r\r\nDownMax=7\n"))
            << FileBytes().toStdString();
        EXPECT_TRUE(FileBytes().contains("\nSaveInterval=300\n")) << "the close stored its keys";
    }
}

} // namespace
