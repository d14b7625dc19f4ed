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

std::atomic<int> PipeToLoop{-1};

extern "C" void OnTerminationSignal(int signal)
{
    const int saved = errno;
    const int fd = PipeToLoop.load();
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signal);
        // Only async-signal-safe calls here; a full pipe just drops a repeated request.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

} // namespace

TTerminationSignals::TTerminationSignals(std::function<void(int signal)> onSignal, QObject *parent)
    : QObject(parent)
    , OnSignal(std::move(onSignal))
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("No pipe for the termination signals");
    ReadEnd = TUniqueFd(ends[0]);
    WriteEnd = TUniqueFd(ends[1]);
    PipeToLoop.store(WriteEnd.Get());

    Notifier = new QSocketNotifier(ReadEnd.Get(), QSocketNotifier::Read, this);
    connect(Notifier, &QSocketNotifier::activated, this, [this] { Drain(); });

    struct sigaction action = {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : Handled)
        ::sigaction(signal, &action, nullptr);
}

TTerminationSignals::~TTerminationSignals()
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal : Handled)
        ::sigaction(signal, &action, nullptr);
    PipeToLoop.store(-1);
}

void TTerminationSignals::Drain()
{
    unsigned char bytes[16];
    for (;;) {
        const ssize_t count = ::read(ReadEnd.Get(), bytes, sizeof bytes);
        if (count <= 0)
            break;
        for (ssize_t i = 0; i < count; ++i) {
            if (OnSignal)
                OnSignal(bytes[i]);
        }
    }
}
