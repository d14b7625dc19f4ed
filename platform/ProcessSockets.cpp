/*
 * Maps a socket inode to the program holding it by reading fd links under a proc-like root.
 * ProgramOf answers from the Known cache or hands processes to ReadProcess under one budget: first
 * the caller's list, then the sorted process table going round from Cursor. It stops when the
 * inode turns up or the budget runs out. ReadProcess records every socket of an owned process,
 * naming the process once through ProgramName. The free functions read a cgroup's pids and a login
 * name, sharing ProcessIdOf and Printable.
 */
#include "platform/ProcessSockets.h"

#include "platform/SmallFile.h"
#include "platform/UniqueFd.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Enough sockets for every fd of a busy desktop; past it the oldest answers are dropped whole.
constexpr qsizetype MostKnownSockets = 65536;

// Accepts only non-empty decimal digits above zero; the bound is checked before each
// multiplication, so names like "self" give nothing and pid never overflows.
std::optional<pid_t> ProcessIdOf(const char *name)
{
    pid_t pid = 0;
    if (!*name)
        return std::nullopt;
    for (const char *c = name; *c; ++c) {
        if (*c < '0' || *c > '9' || pid > 100'000'000)
            return std::nullopt;
        pid = pid * 10 + (*c - '0');
    }
    return pid > 0 ? std::optional(pid) : std::nullopt;
}

// "socket:[12345]" -> 12345
std::optional<uint32_t> SocketInodeOf(const char *link, ssize_t length)
{
    static constexpr char Prefix[] = "socket:[";
    constexpr ssize_t PrefixLength = sizeof(Prefix) - 1;
    // At least one character must stand between the brackets; a non-digit, 0 or a value past
    // UINT32_MAX gives nothing.
    if (length <= PrefixLength + 1 || std::memcmp(link, Prefix, PrefixLength) != 0
        || link[length - 1] != ']')
        return std::nullopt;
    uint64_t inode = 0;
    for (ssize_t i = PrefixLength; i < length - 1; ++i) {
        if (link[i] < '0' || link[i] > '9' || inode > UINT32_MAX)
            return std::nullopt;
        inode = inode * 10 + uint64_t(link[i] - '0');
    }
    if (inode == 0 || inode > UINT32_MAX)
        return std::nullopt;
    return uint32_t(inode);
}

std::optional<QByteArray> ReadLinkAt(int folder, const char *name)
{
    char target[4096];
    const ssize_t length = ::readlinkat(folder, name, target, sizeof target);
    // readlinkat adds no terminating zero and truncates silently, so a target that fills the whole
    // buffer may be cut short and is refused.
    if (length <= 0 || length >= ssize_t(sizeof target))
        return std::nullopt;
    return QByteArray(target, length);
}

// A name that a process chose for itself may hold any bytes: no control characters on show.
QString Printable(const QByteArray &bytes)
{
    QString text = QFile::decodeName(bytes);
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control)
            c = u'?';
    }
    return text;
}

} // namespace

TProcessSockets::TProcessSockets(QString procRoot, uid_t userId, int budget)
    : Root(std::move(procRoot))
    , EncodedRoot(QFile::encodeName(Root))
    , UserId(userId)
    , Budget(budget)
{ }

std::optional<QString> TProcessSockets::ProgramOf(uint32_t inode, const QList<pid_t> &first)
{
    if (inode == 0)
        return std::nullopt;
    if (const auto found = Known.constFind(inode); found != Known.cend())
        return *found;
    // Past its bound the cache is emptied whole, not trimmed; later calls refill it from the
    // processes they walk.
    if (Known.size() > MostKnownSockets)
        Known.clear();

    // One budget serves both passes, so a call looks at no more than Budget entries in all.
    int budget = Budget;
    QSet<pid_t> looked;
    for (const pid_t pid : first) {
        if (budget <= 0)
            return std::nullopt;
        if (looked.contains(pid))
            continue;
        looked.insert(pid);
        ReadProcess(pid, budget);
        if (const auto found = Known.constFind(inode); found != Known.cend())
            return *found;
    }

    const QList<pid_t> pids = ProcessIds();
    // With pids 10, 20, 30 and Cursor 20, upper_bound gives index 2, and the modulo makes the
    // order 30, 10, 20. A Cursor past every pid starts from the beginning.
    const qsizetype start = std::upper_bound(pids.cbegin(), pids.cend(), Cursor) - pids.cbegin();
    for (qsizetype i = 0; i < pids.size() && budget > 0; ++i) {
        const pid_t pid = pids[(start + i) % pids.size()];
        if (looked.contains(pid))
            continue;
        Cursor = pid;
        ReadProcess(pid, budget);
        if (const auto found = Known.constFind(inode); found != Known.cend())
            return *found;
    }
    return std::nullopt;
}

