/*
 * Checks the quota-period helpers against calendar cases worked by hand. QuotaPeriodStart finds
 * the local midnight that opens the period holding an instant. QuotaPeriodBeginsBetween asks
 * whether such a midnight falls after one instant and no later than another. ProjectQuotaPeriod
 * scales the octets used so far up to the whole period. Each test walks a table of cases and
 * traces the day and the instant, so a failing row can be told apart.
 */
#include "history/BillingPeriod.h"

#include "HistoryFixture.h"

#include <gtest/gtest.h>

// Shown as text when a comparison fails.
void PrintTo(const QDateTime &at, std::ostream *out)
{
    *out << at.toString(Qt::ISODateWithMs).toStdString();
}

namespace {

// Builds a local-time instant, because a QDateTime made from a date and a time alone uses the
// local zone; every expectation here is in that zone.
QDateTime At(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second));
}

// A period starts at midnight of the requested day, or of the month's last day when the month is
// shorter. At exactly that midnight the new period has already begun: the 16th at 00:00 gives the
// 16th, while one second earlier gives 16 November. A day outside 1 to 31 gives an invalid
// QDateTime.
TEST(QuotaPeriodStartTest, MidnightOfDayNOrOfTheMonthsLastDay)
{
    const struct
    {
        int day;
        QDateTime at, start;
    } cases[] = {
        {1, At(2026, 12, 16, 17, 30), At(2026, 12, 1)},
        {16, At(2026, 12, 16, 17, 30), At(2026, 12, 16)},
        {16, At(2026, 12, 16), At(2026, 12, 16)},
        {16, At(2026, 12, 15, 23, 59, 59), At(2026, 11, 16)},
        {17, At(2026, 12, 16, 17, 30), At(2026, 11, 17)},
        // The 31st of a 30-day month is its last day.
        {31, At(2026, 4, 30, 0, 0, 1), At(2026, 4, 30)},
        {31, At(2026, 4, 29, 23), At(2026, 3, 31)},
        {31, At(2026, 5, 15), At(2026, 4, 30)},
        {31, At(2026, 5, 31, 8), At(2026, 5, 31)},
        // February: 29 days in a leap year, 28 otherwise.
        {30, At(2028, 2, 29, 12), At(2028, 2, 29)},
        {29, At(2027, 2, 28, 12), At(2027, 2, 28)},
        {29, At(2027, 3, 1, 12), At(2027, 2, 28)},
        {29, At(2027, 3, 29), At(2027, 3, 29)},
        {31, At(2027, 1, 15), At(2026, 12, 31)},
        {0, At(2026, 12, 16), QDateTime()},
        {32, At(2026, 12, 16), QDateTime()},
        {-1, At(2026, 12, 16), QDateTime()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.day);
        SCOPED_TRACE(c.at.toString(Qt::ISODate).toStdString());
        EXPECT_EQ(QuotaPeriodStart(c.day, c.at), c.start);
    }
}

// Compared as seconds since the epoch, so the expectations are instants, not wall times: the Paris
// midnights of 29 March and 25 October 2026 fall at 23:00 and 22:00 UTC the day before.
TEST(QuotaPeriodStartTest, ClockChangesMoveTheMidnightNotTheDay)
{
    {
        const TLocalZone paris("Europe/Paris");
        // The 23-hour and the 25-hour day both begin at midnight.
        EXPECT_EQ(QuotaPeriodStart(29, At(2026, 3, 29, 12)).toSecsSinceEpoch(),
                  QDateTime(QDate(2026, 3, 28), QTime(23, 0), Qt::UTC).toSecsSinceEpoch());
        EXPECT_EQ(QuotaPeriodStart(25, At(2026, 10, 25, 2, 30)).toSecsSinceEpoch(),
                  QDateTime(QDate(2026, 10, 24), QTime(22, 0), Qt::UTC).toSecsSinceEpoch());
    }
    {
        // Chile skips from 23:59:59 to 01:00 on 6 September 2026: the day begins at 01:00.
        const TLocalZone santiago("America/Santiago");
        const QDateTime start = QuotaPeriodStart(6, At(2026, 9, 6, 12));
        EXPECT_EQ(start.toSecsSinceEpoch(),
                  QDateTime(QDate(2026, 9, 6), QTime(4, 0), Qt::UTC).toSecsSinceEpoch());
        // The instant just before the skipped hour lies before the 01:00 start, so the period
        // counts as begun even though no local midnight occurs that day.
        EXPECT_TRUE(QuotaPeriodBeginsBetween(6, At(2026, 9, 5, 23, 59, 59), start));
    }
}

