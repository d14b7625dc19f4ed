/*
 * Move-only owner of one file descriptor, with -1 meaning none. Closing happens only in Reset,
 * which the destructor and move assignment call.
 */
#pragma once

#include <unistd.h>

// Owns a file descriptor and closes it on every path.
class TUniqueFd
{
public:
    TUniqueFd() = default;
    explicit TUniqueFd(int fd)
        : Fd(fd)
    { }
    ~TUniqueFd() { Reset(); }
    TUniqueFd(TUniqueFd &&other) noexcept
        : Fd(other.Fd)
    {
        other.Fd = -1;
    }
    TUniqueFd &operator=(TUniqueFd &&other) noexcept
    {
        // The self-move check keeps Reset from closing the descriptor this object is about to
        // keep.
        if (this != &other) {
            Reset();
            Fd = other.Fd;
            other.Fd = -1;
        }
        return *this;
    }
    TUniqueFd(const TUniqueFd &) = delete;
    TUniqueFd &operator=(const TUniqueFd &) = delete;

    int Get() const { return Fd; }
    bool Valid() const { return Fd >= 0; }
    void Reset()
    {
        if (Fd >= 0)
            ::close(Fd);
        // Fd is -1 afterwards on every path, so a second Reset closes nothing.
        Fd = -1;
    }

private:
    int Fd = -1;
};
