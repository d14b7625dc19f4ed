#include "platform/SingleInstance.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

TSingleInstanceGuard::TSingleInstanceGuard(QByteArray name)
    : Name(std::move(name))
{ }

TSingleInstanceGuard::~TSingleInstanceGuard()
{
    Release();
}

TSingleInstanceGuard::TResult TSingleInstanceGuard::Acquire()
{
    if (Socket >= 0)
        return TResult::Created;

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The abstract namespace: a leading zero byte, then the name, no terminator.
    if (size_t(Name.size()) + 1 > sizeof address.sun_path)
        return TResult::Failed;
    std::memcpy(address.sun_path + 1, Name.constData(), size_t(Name.size()));
    const auto addressSize = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(Name.size()));

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return TResult::Failed;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), addressSize) != 0) {
        const int error = errno;
        ::close(fd);
        return error == EADDRINUSE ? TResult::AlreadyExists : TResult::Failed;
    }
    Socket = fd;
    return TResult::Created;
}

void TSingleInstanceGuard::Release()
{
    if (Socket >= 0)
        ::close(Socket);
    Socket = -1;
}
