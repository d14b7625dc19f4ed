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

std::optional<TPeriodProjection> ProjectQuotaPeriod(int day, const QDateTime &now, long double used)
{
    const QDateTime start = QuotaPeriodStart(day, now);
    if (!start.isValid() || now.date() == start.date() || now <= start)
        return std::nullopt;
    // Boundaries lie 28 to 31 days apart: 32 days on is past the next one and short of the one
    // after it, and the period in force there begins at the next boundary.
    const QDateTime end = QuotaPeriodStart(day, start.addDays(32));
    const long double elapsed = static_cast<long double>(start.msecsTo(now));
    const long double length = static_cast<long double>(start.msecsTo(end));
    if (!end.isValid() || length <= 0)
        return std::nullopt;
    return TPeriodProjection{start, end, used, std::max(used, used * length / elapsed)};
}
