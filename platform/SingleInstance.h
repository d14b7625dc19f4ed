#pragma once

#include "platform/UniqueFd.h"

#include <QByteArray>
#include <QList>

#include <memory>

class QSocketNotifier;

// The guard's name of a program for one user ("Orvalis-1000"): each user runs a copy of
// their own, and a second start by the same user finds the first.
QByteArray UserInstanceName(const QByteArray &program);
QByteArray UserInstanceName(const QByteArray &program, unsigned userId);

// Holds a name for as long as the process lives: a listening abstract-namespace Unix socket,
// which the kernel refuses to a second holder and releases when the holder ends, even on a
// crash. The namespace is the network namespace's, shared by all its users, and its names
// have no permissions: another user could bind a user's name first. So a name that is taken
// counts only when its holder is of the same user (the kernel tells, SO_PEERCRED); a name
// that another user holds is passed over for the next of a few spare names ("Orvalis-1000-1",
// ...), which every copy of the user walks in the same order.
class TSingleInstanceGuard
{
public:
    enum class TResult {
        Created, // this process holds a name now
        AlreadyExists, // a process of the same user holds one
        TakenByOthers, // other users hold every name: no guard, and nothing to defer to
        Failed
    };
    static constexpr int SpareNames = 7;

    // name: without the leading zero byte of the abstract namespace, e.g. "Orvalis-1000".
    // userId: whose copy this is; a holder of another user is never deferred to.
    explicit TSingleInstanceGuard(QByteArray name, unsigned userId);
    explicit TSingleInstanceGuard(QByteArray name);
    ~TSingleInstanceGuard();

    TResult Acquire();
    // The names passed over because another user held them, with that user's id (or -1
    // when the holder would not say).
    struct TTakenName
    {
        QByteArray Name;
        long long UserId = -1;
    };
    const QList<TTakenName> &TakenNames() const { return Taken; }
    // Answers the checks of later starts (accepts and closes their connections) from the
    // event loop, so that they never fill the socket's queue. Needs a Qt event dispatcher.
    void AnswerChecks();
    // Drops the name; the program itself keeps it to the end.
    void Release();

private:
    QByteArray Name;
    unsigned UserId;
    TUniqueFd Socket;
    QList<TTakenName> Taken;
    std::unique_ptr<QSocketNotifier> Checks;
};