// The interval leaves out from and takes in to: a boundary equal to from does not count, but one
// equal to to does. A to earlier than from, a day of 0, or an invalid from each give false.
TEST(QuotaPeriodBeginsBetweenTest, ABoundaryInTheHalfOpenInterval)
{
    const struct
    {
        int day;
        QDateTime from, to;
        bool begins;
    } cases[] = {
        {1, At(2026, 11, 30, 23, 59, 59), At(2026, 12, 1), true},
        {1, At(2026, 12, 1), At(2026, 12, 1, 0, 0, 1), false},
        {1, At(2026, 12, 1, 0, 0, 1), At(2026, 12, 1, 0, 0, 2), false},
        // Closed across several boundaries, or across one a month earlier.
        {16, At(2026, 9, 20), At(2026, 12, 1), true},
        {16, At(2026, 11, 20), At(2026, 12, 15, 23), false},
        {31, At(2026, 4, 29, 23), At(2026, 4, 30, 0, 0, 1), true},
        {29, At(2027, 2, 27), At(2027, 2, 28, 0, 0, 0), true},
        // The clock set back: nothing begins.
        {1, At(2026, 12, 1, 0, 0, 5), At(2026, 11, 30, 23), false},
        {0, At(2026, 11, 30), At(2026, 12, 2), false},
        {1, QDateTime(), At(2026, 12, 2), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.day);
        SCOPED_TRACE(c.to.toString(Qt::ISODate).toStdString());
        EXPECT_EQ(QuotaPeriodBeginsBetween(c.day, c.from, c.to), c.begins);
    }
}

} // namespace

namespace {

// The projection is the octets used times the period's length over the time elapsed. In half of
// December, 1500 over 15 of 31 days gives 3100. From 31 January to 14 February at noon, 1450 over
// 14.5 of 28 days gives 2800. Across the spring change, 671 of 671 elapsed hours scale to a
// 743-hour period. At 23:59 on the period's first day there is no projection, while exactly one
// day elapsed (2 January) gives 310.
TEST(ProjectQuotaPeriodTest, TheOctetsSoFarCarriedToThePeriodsEnd)
{
    const TLocalZone paris("Europe/Paris");
    const struct
    {
        const char *what;
        int day;
        QDateTime now;
        long double used;
        std::optional<QDateTime> start, end;
        long double projected;
    } cases[] = {
        {"half of December", 1, At(2026, 12, 16), 1500, At(2026, 12, 1), At(2027, 1, 1), 3100},
        {"the 31st in February ends on its last day", 31, At(2027, 2, 14, 12), 1450,
         At(2027, 1, 31), At(2027, 2, 28), 2800},
        {"across a year's end", 20, At(2027, 1, 4), 1500, At(2026, 12, 20), At(2027, 1, 20), 3100},
        {"the second day of a period", 1, At(2027, 1, 2), 10, At(2027, 1, 1), At(2027, 2, 1), 310},
        // Clocks go forward on 28 March 2027 and back on 31 October 2027: the periods last
        // 743 and 745 hours, the days elapsed one hour less, or not yet more.
        {"the spring change", 1, At(2027, 3, 29), 671, At(2027, 3, 1), At(2027, 4, 1), 743},
        {"the autumn change ahead", 1, At(2027, 10, 16), 360, At(2027, 10, 1), At(2027, 11, 1),
         745},
        {"nothing moved", 1, At(2026, 12, 16), 0, At(2026, 12, 1), At(2027, 1, 1), 0},
        {"the first day: too little to go by", 16, At(2026, 12, 16, 23, 59), 100, std::nullopt,
         std::nullopt, 0},
        {"never", 0, At(2026, 12, 16), 100, std::nullopt, std::nullopt, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<TPeriodProjection> projection
            = ProjectQuotaPeriod(c.day, c.now, c.used);
        // ASSERT rather than EXPECT, because start and end are dereferenced below only when both
        // sides agree that a projection exists.
        ASSERT_EQ(projection.has_value(), c.start.has_value());
        if (!projection)
            continue;
        EXPECT_EQ(projection->Start, *c.start);
        EXPECT_EQ(projection->End, *c.end);
        EXPECT_EQ(projection->Used, c.used);
        // Compared within a tolerance, since the projection comes from a division of long doubles.
        EXPECT_NEAR(double(projection->Projected), double(c.projected), 1e-9);
    }
}

} // namespace
