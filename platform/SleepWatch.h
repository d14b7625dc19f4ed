#pragma once

#include "platform/UniqueFd.h"

#include <QObject>
#include <QString>

#include <functional>

// Tells when the machine is about to sleep, as logind announces it on the system bus
// (PrepareForSleep), and holds a delay lock of logind's meanwhile, so that the sleep waits
// until the work before it is done. Without a system bus, or without logind on it, it never
// tells anything and holds nothing.
class TSleepWatch : public QObject
{
    Q_OBJECT
public:
    // busAddress: the bus to watch; empty: the system bus.
    explicit TSleepWatch(std::function<void()> beforeSleep, const QString &busAddress = {},
                         QObject *parent = nullptr);
    ~TSleepWatch() override;

    bool Watching() const { return FWatching; }
    bool HoldsDelayLock() const { return DelayLock.Valid(); }

private Q_SLOTS:
    void PrepareForSleep(bool start);

private:
    void TakeDelayLock();

    std::function<void()> BeforeSleep;
    QString ConnectionName;
    bool FWatching = false;
    TUniqueFd DelayLock;
};
