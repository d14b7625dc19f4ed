#include "controls/KeyFilterEdit.h"
#include "controls/velSimScope.h"
#include "platform/IniFile.h"
#include "support/MainFormFixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <functional>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

class SettingsTest : public MainFormTest
{
protected:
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
        Tables.Interfaces = {TFakeIPHelper::Row(1, 0, 0)};
        Form->PollAdapters();
        Tables.Interface(1).dwInOctets += 3000;
        Tables.Interface(1).dwOutOctets += 2000;
        Form->PollAdapters();
        Form->SimScope->ScopeStep(); // the quota page computes the grand totals
    }
    void ReadOnly(bool readOnly)
    {
        ASSERT_EQ(::chmod(QFile::encodeName(SettingsPath()).constData(), readOnly ? 0444 : 0644),
                  0);
    }
};

TEST_F(SettingsTest, AFirstStartUsesTheDefaultsAndItsCloseWritesEveryKeyInOrder)
{
    ASSERT_FALSE(QFile::exists(SettingsPath()));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(Form->pos(),
              QPoint(screen.width() / 2 - Form->frameGeometry().width() / 2,
                     screen.height() / 2 - Form->frameGeometry().height() / 2));
    EXPECT_FALSE(Form->cbOnTop->isChecked());
    EXPECT_TRUE(Form->cbStartupExe->isChecked());
    EXPECT_TRUE(QFile::exists(Autostart.EntryPath(u"Orvalis"_s))) << "registered at once";
    EXPECT_FALSE(Form->cbStartMin->isChecked());
    EXPECT_EQ(Form->UploadMax->text(), u"1"_s);
    EXPECT_EQ(Form->DownloadMax->text(), u"1"_s);
    EXPECT_EQ(Form->cmbUpload->currentText(), u"Go"_s);
    EXPECT_EQ(Form->cmbDownload->currentText(), u"Go"_s);
    EXPECT_EQ(Form->UploadQuota, 1073741824.0L);
    EXPECT_EQ(Form->SavedUploadTotal, 0);
    EXPECT_EQ(Form->SavedDownloadTotal, 0);
    EXPECT_EQ(Form->AppPath, Folder.path() + u'/');
    EXPECT_TRUE(Errors.isEmpty());

    CountSome();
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
    EXPECT_EQ(Stored(u"cmbUpValue"_s), u"1"_s);
    EXPECT_EQ(Stored(u"TotalDownload"_s), u"3000"_s);
    EXPECT_EQ(Stored(u"TotalUpload"_s), u"2000"_s);

    // The next start adds to what the file holds.
    CreateForm();
    EXPECT_EQ(Form->pos(), QPoint(31, 47));
    CountSome();
    EXPECT_TRUE(Form->close());
    EXPECT_EQ(Stored(u"TotalDownload"_s), u"6000"_s);
    EXPECT_EQ(Stored(u"TotalUpload"_s), u"4000"_s);
}

TEST_F(SettingsTest, ValuesAreReadAsTheFileHoldsThemAndWrittenBackAsTheyStand)
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const auto centre = [&] {
        return QPoint(screen.width() / 2 - Form->frameGeometry().width() / 2,
                      screen.height() / 2 - Form->frameGeometry().height() / 2);
    };
    const auto onTop = [this](bool expected) {
        EXPECT_EQ(Form->cbOnTop->isChecked(), expected);
        EXPECT_EQ(bool(Form->windowFlags() & Qt::WindowStaysOnTopHint), expected);
    };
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
             EXPECT_EQ(Form->UploadQuota, 0) << "no handler ran";
         },
         [&] {
             EXPECT_EQ(Stored(u"UpMax"_s), QString());
         }},
        {"cmbUpValue=7",
         {},
         [&] {
             EXPECT_EQ(Form->cmbUpload->currentIndex(), -1);
             EXPECT_EQ(Form->UploadQuota, 1) << "no unit: a quota of one octet";
         },
         [&] {
             EXPECT_EQ(Stored(u"cmbUpValue"_s), u"-1"_s);
         }},
        {"TotalDownload=1234567890\nTotalUpload=1E15",
         {},
         [&] {
             EXPECT_EQ(Form->SavedDownloadTotal, 1234567890.0L);
             EXPECT_EQ(Form->SavedUploadTotal, 1e15L);
         },
         [&] {
             EXPECT_EQ(Stored(u"TotalDownload"_s), u"1234567890"_s);
             EXPECT_EQ(Stored(u"TotalUpload"_s), u"1E15"_s);
         }},
        {"TotalDownload= 1,5 ", TFormatSettings{u'.', u','},
         [&] { EXPECT_EQ(Form->SavedDownloadTotal, 1.5L); },
         [&] {
             EXPECT_EQ(Stored(u"TotalDownload"_s), u"1,5"_s);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.File);
        WriteSettings(QByteArray("[General]\nAutoExec=0\n") + c.File + '\n');
        Format = c.Format;
        CreateForm();
        c.AfterLoad();
        EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'|').toStdString();
        ASSERT_TRUE(Form->close());
        if (c.AfterClose)
            c.AfterClose();
    }
}

