#include "controls/velSimScope.h"
#include "support/MainFormFixture.h"

#include <QCheckBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

// The totals reach the file at every edge of a run, counted once: at a close whatever came
// just before it, at a second close, and at the saves while the program runs.
class SavePointTest : public MainFormTest
{
protected:
    void PrepareFolder() override
    {
        WriteSettings("[General]\nAutoExec=0\nTotalDownload=1000\nTotalUpload=100\n");
    }
    // Adapter `index` seen once, so that a record is current and counting.
    void StartWith(uint32_t index)
    {
        Tables.Interfaces.push_back(TFakeIPHelper::Row(index));
        Form->PollAdapters();
    }
    // The next poll counts these octets on adapter `index`.
    void Count(uint32_t index, uint32_t in, uint32_t out)
    {
        TMibIfRow &row = Tables.Interface(index);
        row.dwInOctets += in;
        row.dwOutOctets += out;
        row.InOctets64 += in;
        row.OutOctets64 += out;
        Form->PollAdapters();
    }
    // One tick of the poll timer, a second after the last one.
    void Tick()
    {
        Clock.ElapsedValue += 1000;
        Form->TimerTimer();
    }
    ino_t FileIdentity() const
    {
        struct stat status = {};
        return ::stat(QFile::encodeName(SettingsPath()).constData(), &status) == 0 ? status.st_ino
                                                                                   : 0;
    }
    void ReadOnly(bool readOnly)
    {
        ASSERT_EQ(::chmod(QFile::encodeName(SettingsPath()).constData(), readOnly ? 0444 : 0644),
                  0);
    }
};

// The steps of the scope come every half second or later, and while its page is hidden in
// batches once a second: a poll's count may not be in the grand totals yet when the user acts.
TEST_F(SavePointTest, WhatStopsTheScopeFirstBringsTheTotalsUpToWhatThePollCounted)
{
    const std::vector<std::pair<const char *, std::function<void(TMainForm &)>>> edges = {
        {"a close",
         [](TMainForm &) {
         }},
        {"Freeze",
         [](TMainForm &form) {
             form.FreezeButtonClick();
         }},
        {"Freeze and Unfreeze",
         [](TMainForm &form) {
             form.FreezeButtonClick();
             form.UnFreezeButtonClick();
         }},
        {"the quota page shown",
         [](TMainForm &form) {
             form.pc->setCurrentWidget(form.GraphicPage);
         }},
        {"a pace change",
         [](TMainForm &form) {
             form.SimScopeMouseDown();
         }},
    };
    for (const auto &[name, edge] : edges) {
        WriteSettings("[General]\nAutoExec=0\nTotalDownload=1000\nTotalUpload=100\n");
        CreateForm();
        Tables.Interfaces.clear();
        const auto now = std::make_shared<qint64>(0);
        Form->SimScope->Clock = [now] {
            return *now;
        };
        Form->show();
        StartWith(1);
        ASSERT_TRUE(Form->SimScope->Active());
        // The first step finds the page hidden: from then on the steps wait for batches.
        *now += 500;
        ASSERT_TRUE(QMetaObject::invokeMethod(const_cast<QTimer *>(&Form->SimScope->ScopeTimer()),
                                              "timeout"));
        ASSERT_TRUE(Form->SimScope->BatchTimer().isActive());

        Count(1, 20000, 3000);
        *now += 100; // no step has come due since the poll
        edge(*Form);
        ASSERT_TRUE(Form->close()) << name;
        EXPECT_EQ(Stored(u"TotalDownload"_s), u"21000"_s) << name;
        EXPECT_EQ(Stored(u"TotalUpload"_s), u"3100"_s) << name;
        EXPECT_TRUE(Errors.isEmpty()) << name;
    }
}

TEST_F(SavePointTest, ARemovedAdapterLeavesItsCountInTheTotals)
{
    StartWith(1);
    Count(1, 20000, 3000);
    Tables.Interfaces.clear();
    Form->PollAdapters(); // marked disconnected, no step since
    Form->RemoveInactiveButtonClick();
    ASSERT_TRUE(Form->close());
    EXPECT_EQ(Stored(u"TotalDownload"_s), u"21000"_s);
    EXPECT_EQ(Stored(u"TotalUpload"_s), u"3100"_s);
}

// A session's end may ask twice (SIGTERM, then SIGHUP at once); a step of the scope that falls
// due in between would take the stored totals as its starting point and count the run again.
TEST_F(SavePointTest, AGrantedCloseIsFinal)
{
    StartWith(1);
    Count(1, 20000, 3000);
    Form->show();
    ASSERT_TRUE(Form->close());
    const QByteArray stored = FileBytes();
    EXPECT_TRUE(stored.contains("TotalDownload=21000\n"));

    EXPECT_FALSE(Form->SimScope->Active()) << "nothing steps after the close";
    EXPECT_FALSE(Form->Timer->isActive());
    Form->SimScope->ScopeStep(); // a step that was due anyway
    Count(1, 500, 500);
    Form->SaveWhileRunning();
    EXPECT_TRUE(Form->close());
    EXPECT_EQ(FileBytes(), stored) << "stored once";
    EXPECT_TRUE(Errors.isEmpty());
}

