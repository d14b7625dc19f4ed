#include "history/BillingPeriod.h"

#include <QDate>

#include <algorithm>

namespace {

QDateTime StartIn(int day, int year, int month)
{
    const QDate first(year, month, 1);
    return QDate(year, month, std::min(day, first.daysInMonth())).startOfDay();
}

} // namespace

QDateTime QuotaPeriodStart(int day, const QDateTime &at)
{
    if (day < 1 || day > 31 || !at.isValid())
        return {};
    const QDateTime local = at.toLocalTime();
    const QDate date = local.date();
    const QDateTime start = StartIn(day, date.year(), date.month());
    if (start <= local)
        return start;
    const QDate before = date.addMonths(-1);
    return StartIn(day, before.year(), before.month());
}

bool QuotaPeriodBeginsBetween(int day, const QDateTime &from, const QDateTime &to)
{
    if (!from.isValid() || to <= from)
        return false;
    const QDateTime start = QuotaPeriodStart(day, to);
    return start.isValid() && start > from;
}
