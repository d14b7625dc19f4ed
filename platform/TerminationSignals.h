#pragma once

#include <QObject>

class QSocketNotifier;

// The signals with which the system asks a process to end (SIGTERM at shutdown, SIGHUP when
// its session or terminal goes, SIGINT from Ctrl+C), delivered as Requested() on the event
// loop's thread. The signal handler only writes to a pipe; Requested() comes when a loop reads
// it. Catch() takes the signals first thing at start, before anything can show a box or wait,
// so that a request that comes before any loop runs is kept until one does (a start-up box's
// own, or the main one). One object at a time per process.
class TTerminationSignals : public QObject
{
    Q_OBJECT
public:
    // From now on the signals no longer end the process: they wait in the pipe. Needs no event
    // loop; once is enough, again does nothing. Raises std::runtime_error without a pipe.
    static void Catch();

    // Catches the signals too, and delivers them from the event loop of this thread.
    explicit TTerminationSignals(QObject *parent = nullptr);
    // The signals end the process again.
    ~TTerminationSignals() override;

Q_SIGNALS:
    void Requested(int signal);

private:
    void Drain();

    QSocketNotifier *Notifier = nullptr;
};
