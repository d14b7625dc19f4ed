#include "platform/SleepWatch.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>

namespace {

const QString Service = QStringLiteral("org.freedesktop.login1");
const QString ObjectPath = QStringLiteral("/org/freedesktop/login1");
const QString Manager = QStringLiteral("org.freedesktop.login1.Manager");

QDBusConnection Bus(const QString &name)
{
    return QDBusConnection(name);
}

} // namespace

TSleepWatch::TSleepWatch(std::function<void()> beforeSleep, const QString &busAddress,
                         QObject *parent)
    : QObject(parent)
    , BeforeSleep(std::move(beforeSleep))
{
    if (busAddress.isEmpty()) {
        ConnectionName = QDBusConnection::systemBus().name();
    } else {
        ConnectionName = QStringLiteral("orvalis-sleep-watch-%1").arg(quintptr(this));
        QDBusConnection::connectToBus(busAddress, ConnectionName);
    }
    QDBusConnection bus = Bus(ConnectionName);
    if (!bus.isConnected())
        return;
    // Matched on the name's owner: only logind itself can announce a sleep.
    FWatching = bus.connect(Service, ObjectPath, Manager, QStringLiteral("PrepareForSleep"), this,
                            SLOT(PrepareForSleep(bool)));
    if (FWatching)
        TakeDelayLock();
}

TSleepWatch::~TSleepWatch()
{
    if (ConnectionName != QDBusConnection::systemBus().name())
        QDBusConnection::disconnectFromBus(ConnectionName);
}

// Asked without waiting, so that a slow or missing logind never holds up the start.
void TSleepWatch::TakeDelayLock()
{
    QDBusMessage call
        = QDBusMessage::createMethodCall(Service, ObjectPath, Manager, QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("Orvalis")
         << QStringLiteral("Storing the traffic totals") << QStringLiteral("delay");
    auto *watcher = new QDBusPendingCallWatcher(Bus(ConnectionName).asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher *finished) {
                const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
                finished->deleteLater();
                if (reply.isError() || !reply.value().isValid())
                    return; // no lock: the save still comes, only not waited for
                DelayLock = TUniqueFd(::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0));
            });
}

void TSleepWatch::PrepareForSleep(bool start)
{
    if (!start) {
        TakeDelayLock(); // awake again: the next sleep waits for us too
        return;
    }
    if (BeforeSleep)
        BeforeSleep();
    DelayLock.Reset(); // done: the sleep may go on
}
