#pragma once

#include <QChar>
#include <QString>

// The user's regional conventions, read once at start-up and passed to whatever formats
// numbers or dates, so that tests can use any locale without changing the process's.
struct TFormatSettings
{
    QChar ThousandSeparator = u',';
    QChar DecimalSeparator = u'.';
    QString ShortDateFormat = QStringLiteral("M/d/yyyy"); // QDate::toString pattern
    QString LongTimeFormat = QStringLiteral("h:mm:ss AP"); // QTime::toString pattern
};
