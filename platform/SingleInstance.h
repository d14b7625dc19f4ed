#pragma once

#include "platform/UniqueFd.h"

#include <QByteArray>

// Holds a system-wide name for as long as the process lives: an abstract-namespace Unix
// socket, which the kernel refuses to a second holder and releases when the holder ends,
// even on a crash.
class TSingleInstanceGuard
{
public:
    enum class TResult { Created, AlreadyExists, Failed };

    // name: without the leading zero byte of the abstract namespace, e.g. "Orvalis".
    explicit TSingleInstanceGuard(QByteArray name);

    // Takes the name. Created: this process holds it now; AlreadyExists: another one does.
    TResult Acquire();
    // Drops the name; the program itself keeps it to the end.
    void Release();

private:
    QByteArray Name;
    TUniqueFd Socket;
};
