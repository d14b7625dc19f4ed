#pragma once

#include "platform/FormatSettings.h"

#include <QLocale>

// The pieces of ReadUserFormatSettings that do not depend on the process's locale, so that
// they can be checked against any locale.

// The format settings that this locale gives.
TFormatSettings FormatSettingsOf(const QLocale &locale);

// The separator when it is exactly one UTF-16 code unit, otherwise the fallback.
QChar SingleCharOr(const QString &separator, QChar fallback);

// The time pattern without its unquoted time-zone designator ("t"), together with the
// brackets around it and the blanks (and a comma) that would be left dangling.
QString WithoutTimeZone(const QString &timeFormat);
