/*
 * Runs the metrics HTTP server on a thread of its own. Start and Stop, called from the owner's
 * thread, make and delete the server on that thread through a QObject moved there, and block until
 * the work is done. Publish and Counts reach the shared store and counters directly, without
 * involving the thread.
 */
#include "metrics/MetricsEndpoint.h"

#include "metrics/MetricsServer.h"

#include <QThread>

#include <stdexcept>

using namespace Qt::StringLiterals;

struct TMetricsEndpoint::TPrivate
{
    explicit TPrivate(const TMetricsLimits &limits)
        : Limits(limits)
    { }

    const TMetricsLimits Limits;
    TSnapshotStore Store;
    TAtomicCounts Counts;
    QThread Thread;
    // Lives on the thread: what the window's thread asks of the server runs through it.
    std::unique_ptr<QObject> Context;
    TMetricsHttpServer *Server = nullptr; // made, used and deleted on the thread
    quint16 BoundPort = 0;
};

TMetricsEndpoint::TMetricsEndpoint(const TMetricsLimits &limits)
    : D(std::make_unique<TPrivate>(limits))
{
    D->Thread.setObjectName(u"Orvalis metrics"_s);
}

TMetricsEndpoint::~TMetricsEndpoint()
{
    Stop();
}

void TMetricsEndpoint::Start(const TMetricsAddress &address)
{
    // Stopping first lets Start be called again to move to another address.
    Stop();
    D->Context = std::make_unique<QObject>();
    // The context must live on the thread, or the queued call would not run there.
    D->Context->moveToThread(&D->Thread);
    D->Thread.start();

    QString error;
    // The caller waits for the call to finish, so capturing address and error by reference stays
    // valid.
    QMetaObject::invokeMethod(
        D->Context.get(),
        [this, &address, &error] {
            D->Server = new TMetricsHttpServer(D->Store, D->Limits, D->Counts);
            error = D->Server->Listen(address);
            D->BoundPort = D->Server->Port();
        },
        Qt::BlockingQueuedConnection);
    if (!error.isEmpty()) {
        // Deletes the server that failed to bind and ends the thread before throwing.
        Stop();
        throw std::runtime_error(
            (u"Unable to listen on "_s + address.Text() + u": "_s + error).toStdString());
    }
}

void TMetricsEndpoint::Stop()
{
    if (!D->Thread.isRunning())
        return;
    QMetaObject::invokeMethod(
        D->Context.get(),
        [this] {
            // The server and its sockets are deleted on the thread that owns them.
            delete D->Server;
            D->Server = nullptr;
        },
        Qt::BlockingQueuedConnection);
    // The thread is ended before the context is destroyed.
    D->Thread.quit();
    D->Thread.wait();
    D->Context.reset();
    D->BoundPort = 0;
}

bool TMetricsEndpoint::IsListening() const
{
    return D->BoundPort != 0;
}

quint16 TMetricsEndpoint::Port() const
{
    return D->BoundPort;
}

void TMetricsEndpoint::Publish(std::shared_ptr<const TMetricsSnapshot> snapshot)
{
    D->Store.Publish(std::move(snapshot));
}

TMetricsCounts TMetricsEndpoint::Counts() const
{
    return D->Counts.Read();
}
