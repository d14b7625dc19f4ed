#pragma once

#include <QDateTime>

#include <chrono>

// The local date and time, behind a seam so that tests can set it.
class TClock
{
public:
    virtual ~TClock() = default;
    virtual QDateTime Now() const = 0;
    // Milliseconds of a clock that only goes forward, for intervals: the wall clock can be set
    // back or jump.
    virtual qint64 Elapsed() const
    {
        const auto since = std::chrono::steady_clock::now().time_since_epoch();
        return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    }
};

class TSystemClock : public TClock
{
public:
    QDateTime Now() const override { return QDateTime::currentDateTime(); }
};
