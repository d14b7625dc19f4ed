#pragma once

#include "platform/UniqueFd.h"

#include <QByteArray>

// The guard's name of a program for one user ("Orvalis-1000"): each user runs a copy of
// their own, and a second start by the same user finds the first.
QByteArray UserInstanceName(const QByteArray &program);
QByteArray UserInstanceName(const QByteArray &program, unsigned userId);

// Holds a name for as long as the process lives: an abstract-namespace Unix socket, which the
// kernel refuses to a second holder and releases when the holder ends, even on a crash. The
// namespace is the network namespace's, shared by all its users; its names have no
// permissions, so a process of another user could take a user's name before that user does.
class TSingleInstanceGuard
{
public:
    enum class TResult { Created, AlreadyExists, Failed };

    // name: without the leading zero byte of the abstract namespace, e.g. "Orvalis-1000".
    explicit TSingleInstanceGuard(QByteArray name);

    // Takes the name. Created: this process holds it now; AlreadyExists: another one does.
    TResult Acquire();
    // Drops the name; the program itself keeps it to the end.
    void Release();

private:
    QByteArray Name;
    TUniqueFd Socket;
};
