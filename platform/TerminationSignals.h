#pragma once

#include "platform/UniqueFd.h"

#include <QObject>

#include <functional>

class QSocketNotifier;

// The signals with which the system asks a process to end (SIGTERM at shutdown, SIGHUP when
// its session or terminal goes, SIGINT from Ctrl+C), delivered as a call on the event loop's
// thread. The signal handler only writes to a pipe; the call happens when the loop reads it.
// One at a time per process.
class TTerminationSignals : public QObject
{
    Q_OBJECT
public:
    explicit TTerminationSignals(std::function<void(int signal)> onSignal,
                                 QObject *parent = nullptr);
    ~TTerminationSignals() override;

private:
    void Drain();

    std::function<void(int signal)> OnSignal;
    TUniqueFd ReadEnd;
    TUniqueFd WriteEnd;
    QSocketNotifier *Notifier = nullptr;
};
