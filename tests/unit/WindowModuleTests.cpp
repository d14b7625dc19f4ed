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

TRun RunCapturingErrors(const QStringList &files, const char *entry, const char *version = "7.7.7",
                        const char *versionSymbol = "TestEntryVersion")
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
    TRun run{RunModule(files, {entry, versionSymbol, version}, 2, argv), {}};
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
        const char *Version;
        std::string Said;
        const char *VersionSymbol = "TestEntryVersion";
    };
    const TCase cases[] = {
        {"none there",
         {missing, QString()},
         "TestEntry",
         "7.7.7",
         "none of " + missing.toStdString()},
        {"not a library", {notALibrary}, "TestEntry", "7.7.7", notALibrary.toStdString()},
        {"no such entry", {module}, "OrvalisWindowMain", "7.7.7", "no OrvalisWindowMain"},
        // A module left by another version is never run, even when it has the entry.
        {"another version",
         {module},
         "TestEntry",
         "7.7.8",
         module.toStdString() + " is of version 7.7.7, not 7.7.8"},
        // A module from before versions were declared.
        {"no version", {module}, "TestEntry", "7.7.7", "is of version unknown", "NoVersion"},
        {"unknown folder", {}, "TestEntry", "7.7.7", "the program's own folder is unknown"},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        const TRun failed = RunCapturingErrors(c.Files, c.Entry, c.Version, c.VersionSymbol);
        EXPECT_EQ(failed.Status, 1);
        EXPECT_EQ(failed.Error.rfind("orvalis: the window cannot be loaded: ", 0), 0u)
            << failed.Error;
        EXPECT_NE(failed.Error.find(c.Said), std::string::npos) << failed.Error;
        EXPECT_EQ(failed.Error.back(), '\n');
    }
}

// The module is looked for only beside the real executable and where an install puts it,
// relative to it: never in the current folder or a folder named when the program was built.
TEST(WindowModuleTest, LooksOnlyRelativeToTheExecutable)
{
    EXPECT_EQ(WindowModuleFiles(u"/usr/bin/orvalis"_s,
                                u"../lib/x86_64-linux-gnu/orvalis/orvalis-window.so"_s),
              QStringList({u"/usr/bin/orvalis-window.so"_s,
                           u"/usr/lib/x86_64-linux-gnu/orvalis/orvalis-window.so"_s}));
    EXPECT_EQ(WindowModuleFiles(u"/home/ann/.local/opt/orvalis/orvalis"_s,
                                u"../lib/orvalis/orvalis-window.so"_s),
              QStringList({u"/home/ann/.local/opt/orvalis/orvalis-window.so"_s,
                           u"/home/ann/.local/opt/lib/orvalis/orvalis-window.so"_s}));
    // Without /proc the executable's path is unknown: nothing is tried, the current folder
    // least of all.
    EXPECT_EQ(WindowModuleFiles(QString(), u"../lib/orvalis/orvalis-window.so"_s), QStringList());
    EXPECT_EQ(WindowModuleFiles(u"orvalis"_s, u"../lib/orvalis/orvalis-window.so"_s),
              QStringList());
}

} // namespace