// The save on the way out of a process whose display has gone runs when much of the run time
// is torn down: it writes the texts that the last poll prepared, every key of them, and formats
// nothing itself. After a granted close it writes nothing.
TEST_F(SavePointTest, TheSaveAtExitWritesWhatTheLastPollPrepared)
{
    WriteSettings("[General]\nAutoExec=0\nTotalDownload=1000\nTotalUpload=100\nSaveInterval=0\n"
                  "QuotaPeriodDay=1\nQuotaPeriodStart=2026-12-01T00:00:00\n");
    CreateForm();
    StartWith(1);
    Count(1, 500, 50);
    Tick();
    ASSERT_TRUE(Form->close());
    const QByteArray closed = FileBytes();

    WriteSettings("[General]\nAutoExec=0\nTotalDownload=1000\nTotalUpload=100\nSaveInterval=0\n"
                  "QuotaPeriodDay=1\nQuotaPeriodStart=2026-12-01T00:00:00\n");
    CreateForm();
    Tables.Interfaces.clear();
    StartWith(1);
    Count(1, 500, 50);
    Tick();
    // Changed after the last poll: not what the way out stores.
    Form->cbStartMin->setChecked(true);
    Form->SaveAtExit();
    EXPECT_EQ(FileBytes().toStdString(), closed.toStdString())
        << "what a close after that poll stores";
    EXPECT_TRUE(FileBytes().contains("\nQuotaPeriodStart=2026-12-01T00:00:00\n"));

    Count(1, 500, 50);
    Tick();
    ASSERT_TRUE(Form->close());
    const QByteArray stored = FileBytes();
    Form->SaveAtExit();
    EXPECT_EQ(FileBytes(), stored) << "nothing after a granted close";
}

TEST_F(SavePointTest, SaveIntervalIsReadAsAWholeNumberOfSecondsAndWrittenLastBack)
{
    struct TCase
    {
        const char *Line;
        int Seconds;
    };
    for (const TCase &c :
         {TCase{"SaveInterval=5\n", 5}, TCase{"SaveInterval=0\n", 0},
          TCase{"SaveInterval=abc\n", 300}, TCase{"SaveInterval=-3\n", 300},
          TCase{"SaveInterval=0x10\n", 16}, TCase{"SaveInterval=\n", 300}, TCase{"", 300}}) {
        WriteSettings(QByteArray("[General]\nAutoExec=0\n") + c.Line);
        CreateForm();
        EXPECT_EQ(Form->SaveInterval, c.Seconds) << c.Line;
        EXPECT_TRUE(Errors.isEmpty()) << c.Line;
    }
    ASSERT_TRUE(Form->close());
    EXPECT_TRUE(FileBytes().contains("\nTotalUpload=0\nSaveInterval=300\n")) << FileBytes().data();
}

TEST_F(SavePointTest, APeriodicSaveStoresWhatACloseWouldAndChangesNothingInMemory)
{
    WriteSettings("[General]\nAutoExec=0\nTotalDownload=1000\nTotalUpload=100\nSaveInterval=5\n");
    CreateForm();
    StartWith(1);
    for (int second = 1; second <= 4; ++second) {
        Count(1, 100, 10);
        Tick();
    }
    EXPECT_EQ(Stored(u"TotalDownload"_s), u"1000"_s) << "not yet: four seconds";
    Tick(); // five seconds since the start
    EXPECT_EQ(Stored(u"TotalDownload"_s), u"1400"_s);
    EXPECT_EQ(Stored(u"TotalUpload"_s), u"140"_s);
    EXPECT_EQ(Form->SavedDownloadTotal, 1000) << "still the run's starting point";

    // Nothing new to store: the file is not written again.
    const ino_t identity = FileIdentity();
    for (int second = 1; second <= 5; ++second)
        Tick();
    EXPECT_EQ(FileIdentity(), identity);

    // The close after them counts every octet once.
    Count(1, 1, 1);
    ASSERT_TRUE(Form->close());
    EXPECT_EQ(Stored(u"TotalDownload"_s), u"1401"_s);
    EXPECT_EQ(Stored(u"TotalUpload"_s), u"141"_s);
}

TEST_F(SavePointTest, AnIntervalOfZeroSavesOnlyAtTheClose)
{
    WriteSettings("[General]\nAutoExec=0\nTotalDownload=1000\nSaveInterval=0\n");
    CreateForm();
    StartWith(1);
    Count(1, 100, 10);
    for (int second = 1; second <= 400; ++second)
        Tick();
    EXPECT_EQ(Stored(u"TotalDownload"_s), u"1000"_s);
    ASSERT_TRUE(Form->close());
    EXPECT_EQ(Stored(u"TotalDownload"_s), u"1100"_s);
}

TEST_F(SavePointTest, AFailingSaveWhileRunningSaysSoOnceOnStandardErrorAndShowsNoBox)
{
    WriteSettings("[General]\nAutoExec=0\nTotalDownload=1000\nSaveInterval=1\n");
    CreateForm();
    StartWith(1);
    ReadOnly(true);
    ::testing::internal::CaptureStderr();
    for (int second = 1; second <= 3; ++second) {
        Count(1, 100, 10);
        Tick();
    }
    ReadOnly(false);
    Tick();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said,
              "Orvalis: Unable to write to " + SettingsPath().toStdString()
                  + "\nOrvalis: the settings are stored again.\n");
    EXPECT_TRUE(Errors.isEmpty()) << "no box for a save nobody asked for";
    EXPECT_EQ(Stored(u"TotalDownload"_s), u"1300"_s);

    // A close that fails still says so as it always did, and the window stays.
    ReadOnly(true);
    Form->show();
    EXPECT_FALSE(Form->close());
    EXPECT_EQ(Errors, QStringList{u"Unable to write to "_s + SettingsPath() + u'.'});
    ReadOnly(false);
}

} // namespace
