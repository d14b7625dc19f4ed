/*
 * Tests TSleepWatch against a private dbus-daemon started by the fixture. TFakeLogin exports an
 * Inhibit slot under logind's well-known name, and PrepareForSleep signals are sent either from
 * that connection or from another one. The watch must take a delay lock when it starts, run its
 * callback while still holding the lock when a sleep begins, release it afterwards, and take a new
 * one after the wake, ignoring senders other than logind. Within pumps the Qt event loop, so that
 * the watch's asynchronous D-Bus calls and signal handling can complete.
 */
#include "platform/SleepWatch.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

const QString Login = u"org.freedesktop.login1"_s;
const QString LoginPath = u"/org/freedesktop/login1"_s;
const QString LoginManager = u"org.freedesktop.login1.Manager"_s;

// Each round runs the event loop for up to 20 ms; it returns false once more than the given
// milliseconds have passed without done() holding.
bool Within(int milliseconds, const std::function<bool()> &done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The part of logind that the watch meets: a delay lock from Inhibit (the write end of a pipe
// whose read end tells when every copy is closed) and the PrepareForSleep signal.
class TFakeLogin : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    // Only read ends are kept here; each write end was closed when its lock was handed out.
    ~TFakeLogin() override
    {
        for (int fd : LockEnds)
            ::close(fd);
    }

    // One entry per Inhibit call, as "what who mode".
    QStringList Asked;
    // Read ends of the pipes; a read end becomes ready once every copy of its write end is closed.
    std::vector<int> LockEnds;

    // Whether every lock handed out has been closed by its holder.
    bool Released() const
    {
        for (int fd : LockEnds) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 0) != 1)
                return false;
        }
        return true;
    }

public Q_SLOTS:
    // The third argument, the reason, is not checked.
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &,
                                    const QString &mode)
    {
        Asked << what + u' ' + who + u' ' + mode;
        int ends[2];
        // A failed pipe2 gives back an invalid descriptor instead of a lock.
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return {};
        // The read end stays with the fake, and the write end goes to the caller as the lock.
        LockEnds.push_back(ends[0]);
        QDBusUnixFileDescriptor lock(ends[1]); // a copy of its own
        ::close(ends[1]);
        return lock;
    }
};

// A bus of the test's own, on which the tests play logind and strangers.
class SleepWatchTest : public ::testing::Test
{
protected:
    // Without dbus-daemon the test is skipped. --print-address=1 makes the daemon write its
    // address to standard output, read here as the first line.
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(u"dbus-daemon"_s).isEmpty())
            GTEST_SKIP() << "dbus-daemon is missing";
        Daemon.start(u"dbus-daemon"_s, {u"--session"_s, u"--nofork"_s, u"--print-address=1"_s});
        ASSERT_TRUE(Daemon.waitForReadyRead(5000));
        Address = QString::fromUtf8(Daemon.readLine().trimmed());
    }
    // The named connections are closed before the daemon is killed.
    void TearDown() override
    {
        for (const QString &name : Connections)
            QDBusConnection::disconnectFromBus(name);
        Daemon.kill();
        Daemon.waitForFinished();
    }
    // Each name is recorded so that TearDown can disconnect it.
    QDBusConnection Connect(const QString &name)
    {
        Connections << name;
        return QDBusConnection::connectToBus(Address, name);
    }
    // Takes logind's name on the bus for `login`.
    void PlayLogind(TFakeLogin &login)
    {
        QDBusConnection bus = Connect(u"logind"_s);
        ASSERT_TRUE(bus.registerObject(LoginPath, &login, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(bus.registerService(Login));
    }
    // The single bool is true when a sleep begins and false at the wake.
    static void Announce(QDBusConnection bus, bool start)
    {
        QDBusMessage signal
            = QDBusMessage::createSignal(LoginPath, LoginManager, u"PrepareForSleep"_s);
        signal << start;
        ASSERT_TRUE(bus.send(signal));
    }

    QProcess Daemon;
    QString Address;
    QStringList Connections;
};

TEST_F(SleepWatchTest, StoresBeforeTheSleepUnderADelayLockAndTakesANewOneAfterTheWake)
{
    TFakeLogin login;
    PlayLogind(login);
    int sleeps = 0;
    bool heldWhileStoring = false;
    // Declared before it is made, so that the callback, which captures by reference, can ask the
    // watch whether it holds the lock.
    std::unique_ptr<TSleepWatch> watch;
    watch = std::make_unique<TSleepWatch>(
        [&] {
            ++sleeps;
            heldWhileStoring = watch->HoldsDelayLock();
        },
        Address);
    // Watching only shows that the bus was reached; the lock arrives asynchronously, so it is
    // waited for.
    ASSERT_TRUE(watch->Watching());
    ASSERT_TRUE(Within(5000, [&] { return watch->HoldsDelayLock(); }));
    EXPECT_EQ(login.Asked, QStringList{u"sleep Orvalis delay"_s});

    // The connection opened by PlayLogind is looked up by name, so the signal comes from logind's
    // owner.
    Announce(QDBusConnection(u"logind"_s), true);
    ASSERT_TRUE(Within(5000, [&] { return sleeps == 1; }));
    EXPECT_TRUE(heldWhileStoring) << "the sleep waits for the work";
    // After the callback returns, the watch must close its lock so that the sleep may proceed.
    EXPECT_TRUE(Within(5000, [&] { return login.Released(); })) << "then it may go on";

    Announce(QDBusConnection(u"logind"_s), false);
    ASSERT_TRUE(Within(5000, [&] { return watch->HoldsDelayLock(); }));
    EXPECT_EQ(sleeps, 1) << "a wake is no sleep";
    // The wake led to a second Inhibit call.
    EXPECT_EQ(login.Asked.size(), 2);
}

TEST_F(SleepWatchTest, OnlyLogindCanAnnounceASleep)
{
    TFakeLogin login;
    PlayLogind(login);
    int sleeps = 0;
    TSleepWatch watch([&] { ++sleeps; }, Address);
    ASSERT_TRUE(Within(5000, [&] { return watch.HoldsDelayLock(); }));
    Announce(Connect(u"stranger"_s), true);
    // Once the wake has led to a second Inhibit, the stranger's earlier signal has had its turn,
    // so sleeps staying at zero shows it was ignored.
    Announce(QDBusConnection(u"logind"_s), false); // in order after the stranger's
    ASSERT_TRUE(Within(5000, [&] { return login.Asked.size() == 2; }));
    EXPECT_EQ(sleeps, 0);
}

TEST_F(SleepWatchTest, WithoutLogindOrWithoutABusNothingHappens)
{
    int sleeps = 0;
    // Nobody owns logind's name on this bus, so no lock can be taken.
    TSleepWatch noLogind([&] { ++sleeps; }, Address);
    Announce(Connect(u"stranger"_s), true);
    // Used as a plain 300 ms wait that keeps events flowing.
    Within(300, [] { return false; });
    EXPECT_FALSE(noLogind.HoldsDelayLock());
    EXPECT_EQ(sleeps, 0);

    QTemporaryDir nowhere;
    // A socket path inside an empty temporary directory, where no bus listens.
    TSleepWatch noBus([&] { ++sleeps; }, u"unix:path="_s + nowhere.filePath(u"bus"_s));
    EXPECT_FALSE(noBus.Watching());
    EXPECT_FALSE(noBus.HoldsDelayLock());
}

} // namespace

#include "SleepWatchTests.moc"
