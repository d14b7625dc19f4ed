#pragma once

#include "app/MainFormUnit.h"
#include "controls/ErrorReport.h"
#include "controls/Notice.h"
#include "controls/TabSet.h"
#include "support/Fakes.h"
#include "traffic/TrafficUnit.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// A main window over a fake interface table, with the error report captured instead of
// shown. The handlers are driven directly, never through the timers.
class MainFormTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PreviousReporter = SetErrorReporter([this](const QString &text) { Errors << text; });
        // Notices are answered at once, as if the user had pressed OK.
        PreviousShower = SetNoticeShower([this](const QString &text) { Notices << text; });
        Form = std::make_unique<TMainForm>(
            TMainFormServices{Tables, Clock, TFormatSettings(), QStringLiteral("/tmp/")});
        // Records every selection the strip is asked for, then lets the form handle it.
        TTabSet::TChangeHandler formHandler = Form->TrafficTabs->OnChange;
        Form->TrafficTabs->OnChange = [this, formHandler](TTabSet *sender, int tab, bool &allow) {
            Selections.push_back(tab);
            formHandler(sender, tab, allow);
            CurrentAfterChange.push_back(Form->CurrentTraffic);
        };
    }
    void TearDown() override
    {
        Form.reset();
        SetErrorReporter(PreviousReporter);
        SetNoticeShower(PreviousShower);
    }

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

    TFakeIPHelper Tables;
    TFakeClock Clock;
    QStringList Errors;
    QStringList Notices;
    TErrorReporter PreviousReporter;
    TNoticeShower PreviousShower;
    std::unique_ptr<TMainForm> Form;
    std::vector<int> Selections;
    std::vector<TTraffic *> CurrentAfterChange;
};
