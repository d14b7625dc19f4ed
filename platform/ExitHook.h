#pragma once

#include <functional>

// Runs a function when the process ends through exit() from code that never returns to the
// program: Qt's X11 platform ends the process so when its connection to the display breaks.
// The function runs at most once, before the objects that the C++ run time ends, and only when
// exit() is called on the thread that set the hook; a hook that is destroyed first (main()
// returning as usual) is withdrawn. One hook at a time.
class TExitHook
{
public:
    explicit TExitHook(std::function<void()> onExit);
    ~TExitHook();
    TExitHook(const TExitHook &) = delete;
    TExitHook &operator=(const TExitHook &) = delete;
};
