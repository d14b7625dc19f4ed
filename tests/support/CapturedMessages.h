#pragma once

#include "controls/ErrorReport.h"
#include "controls/Notice.h"

#include <QStringList>

// For as long as it lives, the error report and the notices are captured instead of shown (a
// notice is answered at once, as if the user had pressed OK); the earlier ones come back after.
class TCapturedMessages
{
public:
    TCapturedMessages() = default;
    ~TCapturedMessages()
    {
        SetErrorReporter(PreviousReporter);
        SetNoticeShower(PreviousShower);
    }
    TCapturedMessages(const TCapturedMessages &) = delete;
    TCapturedMessages &operator=(const TCapturedMessages &) = delete;

    QStringList Errors;
    QStringList Notices;

private:
    TErrorReporter PreviousReporter
        = SetErrorReporter([this](const QString &text) { Errors << text; });
    TNoticeShower PreviousShower
        = SetNoticeShower([this](const QString &text) { Notices << text; });
};
