#include "platform/ExitHook.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// The hook runs when something deep inside the process calls exit(), as Qt's X11 code does
// when the display goes away, and not when main() ends as usual.
TEST(ExitHookTest, RunsOnExitAndNotAfterANormalEnd)
{
    QTemporaryDir folder;
    const QByteArray marker = QFile::encodeName(folder.filePath(u"ran"_s));
    for (const bool withdrawn : {false, true}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            {
                TExitHook hook(
                    [&] { ::close(::open(marker.constData(), O_CREAT | O_WRONLY, 0600)); });
                if (!withdrawn)
                    std::exit(1);
            }
            std::exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(::access(marker.constData(), F_OK) == 0, !withdrawn)
            << (withdrawn ? "withdrawn" : "exit() with the hook in place");
        ::unlink(marker.constData());
    }
}

// Another thread that ends the process must not run the hook: what it stores belongs to the
// thread that set it, which may be in the middle of changing it.
TEST(ExitHookTest, RunsOnlyOnTheThreadThatSetIt)
{
    QTemporaryDir folder;
    const QByteArray marker = QFile::encodeName(folder.filePath(u"ran"_s));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TExitHook hook([&] { ::close(::open(marker.constData(), O_CREAT | O_WRONLY, 0600)); });
        std::thread([] { std::exit(1); }).join();
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_NE(::access(marker.constData(), F_OK), 0) << "the hook ran on another thread";
}

} // namespace
