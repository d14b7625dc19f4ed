#include "platform/SingleInstance.h"

#include <QList>

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using TResult = TSingleInstanceGuard::TResult;

// A name of this test alone, so that runs side by side never meet.
QByteArray UniqueName()
{
    const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
    return "OrvalisTest-" + QByteArray::number(qint64(::getpid())) + '-' + test->name();
}

TEST(SingleInstanceTest, RefusesASecondHolderUntilTheFirstReleases)
{
    const QByteArray name = UniqueName();
    TSingleInstanceGuard first(name), second(name), other(name + "-other");
    EXPECT_EQ(first.Acquire(), TResult::Created);
    EXPECT_EQ(second.Acquire(), TResult::AlreadyExists);
    EXPECT_EQ(other.Acquire(), TResult::Created) << "another name is another guard";

    first.Release();
    EXPECT_EQ(second.Acquire(), TResult::Created);
    EXPECT_EQ(first.Acquire(), TResult::AlreadyExists);
}

TEST(SingleInstanceTest, EachUserHasANameOfTheirOwn)
{
    const QByteArray program = UniqueName();
    EXPECT_EQ(UserInstanceName(program), UserInstanceName(program, ::getuid()));
    EXPECT_EQ(UserInstanceName(program, 1000), program + "-1000");
    // One name the start of the other: the kernel compares the whole name.
    TSingleInstanceGuard user1(UserInstanceName(program, 1)), user10(UserInstanceName(program, 10)),
        again1(UserInstanceName(program, 1));
    EXPECT_EQ(user1.Acquire(), TResult::Created);
    EXPECT_EQ(user10.Acquire(), TResult::Created);
    EXPECT_EQ(again1.Acquire(), TResult::AlreadyExists);
}

TEST(SingleInstanceTest, DestructorReleasesTheName)
{
    const QByteArray name = UniqueName();
    {
        TSingleInstanceGuard first(name);
        ASSERT_EQ(first.Acquire(), TResult::Created);
    }
    TSingleInstanceGuard second(name);
    EXPECT_EQ(second.Acquire(), TResult::Created);
}

TEST(SingleInstanceTest, ANameThatCannotBeBoundFails)
{
    TSingleInstanceGuard guard(QByteArray(200, 'x'));
    EXPECT_EQ(guard.Acquire(), TResult::Failed);
}

TEST(SingleInstanceTest, TheNameGoesWithAProcessThatIsKilled)
{
    const QByteArray name = UniqueName();
    TSingleInstanceGuard guard(name);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls here: the parent may have other threads.
        const char answer = guard.Acquire() == TResult::Created ? 'y' : 'n';
        if (::write(ready[1], &answer, 1) != 1)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    const ssize_t got = ::read(ready[0], &answer, 1);
    ::close(ready[0]);

    const TResult whileHeld = guard.Acquire();
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(got, 1);
    ASSERT_EQ(answer, 'y');
    EXPECT_EQ(whileHeld, TResult::AlreadyExists);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(guard.Acquire(), TResult::Created);
}

// Another user's process that binds names first, as a squatter would: listening (so that it
// answers who it is) or only bound (so that it answers nothing).
class TSquatter
{
public:
    TSquatter(uid_t user, const QList<QByteArray> &names, bool listening)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        Child = ::fork();
        if (Child == 0) {
            // Only system calls here: the parent may have other threads.
            char answer = ::setresgid(user, user, user) == 0 && ::setresuid(user, user, user) == 0
                ? 'y'
                : 'n';
            for (const QByteArray &name : names) {
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::memcpy(address.sun_path + 1, name.constData(), size_t(name.size()));
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                if (::bind(fd, reinterpret_cast<const sockaddr *>(&address),
                           socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(name.size())))
                        != 0
                    || (listening && ::listen(fd, 16) != 0))
                    answer = 'n';
            }
            if (::write(ready[1], &answer, 1) != 1)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char answer = 0;
        Ready = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
        ::close(ready[0]);
    }
    ~TSquatter()
    {
        if (Child > 0) {
            ::kill(Child, SIGKILL);
            ::waitpid(Child, nullptr, 0);
        }
    }
    bool Ready = false;

private:
    pid_t Child = -1;
};

constexpr uid_t Stranger = 65534;

// Another user who takes a user's name first neither stops that user's start nor makes two
// copies of the user run: the user's copies pass over it to the same spare name.
TEST(SingleInstanceTest, ANameTakenByAnotherUserIsPassedOver)
{
    for (const bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "the squatter listens" : "the squatter only binds");
        const QByteArray name = UniqueName() + (listening ? "-l" : "-b");
        const TSquatter squatter(Stranger, {name}, listening);
        ASSERT_TRUE(squatter.Ready);
        TSingleInstanceGuard first(name, ::getuid()), second(name, ::getuid());
        EXPECT_EQ(first.Acquire(), TResult::Created);
        ASSERT_EQ(first.TakenNames().size(), 1);
        EXPECT_EQ(first.TakenNames().front().Name, name);
        EXPECT_EQ(first.TakenNames().front().UserId, listening ? (long long)Stranger : -1);
        EXPECT_EQ(second.Acquire(), TResult::AlreadyExists);
        // The squatter's own user defers to it, as to any copy of the same user.
        TSingleInstanceGuard strangers(name, Stranger);
        if (listening) {
            EXPECT_EQ(strangers.Acquire(), TResult::AlreadyExists);
        }
    }
}

TEST(SingleInstanceTest, EveryNameTakenByOthersLeavesTheStartUnguarded)
{
    const QByteArray name = UniqueName();
    QList<QByteArray> names{name};
    for (int spare = 1; spare <= TSingleInstanceGuard::SpareNames; ++spare)
        names << name + '-' + QByteArray::number(spare);
    const TSquatter squatter(Stranger, names, true);
    ASSERT_TRUE(squatter.Ready);
    TSingleInstanceGuard guard(name, ::getuid());
    EXPECT_EQ(guard.Acquire(), TResult::TakenByOthers);
    EXPECT_EQ(guard.TakenNames().size(), names.size());
}

} // namespace
