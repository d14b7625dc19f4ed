#include "platform/ExitHook.h"

#include <cstdlib>
#include <utility>

namespace {

std::function<void()> &Pending()
{
    // Never destroyed: it must still be there when exit() calls RunPending.
    static auto *pending = new std::function<void()>;
    return *pending;
}

extern "C" void RunPending()
{
    std::function<void()> onExit = std::exchange(Pending(), nullptr);
    if (onExit)
        onExit();
}

} // namespace

TExitHook::TExitHook(std::function<void()> onExit)
{
    Pending() = std::move(onExit);
    // Registered now, late in the run, so that it runs before what was registered earlier
    // (the toolkit's own clean-up at exit).
    std::atexit(RunPending);
}

TExitHook::~TExitHook()
{
    Pending() = nullptr;
}
