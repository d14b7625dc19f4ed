#include "platform/WindowModule.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// What RunModule returns and prints on standard error.
struct TRun
{
    int Status = 0;
    std::string Error;
};

TRun RunCapturingErrors(const QStringList &files, const char *entry)
{
    QTemporaryDir folder;
    const QByteArray capture = QFile::encodeName(folder.filePath(u"stderr"_s));
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(capture.constData(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    char program[] = "orvalis";
    char argument[] = "four";
    char *argv[] = {program, argument, nullptr};
    TRun run{RunModule(files, entry, 2, argv), {}};
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    QFile written(QFile::decodeName(capture));
    written.open(QIODevice::ReadOnly);
    run.Error = written.readAll().toStdString();
    return run;
}

// The first file that loads runs, with the program's arguments; when none does, the user
// reads why, and the status is a failure, never the module's silence.
TEST(WindowModuleTest, RunsTheFirstModuleThatLoadsOrSaysWhyNone)
{
    QTemporaryDir folder;
    const QString missing = folder.filePath(u"orvalis-window.so"_s);
    const QString notALibrary = folder.filePath(u"text.so"_s);
    QFile text(notALibrary);
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not a library\n");
    text.close();
    const QString module = QStringLiteral(ORVALIS_TEST_MODULE);

    const TRun ran = RunCapturingErrors({missing, notALibrary, module}, "TestEntry");
    EXPECT_EQ(ran.Status, 2 * 10 + 4);
    EXPECT_EQ(ran.Error, "");

    struct TCase
    {
        const char *Name;
        QStringList Files;
        const char *Entry;
        std::string Said;
    };
    const TCase cases[] = {
        {"none there", {missing, QString()}, "TestEntry", "none of " + missing.toStdString()},
        {"not a library", {notALibrary}, "TestEntry", notALibrary.toStdString()},
        {"no such entry", {module}, "OrvalisWindowMain", "no OrvalisWindowMain"},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        const TRun failed = RunCapturingErrors(c.Files, c.Entry);
        EXPECT_EQ(failed.Status, 1);
        EXPECT_EQ(failed.Error.rfind("orvalis: the window cannot be loaded: ", 0), 0u)
            << failed.Error;
        EXPECT_NE(failed.Error.find(c.Said), std::string::npos) << failed.Error;
        EXPECT_EQ(failed.Error.back(), '\n');
    }
}

} // namespace
