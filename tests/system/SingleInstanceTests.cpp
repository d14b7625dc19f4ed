#include "platform/SingleInstance.h"

#include <QList>

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <functional>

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

// A child process that does its work, answers with one character through a pipe, then waits
// until it is killed. The work may make only system calls: the parent may have other threads.
class TWaitingChild
{
public:
    explicit TWaitingChild(const std::function<char()> &work)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        Pid = ::fork();
        if (Pid == 0) {
            const char answer = work();
            if (::write(ready[1], &answer, 1) != 1)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        if (Pid < 0 || ::read(ready[0], &Answer, 1) != 1)
            Answer = 0;
        ::close(ready[0]);
    }
    ~TWaitingChild() { Kill(); }
    TWaitingChild(const TWaitingChild &) = delete;
    TWaitingChild &operator=(const TWaitingChild &) = delete;
    // The child's status as waitpid() gives it; -1 when it was gone already.
    int Kill()
    {
        int status = -1;
        if (Pid > 0) {
            ::kill(Pid, SIGKILL);
            ::waitpid(Pid, &status, 0);
            Pid = -1;
        }
        return status;
    }

    char Answer = 0;

private:
    pid_t Pid = -1;
};

TEST(SingleInstanceTest, TheNameGoesWithAProcessThatIsKilled)
{
    const QByteArray name = UniqueName();
    TSingleInstanceGuard guard(name);
    TWaitingChild holder([&] { return guard.Acquire() == TResult::Created ? 'y' : 'n'; });
    ASSERT_EQ(holder.Answer, 'y');
    EXPECT_EQ(guard.Acquire(), TResult::AlreadyExists);
    EXPECT_TRUE(WIFSIGNALED(holder.Kill()));
    EXPECT_EQ(guard.Acquire(), TResult::Created);
}

// Another user's process that binds names first, as a squatter would: listening (so that it
// answers who it is) or only bound (so that it answers nothing).
TWaitingChild Squatter(uid_t user, const QList<QByteArray> &names, bool listening)
{
    return TWaitingChild([&] {
        char answer
            = ::setresgid(user, user, user) == 0 && ::setresuid(user, user, user) == 0 ? 'y' : 'n';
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
        return answer;
    });
}

constexpr uid_t Stranger = 65534;

// Another user who takes a user's name first neither stops that user's start nor makes two
// copies of the user run: the user's copies pass over it to the same spare name.
TEST(SingleInstanceTest, ANameTakenByAnotherUserIsPassedOver)
{
    for (const bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "the squatter listens" : "the squatter only binds");
        const QByteArray name = UniqueName() + (listening ? "-l" : "-b");
        const TWaitingChild squatter = Squatter(Stranger, {name}, listening);
        ASSERT_EQ(squatter.Answer, 'y');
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
    const TWaitingChild squatter = Squatter(Stranger, names, true);
    ASSERT_EQ(squatter.Answer, 'y');
    TSingleInstanceGuard guard(name, ::getuid());
    EXPECT_EQ(guard.Acquire(), TResult::TakenByOthers);
    EXPECT_EQ(guard.TakenNames().size(), names.size());
}

} // namespace