TEST_F(SettingsTest, AnOptionOffAtStartLeavesTheLogonEntryAlone)
{
    ASSERT_TRUE(QFile::exists(Autostart.EntryPath(u"Orvalis"_s)));
    QFile::remove(Autostart.EntryPath(u"Orvalis"_s));
    WriteSettings("[General]\nAutoExec=0\n");
    CreateForm();
    EXPECT_FALSE(QFile::exists(Autostart.EntryPath(u"Orvalis"_s))) << "nothing written";
    Autostart.SetAutoRun(u"Orvalis"_s, u"/opt/orvalis/orvalis"_s);
    CreateForm();
    EXPECT_TRUE(QFile::exists(Autostart.EntryPath(u"Orvalis"_s))) << "a start never removes it";
}

TEST_F(SettingsTest, ATotalThatDoesNotConvertStopsTheLoadAndTheFileKeepsWhatItHeld)
{
    WriteSettings("[Other]\nmine=1\n[General]\nTop=20\nLeft=30\nAutoExec=0\nUpMax=2\nDownMax=3\n"
                  "cmbUpValue=0\ncmbDownValue=2\nTotalDownload=abc\nTotalUpload=5000\n"
                  "; a comment\n");
    CreateForm();
    EXPECT_EQ(Errors, QStringList{u"'abc' is not a valid floating point value."_s});
    EXPECT_EQ(Form->SavedDownloadTotal, 0);
    EXPECT_EQ(Form->SavedUploadTotal, 0) << "the later key is not applied";
    EXPECT_FALSE(Form->Timer->isActive()) << "the start stopped with the load: no polls";

    // Whatever the run's totals became, the file keeps what it held.
    Form->SavedDownloadTotal = 42;
    Form->SavedUploadTotal = 43;
    ASSERT_TRUE(Form->close());
    EXPECT_EQ(Stored(u"TotalDownload"_s), u"abc"_s);
    EXPECT_EQ(Stored(u"TotalUpload"_s), u"5000"_s);
    EXPECT_EQ(Stored(u"DownMax"_s), u"3"_s);
    EXPECT_EQ(Stored(u"cmbDownValue"_s), u"2"_s);
    EXPECT_TRUE(FileBytes().startsWith("[Other]\nmine=1\n"));
    EXPECT_TRUE(FileBytes().contains("; a comment\n"));
}

// The file's line stays byte for byte: written back as a value, its stray carriage return
// could never be stored, and every close would be refused for the rest of the run.
TEST_F(SettingsTest, AValueThatStoppedTheLoadNeverStopsASave)
{
    WriteSettings("[General]\nAutoExec=0\nTotalDownload=5\r\r\nTotalUpload=7\n");
    CreateForm();
    EXPECT_EQ(Errors, QStringList{u"'5\r' is not a valid floating point value."_s});
    Errors.clear();
    Form->SaveWhileRunning();
    Form->show();
    ASSERT_TRUE(Form->close());
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'|').toStdString();
    EXPECT_TRUE(FileBytes().contains("\nTotalDownload=5\r\r\nTotalUpload=7\n"))
        << FileBytes().toStdString();
    EXPECT_TRUE(FileBytes().contains("\nSaveInterval=300\n"));
}

