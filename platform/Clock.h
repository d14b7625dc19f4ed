#pragma once

#include <QDateTime>

// The local date and time, behind a seam so that tests can set it.
class TClock
{
public:
    virtual ~TClock() = default;
    virtual QDateTime Now() const = 0;
};

class TSystemClock : public TClock
{
public:
    QDateTime Now() const override { return QDateTime::currentDateTime(); }
};
