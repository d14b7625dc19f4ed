#pragma once

#include "app/MainFormUnit.h"
#include "controls/TabSet.h"
#include "platform/AutoRun.h"
#include "platform/IniFile.h"
#include "platform/SocketDiagReader.h"
#include "support/CapturedMessages.h"
#include "support/Fakes.h"
#include "traffic/TrafficUnit.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// A main window over a fake interface table, with the error report captured instead of
// shown. The handlers are driven directly, never through the timers. Its executable lives in
// a temporary folder of its own, where its settings file goes, and its logon entry goes to a
// temporary autostart folder: nothing of the machine's own is touched.
class MainFormTest
    : public ::testing::Test
    , protected TCapturedMessages
{
protected:
    void SetUp() override
    {
        PrepareFolder();
        CreateForm();
    }
    // What the executable's folder holds before the window is made: nothing by default, as
    // on a first start.
    virtual void PrepareFolder() { }
    // Writes the settings file that the next window will read.
    void WriteSettings(const QByteArray &contents)
    {
        QFile file(SettingsPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(contents);
    }
    // A new window, as a new start of the program would make it, over the same folders.
    void CreateForm()
    {
        Form.reset();
        Selections.clear();
        CurrentAfterChange.clear();
        Form = std::make_unique<TMainForm>(TMainFormServices{
            Tables, Clock, Format, Folder.filePath(QStringLiteral("orvalis")), Autostart,
            [this] { return Tray; }, QString(), QString(), nullptr, MakeSocketSource});
        // Records every selection the strip is asked for, then lets the form handle it.
        TTabSet::TChangeHandler formHandler = Form->TrafficTabs->OnChange;
        Form->TrafficTabs->OnChange = [this, formHandler](TTabSet *sender, int tab, bool &allow) {
            Selections.push_back(tab);
            formHandler(sender, tab, allow);
            CurrentAfterChange.push_back(Form->CurrentTraffic);
        };
    }
    void TearDown() override { Form.reset(); }

    TTraffic *Record(int tab) const
    {
        return static_cast<TTraffic *>(Form->TrafficTabs->Object(tab));
    }
    QStringList Captions() const
    {
        QStringList captions;
        for (int i = 0; i < Form->TrafficTabs->Count(); ++i)
            captions << Form->TrafficTabs->Caption(i);
        return captions;
    }

    QString SettingsPath() const { return Folder.filePath(QStringLiteral("config.ini")); }
    // A key of the settings file's [General] section as the file holds it.
    QString Stored(const QString &key) const
    {
        return TIniFile(SettingsPath())
            .ReadString(QStringLiteral("General"), key, QStringLiteral("<absent>"));
    }
    QByteArray FileBytes() const
    {
        QFile file(SettingsPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QString AutostartFolder() const { return Folder.filePath(QStringLiteral("autostart")); }
    // Makes the autostart folder impossible to create or write, for root too: a file stands
    // where it would be.
    void SpoilAutostartFolder()
    {
        QDir(AutostartFolder()).removeRecursively();
        QFile blocker(AutostartFolder());
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }

    QTemporaryDir Folder;
    TAutoRunStore Autostart{Folder.filePath(QStringLiteral("autostart"))};
    bool Tray = false; // whether the fake desktop has a notification area
    // Where the window reads the machine's TCP sockets; none: it reads none.
    std::function<std::unique_ptr<TSocketSource>()> MakeSocketSource;
    TFormatSettings Format;
    TFakeIPHelper Tables;
    TFakeClock Clock;
    std::unique_ptr<TMainForm> Form;
    std::vector<int> Selections;
    std::vector<TTraffic *> CurrentAfterChange;
};