// Known by what the user did, not by comparing values: a box ticked and unticked again is the
// user's choice, although it shows what it showed after the load.
TEST_F(SettingsTest, AKeyTheLoadDidNotApplyIsWrittenAsTheUserLeftIt)
{
    WriteSettings("[General]\nAutoExec=1\nStartMin=1\nUpMax=7\n");
    SpoilAutostartFolder();
    CreateForm();
    ASSERT_EQ(Errors, QStringList{u"Failed to set data for 'Orvalis'"_s});
    ASSERT_FALSE(Form->cbStartMin->isChecked()) << "not applied";
    Form->cbStartMin->click();
    Form->cbStartMin->click();
    ASSERT_TRUE(Form->close());
    EXPECT_EQ(Stored(u"StartMin"_s), u"0"_s);
    EXPECT_EQ(Stored(u"UpMax"_s), u"7"_s) << "untouched: as the file held it";
}

TEST_F(SettingsTest, ALogonEntryThatCannotBeWrittenKeepsTheLaterKeysAsTheFileHeldThem)
{
    WriteSettings("[General]\nAutoExec=1\nUpMax=7\ncmbUpValue=2\nTotalDownload=123\n"
                  "TotalUpload=456\n");
    SpoilAutostartFolder();
    CreateForm();
    EXPECT_EQ(Errors, QStringList{u"Failed to set data for 'Orvalis'"_s});
    EXPECT_EQ(Form->UploadMax->text(), QString()) << "the load ended before the figures";

    // The user types a figure meanwhile: the user's choice is kept, the rest as it was.
    QTest::keyClicks(Form->DownloadMax, u"9"_s);
    ASSERT_EQ(Form->DownloadMax->text(), u"9"_s);
    ASSERT_TRUE(Form->close());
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
    ReadOnly(true);
    EXPECT_FALSE(Form->close());
    EXPECT_TRUE(Form->isVisible()) << "the window stays";
    EXPECT_EQ(Errors, QStringList{u"Unable to write to "_s + SettingsPath() + u'.'});
    EXPECT_EQ(Form->SavedDownloadTotal, 1000) << "the run goes on from the totals it had";

    // The run goes on counting; a later close, once the file may be written, stores every
    // octet once.
    Tables.Interface(1).dwInOctets += 500;
    Form->PollAdapters();
    Form->SimScope->ScopeStep();
    EXPECT_EQ(Form->DownloadGrandTotal, 1000 + 3500);
    EXPECT_FALSE(Form->close());
    ReadOnly(false);
    Errors.clear();
    EXPECT_TRUE(Form->close());
    EXPECT_TRUE(Errors.isEmpty());
    EXPECT_EQ(Stored(u"TotalDownload"_s), u"4500"_s);
    EXPECT_EQ(Stored(u"TotalUpload"_s), u"2100"_s);
}

TEST_F(SettingsTest, AWriteThatFailsHalfWayLeavesTheOldFileWhole)
{
    WriteSettings("[General]\nAutoExec=0\nTotalDownload=1000\nTotalUpload=100\n; "
                  + QByteArray(300, 'x') + '\n');
    CreateForm();
    CountSome();
    const QByteArray before = FileBytes();
    // The disk fills up after a few octets of the new file: the write stops half way.
    struct rlimit previous = {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    const auto handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = previous;
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool closed = Form->close();
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, handler);

    EXPECT_FALSE(closed);
    EXPECT_EQ(Errors, QStringList{u"Unable to write to "_s + SettingsPath() + u'.'});
    EXPECT_EQ(FileBytes(), before) << "the old file, whole";
    EXPECT_EQ(QDir(Folder.path()).entryList({u"*config.ini*"_s}, QDir::Files | QDir::Hidden),
              QStringList{u"config.ini"_s})
        << "no half-written file left behind";
    Errors.clear();
    EXPECT_TRUE(Form->close());
    EXPECT_EQ(Stored(u"TotalDownload"_s), u"4000"_s) << "counted once when it finally works";
}

TEST_F(SettingsTest, TotalsNotComputedSinceTheStartAreStoredAsTheyWere)
{
    WriteSettings("[General]\nAutoExec=0\nUpMax=\nDownMax=\nTotalDownload=777\nTotalUpload=888\n");
    CreateForm();
    CountSome(); // no figures: the quota page computes nothing
    EXPECT_FALSE(Form->DownloadGrandTotalComputed);
    ASSERT_TRUE(Form->close());
    EXPECT_EQ(Stored(u"TotalDownload"_s), u"777"_s) << "never 0";
    EXPECT_EQ(Stored(u"TotalUpload"_s), u"888"_s);
}

} // namespace
