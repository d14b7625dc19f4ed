/*
 * Turns SIGTERM, SIGHUP and SIGINT into a Qt signal through a pipe. The handler writes each signal
 * number as one byte into a process-wide non-blocking pipe. A QSocketNotifier on the read end
 * calls Drain, which emits Requested once per byte. Catch creates the pipe only once and installs
 * the handlers; the destructor restores the default actions, but the pipe stays.
 */
#include "platform/TerminationSignals.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int Handled[] = {SIGTERM, SIGHUP, SIGINT};

// The pipe lives as long as the process: a request may come at any moment of it.
std::atomic<int> PipeToLoop{-1};
int PipeFromHandler = -1;

extern "C" void OnTerminationSignal(int signal)
{
    // errno is saved and restored so that the write does not change the errno of the code it
    // interrupted.
    const int saved = errno;
    const int fd = PipeToLoop.load();
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signal);
        // Only async-signal-safe calls here; a full pipe just drops a repeated request.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

void SetHandlers(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes system calls that these signals interrupt, instead of failing them with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (int signal : Handled)
        ::sigaction(signal, &action, nullptr);
}

} // namespace

void TTerminationSignals::Catch()
{
    if (PipeFromHandler < 0) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::runtime_error("No pipe for the termination signals");
        PipeFromHandler = ends[0];
        PipeToLoop.store(ends[1]);
    }
    SetHandlers(OnTerminationSignal);
}

TTerminationSignals::TTerminationSignals(QObject *parent)
    : QObject(parent)
{
    Catch();
    Notifier = new QSocketNotifier(PipeFromHandler, QSocketNotifier::Read, this);
    connect(Notifier, &QSocketNotifier::activated, this, [this] { Drain(); });
}

TTerminationSignals::~TTerminationSignals()
{
    SetHandlers(SIG_DFL);
}

void TTerminationSignals::Drain()
{
    unsigned char bytes[16];
    for (;;) {
        // The read end is non-blocking, so once the pipe is empty read returns -1 and the loop
        // ends instead of blocking the event loop.
        const ssize_t count = ::read(PipeFromHandler, bytes, sizeof bytes);
        if (count <= 0)
            break;
        for (ssize_t i = 0; i < count; ++i)
            Q_EMIT Requested(bytes[i]);
    }
}
