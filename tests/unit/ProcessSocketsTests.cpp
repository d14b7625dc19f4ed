#include "platform/ProcessSockets.h"
#include "support/QtPrinters.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// A folder laid out like /proc: <pid>/exe, <pid>/comm, <pid>/fd/<n> as links.
class TFakeProc
{
public:
    TFakeProc() { EXPECT_TRUE(Root.isValid()); }

    QString Path() const { return Root.path(); }

    void AddProcess(pid_t pid, const char *exe, const char *comm,
                    std::initializer_list<std::pair<int, const char *>> fds)
    {
        const QString folder = Root.filePath(QString::number(pid));
        ASSERT_TRUE(QDir().mkpath(folder + u"/fd"_s));
        if (exe)
            Link(exe, folder + u"/exe"_s);
        if (comm)
            Write(folder + u"/comm"_s, comm);
        for (const auto &[fd, target] : fds)
            Link(target, folder + u"/fd/"_s + QString::number(fd));
    }

    static void Link(const char *target, const QString &link)
    {
        ASSERT_EQ(::symlink(target, QFile::encodeName(link).constData()), 0) << target;
    }

    static void Write(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        file.write(bytes);
    }

private:
    QTemporaryDir Root;
};

// The executable's base name is the program's name, its command name when the executable
// cannot be read; only socket links count, and only well formed ones.
TEST(ProcessSocketsTest, TheHolderIsNamedByItsExecutableElseItsCommand)
{
    TFakeProc proc;
    proc.AddProcess(100, "/usr/bin/curl", "curl-worker\n",
                    {{0, "/dev/null"}, {3, "pipe:[1001]"}, {4, "socket:[1001]"}});
    proc.AddProcess(200, nullptr, "my script\n", {{7, "socket:[2002]"}});
    proc.AddProcess(300, "/usr/lib/firefox/firefox (deleted)", "firefox\n", {{5, "socket:[3003]"}});
    proc.AddProcess(400, "/opt/odd\x1b[2Jname", nullptr, {{5, "socket:[4004]"}});
    proc.AddProcess(500, "/usr/bin/nc", nullptr,
                    {{1, "socket:[]"},
                     {2, "socket:[12x]"},
                     {3, "socket:[99999999999]"},
                     {4, "socket:[5005"},
                     {5, "anon_inode:[eventpoll]"}});

    TProcessSockets sockets(proc.Path(), ::getuid());
    const struct
    {
        uint32_t Inode;
        std::optional<QString> Program;
    } cases[] = {
        {1001, u"curl"_s},        {2002, u"my script"_s}, {3003, u"firefox"_s},
        {4004, u"odd?[2Jname"_s}, {5005, std::nullopt},   {12, std::nullopt},
        {0, std::nullopt},        {777, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sockets.ProgramOf(c.Inode), c.Program) << c.Inode;

    // Another user's processes are not looked into.
    TProcessSockets others(proc.Path(), ::getuid() + 1);
    EXPECT_EQ(others.ProgramOf(1001), std::nullopt);
}

// Processes end while the walk goes on: their folders lose their fds, their names, or vanish
// between the listing and the read. None of it stops the walk.
TEST(ProcessSocketsTest, GoneAndUnreadableProcessesArePassedOver)
{
    TFakeProc proc;
    // Gone before its fds were read: a folder without fd.
    ASSERT_TRUE(QDir(proc.Path()).mkpath(u"10"_s));
    // Gone before it was named: a socket but neither exe nor comm.
    proc.AddProcess(20, nullptr, nullptr, {{3, "socket:[2020]"}});
    // An fd that is no link (a file where a link was expected), an fd folder that is a file.
    proc.AddProcess(30, "/usr/bin/a", nullptr, {});
    TFakeProc::Write(proc.Path() + u"/30/fd/9"_s, "x");
    ASSERT_TRUE(QDir(proc.Path()).mkpath(u"40"_s));
    TFakeProc::Write(proc.Path() + u"/40/fd"_s, "");
    // Not processes at all.
    ASSERT_TRUE(QDir(proc.Path()).mkpath(u"sys"_s));
    ASSERT_TRUE(QDir(proc.Path()).mkpath(u"12ab"_s));
    TFakeProc::Link("60", proc.Path() + u"/self"_s);
    proc.AddProcess(60, "/usr/bin/wget", nullptr, {{3, "socket:[6060]"}});

    TProcessSockets sockets(proc.Path(), ::getuid());
    EXPECT_EQ(sockets.ProgramOf(6060), u"wget"_s);
    EXPECT_EQ(sockets.ProgramOf(2020), std::nullopt);
    // A process listed but gone: as asked first, and in the walk.
    EXPECT_EQ(sockets.ProgramOf(6060 + 1, {99999, 10, 40}), std::nullopt);

    TProcessSockets nowhere(proc.Path() + u"/missing"_s, ::getuid());
    EXPECT_EQ(nowhere.ProgramOf(6060), std::nullopt);
}

// A call looks at no more than its budget of processes and fds. The next goes on where the last
// stopped, so that every process is reached in turn; the sockets met on the way answer later
// calls without a walk; the processes asked first (the socket's cgroup's) are looked at first.
TEST(ProcessSocketsTest, EachCallStaysWithinItsBudgetAndTheWalkGoesRound)
{
    TFakeProc proc;
    constexpr int Processes = 10;
    std::vector<QByteArray> targets;
    for (int p = 1; p <= Processes; ++p) {
        const QString folder = proc.Path() + u'/' + QString::number(p);
        proc.AddProcess(p, QByteArray("/usr/bin/program" + QByteArray::number(p)).constData(),
                        nullptr, {});
        // Nine fds each; the socket is the last of them.
        for (int fd = 0; fd < 8; ++fd)
            TFakeProc::Link("/dev/null", folder + u"/fd/"_s + QString::number(fd));
        const QByteArray socket = "socket:[" + QByteArray::number(p * 100) + ']';
        TFakeProc::Link(socket.constData(), folder + u"/fd/8"_s);
    }
    const QString last = u"program"_s + QString::number(Processes);

    constexpr int Budget = 25;
    TProcessSockets sockets(proc.Path(), ::getuid(), Budget);
    int calls = 0;
    std::optional<QString> found;
    qint64 before = 0;
    while (!found && calls < Processes) {
        found = sockets.ProgramOf(Processes * 100);
        ++calls;
        EXPECT_LE(sockets.EntriesLookedAt() - before, Budget) << "call " << calls;
        before = sockets.EntriesLookedAt();
    }
    EXPECT_EQ(found, last);
    // Ten processes of ten entries each, in calls of 25: the last is reached in the fourth.
    EXPECT_EQ(calls, 4);

    // Met on the way: answered without looking at anything.
    EXPECT_EQ(sockets.ProgramOf(200), u"program2"_s);
    EXPECT_EQ(sockets.EntriesLookedAt(), before);

    // Asked first, the socket's process is found at once although the walk is elsewhere.
    TProcessSockets fresh(proc.Path(), ::getuid(), Budget);
    EXPECT_EQ(fresh.ProgramOf(Processes * 100, {Processes}), last);
    EXPECT_EQ(fresh.EntriesLookedAt(), 10);
}

// The real /proc: a socket that this test opens is held by this test's program.
TEST(ProcessSocketsTest, ASocketOfThisProcessIsFoundInTheRealProc)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct stat status = {};
    ASSERT_EQ(::fstat(fd, &status), 0);
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();

    TProcessSockets sockets(u"/proc"_s, ::getuid());
    EXPECT_EQ(sockets.ProgramOf(uint32_t(status.st_ino), {::getpid()}), program);
    // Without a hint, in a walk of the user's processes.
    TProcessSockets walk(u"/proc"_s, ::getuid(), 1'000'000);
    EXPECT_EQ(walk.ProgramOf(uint32_t(status.st_ino)), program);
    ::close(fd);
    // Closed: no process holds it any more.
    TProcessSockets after(u"/proc"_s, ::getuid(), 1'000'000);
    EXPECT_EQ(after.ProgramOf(uint32_t(status.st_ino)), std::nullopt);
}

TEST(ProcessSocketsTest, TheProcessesOfACgroupAndTheNamesOfUsers)
{
    QTemporaryDir cgroup;
    TFakeProc::Write(cgroup.filePath(u"cgroup.procs"_s), "12\n345\n\nx\n-4\n0\n");
    EXPECT_EQ(ProcessesOfCgroup(cgroup.path()), (QList<pid_t>{12, 345}));
    EXPECT_EQ(ProcessesOfCgroup(cgroup.filePath(u"gone"_s)), QList<pid_t>());

    EXPECT_EQ(LoginNameOf(0), u"root"_s);
    EXPECT_EQ(LoginNameOf(4'000'000'000u), std::nullopt);
}

} // namespace
