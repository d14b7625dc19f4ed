#pragma once

#include <QDateTime>

#include <optional>

// The quota period that the user's provider bills by: "New quota period on day N of the
// month", N = 1..31, or 0 for never (the settings' QuotaPeriodDay).

// The start of the period in force at `at`: the local midnight that begins day N of at's
// month (its last day when the month is shorter), or of the month before when that is still
// to come. A midnight that a clock change skips begins at the day's first moment. Null for
// never, or for a day outside 1..31.
QDateTime QuotaPeriodStart(int day, const QDateTime &at);

// Whether a period begins in (from, to]: at a poll, since the last one; at the start, since
// the last save. Never when to is not after from (the clock was set back).
bool QuotaPeriodBeginsBetween(int day, const QDateTime &from, const QDateTime &to);

// Where the period in force at `now` is heading: the octets used since its start, spread over
// the time elapsed, carried to its end (the next period's start); a clock change is an hour
// more or less of the period, not of a day. Nothing for never, during the period's first day
// (too little to go by), or when now is not after the start.
struct TPeriodProjection
{
    QDateTime Start;
    QDateTime End;
    long double Used = 0;
    long double Projected = 0;
};
std::optional<TPeriodProjection> ProjectQuotaPeriod(int day, const QDateTime &now,
                                                    long double used);
