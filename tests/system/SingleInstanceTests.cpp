#include "platform/SingleInstance.h"

#include <gtest/gtest.h>

#include <csignal>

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

} // namespace
