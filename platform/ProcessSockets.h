#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>
#include <sys/types.h>

// Which program of one user holds a socket, found by its inode among the links of
// /proc/<pid>/fd ("socket:[<inode>]"). Only the user's own processes are looked at: another
// user's fds cannot be read without privilege, and should not be.
//
// Each lookup that the sockets already seen cannot answer walks on at a bounded cost: at most
// `budget` entries per call, a process folder and each of its fds counting one each. The walk
// goes round the process table from where the last one stopped, so that the processes past
// one call's budget come first in the next; every socket met on the way is remembered for the
// calls that follow (a burst of new sockets of one program costs one walk).
class TProcessSockets
{
public:
    // A walk of 4096 entries reads about as many links, a few milliseconds.
    static constexpr int DefaultBudget = 4096;

    // procRoot: "/proc", or a folder laid out like it; userId: whose processes are looked at.
    TProcessSockets(QString procRoot, uid_t userId, int budget = DefaultBudget);

    // The name of the program that holds the socket: the base name of its executable, or its
    // command name when the executable cannot be read. `first`: processes to look at before
    // the others (those of the socket's cgroup). Nothing when inode is 0, when none of the
    // user's processes holds it, or when the budget ran out first. Processes that end during
    // the walk, or whose fds cannot be read, are passed over.
    std::optional<QString> ProgramOf(uint32_t inode, const QList<pid_t> &first = {});

    // Entries looked at since construction, for tests.
    qint64 EntriesLookedAt() const { return LookedAt; }

private:
    // Reads the process's socket fds into Known; false when it is not the user's or is gone.
    bool ReadProcess(pid_t pid, int &budget);
    QList<pid_t> ProcessIds() const;
    QString ProgramName(pid_t pid) const;

    QString Root;
    QByteArray EncodedRoot;
    uid_t UserId;
    int Budget;
    QHash<uint32_t, QString> Known;
    // The last process the round walk looked at; the next walk goes on after it.
    pid_t Cursor = 0;
    qint64 LookedAt = 0;
};

// The processes in a cgroup: its folder's cgroup.procs, read up to a bounded size.
QList<pid_t> ProcessesOfCgroup(const QString &cgroupFolder);

// The login name of a user id; nothing when the account database has none.
std::optional<QString> LoginNameOf(uid_t userId);

// The real user id of this process.
uid_t OwnUserId();
