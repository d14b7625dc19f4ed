#include "platform/UserLocale.h"
#include "platform/UserLocaleDetail.h"

namespace {

bool IsBlank(QChar c)
{
    return c.isSpace();
}

QString WithoutTrailing(QString text, bool commaToo)
{
    while (!text.isEmpty() && (IsBlank(text.back()) || (commaToo && text.back() == u',')))
        text.chop(1);
    return text;
}

QString WithoutLeadingBlanks(QString text)
{
    qsizetype first = 0;
    while (first < text.size() && IsBlank(text.at(first)))
        ++first;
    return text.mid(first);
}

} // namespace

QChar SingleCharOr(const QString &separator, QChar fallback)
{
    // The format settings hold one character per separator. Qt gives a string, which could
    // be empty, carry a direction mark beside the character, or be a surrogate pair: none
    // of these fits one QChar, and a part of one would print as garbage.
    return separator.size() == 1 ? separator.at(0) : fallback;
}

QString WithoutTimeZone(const QString &timeFormat)
{
    QString text = timeFormat;
    bool quoted = false;
    qsizetype i = 0;
    while (i < text.size()) {
        const QChar c = text.at(i);
        if (c == u'\'') {
            // A doubled quote toggles twice, which is right both inside and outside quotes.
            quoted = !quoted;
            ++i;
            continue;
        }
        if (quoted || c != u't') {
            ++i;
            continue;
        }
        qsizetype begin = i;
        qsizetype end = i;
        while (end < text.size() && text.at(end) == u't')
            ++end;
        // Some locales enclose the zone: "H:mm:ss (t)", "APh:mm:ss [t]".
        if (begin > 0 && end < text.size()) {
            const QChar open = text.at(begin - 1);
            const QChar close = text.at(end);
            if ((open == u'(' && close == u')') || (open == u'[' && close == u']')) {
                --begin;
                ++end;
            }
        }
        QString before = text.left(begin);
        QString after = text.mid(end);
        if (after.trimmed().isEmpty()) {
            // "HH:mm:ss, t" must not end in a comma.
            before = WithoutTrailing(before, true);
            after.clear();
        } else if (before.trimmed().isEmpty()) {
            before.clear();
            after = WithoutLeadingBlanks(after);
        } else {
            before = WithoutTrailing(before, false);
        }
        text = before + after;
        i = before.size();
    }
    return text;
}

TFormatSettings FormatSettingsOf(const QLocale &locale)
{
    TFormatSettings settings;
    settings.ThousandSeparator = SingleCharOr(locale.groupSeparator(), u',');
    settings.DecimalSeparator = SingleCharOr(locale.decimalPoint(), u'.');
    settings.ShortDateFormat = locale.dateFormat(QLocale::ShortFormat);
    // The page shows local time, so the zone name that Qt's long format adds is noise.
    settings.LongTimeFormat = WithoutTimeZone(locale.timeFormat(QLocale::LongFormat));
    return settings;
}

// Qt's system locale follows LC_ALL, LC_NUMERIC, LC_TIME and LANG: the separators come from
// the numeric category, the patterns from the time category.
TFormatSettings ReadUserFormatSettings()
{
    return FormatSettingsOf(QLocale::system());
}