bool TProcessSockets::ReadProcess(pid_t pid, int &budget)
{
    --budget;
    ++LookedAt;
    const QByteArray path = EncodedRoot + '/' + QByteArray::number(pid);
    const TUniqueFd process(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status = {};
    // The owner of the process folder, read through the open fd, decides whose process it is;
    // another user's process costs its one entry and nothing more.
    if (!process.Valid() || ::fstat(process.Get(), &status) != 0 || status.st_uid != UserId)
        return false;
    const int fds = ::openat(process.Get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0)
        return false;
    // fdopendir takes over fds only on success, so on failure it is closed here; otherwise
    // closedir closes it.
    DIR *folder = ::fdopendir(fds);
    if (!folder) {
        ::close(fds);
        return false;
    }
    std::optional<QString> program;
    bool named = false;
    while (budget > 0) {
        const dirent *entry = ::readdir(folder);
        if (!entry)
            break;
        if (entry->d_name[0] == '.')
            continue;
        --budget;
        ++LookedAt;
        const std::optional<QByteArray> link = ReadLinkAt(::dirfd(folder), entry->d_name);
        if (!link)
            continue;
        const std::optional<uint32_t> inode = SocketInodeOf(link->constData(), link->size());
        if (!inode)
            continue;
        // Named once, and only for a process that holds a socket.
        if (!named) {
            const QString name = ProgramName(pid);
            if (!name.isEmpty())
                program = name;
            named = true;
        }
        if (!program)
            break; // gone while being read
        Known.insert(*inode, *program);
    }
    ::closedir(folder);
    // True even when the budget stopped the listing part way; the sockets already read stay in
    // Known.
    return true;
}

QList<pid_t> TProcessSockets::ProcessIds() const
{
    QList<pid_t> pids;
    DIR *folder = ::opendir(EncodedRoot.constData());
    if (!folder)
        return pids;
    while (const dirent *entry = ::readdir(folder)) {
        if (const std::optional<pid_t> pid = ProcessIdOf(entry->d_name))
            pids.append(*pid);
    }
    ::closedir(folder);
    std::sort(pids.begin(), pids.end());
    return pids;
}

QString TProcessSockets::ProgramName(pid_t pid) const
{
    const QByteArray path = EncodedRoot + '/' + QByteArray::number(pid);
    const TUniqueFd process(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!process.Valid())
        return {};
    if (std::optional<QByteArray> exe = ReadLinkAt(process.Get(), "exe")) {
        // An executable replaced by an update since the start still names the program.
        if (exe->endsWith(" (deleted)"))
            exe->chop(10);
        // With no slash, lastIndexOf gives -1 and the whole link is the base name.
        const QByteArray base = exe->mid(exe->lastIndexOf('/') + 1);
        if (!base.isEmpty())
            return Printable(base);
    }
    // Without a readable exe link or a base name, the command name from comm is used.
    const TUniqueFd comm(::openat(process.Get(), "comm", O_RDONLY | O_CLOEXEC));
    if (!comm.Valid())
        return {};
    // The kernel keeps 15 bytes of it; a fake or a future kernel gets no more than this.
    char text[64];
    const ssize_t length = ::read(comm.Get(), text, sizeof text);
    if (length <= 0)
        return {};
    QByteArray name(text, length);
    if (name.endsWith('\n'))
        name.chop(1);
    return Printable(name);
}

QList<pid_t> ProcessesOfCgroup(const QString &cgroupFolder)
{
    // Some ten thousand processes: more than the walk's budget can look at.
    constexpr qsizetype MostBytes = 65536;
    QList<pid_t> pids;
    std::optional<TFileStart> start
        = ReadFileStart(cgroupFolder + QStringLiteral("/cgroup.procs"), MostBytes);
    if (!start)
        return pids;
    if (!start->Whole)
        start->Bytes.truncate(start->Bytes.lastIndexOf('\n') + 1); // no number cut in two
    // The empty piece after the last newline, like any line that is no pid, is dropped by
    // ProcessIdOf.
    for (const QByteArray &line : start->Bytes.split('\n')) {
        if (const std::optional<pid_t> pid = ProcessIdOf(line.constData()))
            pids.append(*pid);
    }
    return pids;
}

std::optional<QString> LoginNameOf(uid_t userId)
{
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? size_t(suggested) : 16384);
    for (;;) {
        passwd entry{};
        passwd *found = nullptr;
        const int error = ::getpwuid_r(userId, &entry, buffer.data(), buffer.size(), &found);
        // On ERANGE the buffer doubles from 16384 bytes (or the suggested size) and the call
        // repeats; from 1 MiB on, an ERANGE gives nothing.
        if (error == ERANGE && buffer.size() < 1024 * 1024) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || !found || !found->pw_name || !*found->pw_name)
            return std::nullopt;
        return Printable(QByteArray(found->pw_name));
    }
}

uid_t OwnUserId()
{
    return ::getuid();
}
