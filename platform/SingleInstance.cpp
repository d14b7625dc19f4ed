#include "platform/SingleInstance.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

QByteArray UserInstanceName(const QByteArray &program)
{
    return UserInstanceName(program, ::getuid());
}

QByteArray UserInstanceName(const QByteArray &program, unsigned userId)
{
    return program + '-' + QByteArray::number(userId);
}

TSingleInstanceGuard::TSingleInstanceGuard(QByteArray name)
    : Name(std::move(name))
{ }

TSingleInstanceGuard::TResult TSingleInstanceGuard::Acquire()
{
    if (Socket.Valid())
        return TResult::Created;

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The abstract namespace: a leading zero byte, then the name, no terminator.
    if (size_t(Name.size()) + 1 > sizeof address.sun_path)
        return TResult::Failed;
    std::memcpy(address.sun_path + 1, Name.constData(), size_t(Name.size()));
    const auto addressSize = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(Name.size()));

    TUniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid())
        return TResult::Failed;
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr *>(&address), addressSize) != 0)
        return errno == EADDRINUSE ? TResult::AlreadyExists : TResult::Failed;
    Socket = std::move(fd);
    return TResult::Created;
}

void TSingleInstanceGuard::Release()
{
    Socket.Reset();
}
