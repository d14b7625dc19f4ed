/*
 * Claims a per-user name in the abstract Unix-socket namespace by binding and listening on it,
 * and, when the name is in use, asks the kernel which user's process listens there. Acquire walks
 * the base name and then the spare names in one fixed order. A name that a process of the same
 * user holds ends the walk with AlreadyExists; a name held by anyone else is recorded in Taken and
 * passed over. The listening socket stays in Socket until Release or destruction, and AnswerChecks
 * lets the event loop accept and close the probing connections that later starts make through
 * HolderOf.
 */
#include "platform/SingleInstance.h"

#include <QSocketNotifier>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

struct TAbstractAddress
{
    sockaddr_un Address{};
    socklen_t Size = 0;
};

// The leading zero byte is the one left by the value-initialised Address. Size counts only the
// family field, that byte and the name, because every byte within Size belongs to the name:
// "Orvalis-1000" (12 bytes) gives offsetof(sun_path) + 13.
std::optional<TAbstractAddress> AbstractAddress(const QByteArray &name)
{
    TAbstractAddress abstract;
    abstract.Address.sun_family = AF_UNIX;
    // The abstract namespace: a leading zero byte, then the name, no terminator.
    if (size_t(name.size()) + 1 > sizeof abstract.Address.sun_path)
        return std::nullopt;
    std::memcpy(abstract.Address.sun_path + 1, name.constData(), size_t(name.size()));
    abstract.Size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(name.size()));
    return abstract;
}

// The user of the process that holds the name, as the kernel recorded it when that process
// began to listen; none when it does not answer. A holder of our own that has bound the name
// but not yet listens does so within moments: it is asked again for a while.
std::optional<uid_t> HolderOf(const TAbstractAddress &address)
{
    using namespace std::chrono_literals;
    // There are 20 attempts with 10 ms sleeps between them, so a holder that keeps refusing is
    // given up on after about 190 ms of sleep.
    constexpr int Attempts = 20;
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(10ms);
        // Each attempt uses a fresh socket, which the TUniqueFd closes at the end of the pass,
        // whether the pass goes on or returns.
        const TUniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.Valid())
            return std::nullopt;
        if (::connect(fd.Get(), reinterpret_cast<const sockaddr *>(&address.Address), address.Size)
            != 0) {
            // Refused: bound, not listening (yet); again: its queue is full for now.
            if (errno == ECONNREFUSED || errno == EAGAIN || errno == EINTR)
                continue;
            return std::nullopt;
        }
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
            return std::nullopt;
        // This is the uid of the listening process at the other end of the connection.
        return credentials.uid;
    }
    // Every attempt was refused or busy: Acquire treats this like a holder that would not say.
    return std::nullopt;
}

} // namespace

QByteArray UserInstanceName(const QByteArray &program)
{
    // The program's name is suffixed with the real user id of the calling process.
    return UserInstanceName(program, ::getuid());
}

QByteArray UserInstanceName(const QByteArray &program, unsigned userId)
{
    // For example, program "Orvalis" and user 0 give "Orvalis-0".
    return program + '-' + QByteArray::number(userId);
}

TSingleInstanceGuard::TSingleInstanceGuard(QByteArray name, unsigned userId)
    : Name(std::move(name))
    , UserId(userId)
{ }

TSingleInstanceGuard::TSingleInstanceGuard(QByteArray name)
    : TSingleInstanceGuard(std::move(name), ::getuid())
{ }

TSingleInstanceGuard::~TSingleInstanceGuard() = default;

TSingleInstanceGuard::TResult TSingleInstanceGuard::Acquire()
{
    // A second call while the name is held returns Created and leaves Taken as the previous walk
    // left it.
    if (Socket.Valid())
        return TResult::Created;
    Taken.clear();
    // The loop runs from 0 to SpareNames inclusive, which makes 8 names: the base name, then the
    // base name with "-1" through "-7".
    for (int spare = 0; spare <= SpareNames; ++spare) {
        const QByteArray name = spare == 0 ? Name : Name + '-' + QByteArray::number(spare);
        const std::optional<TAbstractAddress> address = AbstractAddress(name);
        // A spare name is longer than the name before it, so a name that does not fit ends the
        // walk.
        if (!address)
            return TResult::Failed;
        // The socket is non-blocking, so the accept loop in AnswerChecks stops on an empty queue
        // instead of blocking the event loop.
        TUniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.Valid())
            return TResult::Failed;
        if (::bind(fd.Get(), reinterpret_cast<const sockaddr *>(&address->Address), address->Size)
            == 0) {
            if (::listen(fd.Get(), SOMAXCONN) != 0)
                return TResult::Failed;
            Socket = std::move(fd);
            return TResult::Created;
        }
        // Any bind error other than "in use" means the name cannot be tested at all.
        if (errno != EADDRINUSE)
            return TResult::Failed;
        const std::optional<uid_t> holder = HolderOf(*address);
        // A holder whose user is unknown is not deferred to: it is counted as taken, with -1.
        if (holder && *holder == UserId)
            return TResult::AlreadyExists;
        Taken.append({name, holder ? (long long)*holder : -1});
    }
    return TResult::TakenByOthers;
}

void TSingleInstanceGuard::AnswerChecks()
{
    // Without a socket this does nothing, and a second call adds no second notifier.
    if (!Socket.Valid() || Checks)
        return;
    Checks = std::make_unique<QSocketNotifier>(Socket.Get(), QSocketNotifier::Read);
    // The context object is the notifier itself, so the lambda stops firing once Release resets
    // Checks. Each activation accepts until accept4 fails, which empties the whole queue.
    QObject::connect(Checks.get(), &QSocketNotifier::activated, Checks.get(), [this] {
        for (;;) {
            const int check = ::accept4(Socket.Get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (check < 0)
                break;
            ::close(check);
        }
    });
}

void TSingleInstanceGuard::Release()
{
    // The notifier goes first, so it never watches a descriptor that is already closed or reused.
    Checks.reset();
    Socket.Reset();
}
