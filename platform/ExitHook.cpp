#include "platform/ExitHook.h"

#include <cstdlib>
#include <thread>
#include <utility>

namespace {

std::function<void()> &Pending()
{
    // Never destroyed: it must still be there when exit() calls RunPending.
    static auto *pending = new std::function<void()>;
    return *pending;
}

// The thread that set the hook, which owns what the hook stores.
std::thread::id &Owner()
{
    static auto *owner = new std::thread::id;
    return *owner;
}

extern "C" void RunPending()
{
    // exit() from another thread must not touch the owner's data under its feet.
    if (std::this_thread::get_id() != Owner())
        return;
    std::function<void()> onExit = std::exchange(Pending(), nullptr);
    if (onExit)
        onExit();
}

} // namespace

TExitHook::TExitHook(std::function<void()> onExit)
{
    Pending() = std::move(onExit);
    Owner() = std::this_thread::get_id();
    // Registered now, late in the run, so that it runs before what was registered earlier
    // (the toolkit's own clean-up at exit).
    std::atexit(RunPending);
}

TExitHook::~TExitHook()
{
    Pending() = nullptr;
}
