#pragma once

#include <QString>

#include <vector>

// What the Applications page reads: the traffic of each application over a span of time, as
// the window's accounting and the usage history sum it. The main window adapts them to it;
// tests give a fake.

enum class TAppUsageSpan { Today, ThisMonth, BillingPeriod, SinceStart };

struct TAppUsageRow
{
    // The application's key as the history stores it ("org.example.Browser",
    // "NetworkManager.service", ...); empty for "Other", the traffic no application is known
    // for.
    QString Key;
    QString Name; // as the user reads it
    QString Icon; // a theme icon's name or an absolute file; empty: none
    quint64 Received = 0; // octets over the span
    quint64 Sent = 0;
    double Rate = 0; // octets per second, received and sent, over the last poll

    bool IsOther() const { return Key.isEmpty(); }
    friend bool operator==(const TAppUsageRow &, const TAppUsageRow &) = default;
};

class TAppUsageSource
{
public:
    virtual ~TAppUsageSource() = default;

    // Every application with traffic over the span, in any order, and "Other" when it has
    // some.
    virtual std::vector<TAppUsageRow> Rows(TAppUsageSpan span) = 0;
    // What keeps the applications from being known, as the one line the page shows ("Usage
    // by application unavailable: ..."); empty while everything works. The page asks after
    // reading the rows.
    virtual QString Error() = 0;
};
