/*
 * Checks how the settings folder is chosen and made. ChooseSettingsFolder is fed a fake probe
 * whose three callbacks answer folder access, ownership of a settings file and the account's home
 * from in-memory tables, so each table row fixes an executable path, a file system view and an
 * environment, and expects one folder. SettingsFolder is then run against a real temporary
 * directory to see which folders it creates and with what mode. SystemSettingsFolderProbe is
 * checked against the real file system, including a read-only bind mount made inside a forked
 * child that has a mount namespace of its own.
 */
#include "platform/SettingsFolder.h"
#include "support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// A file system as the choice sees it: every folder not named is denied.
struct TFakeSystem
{
    // Keys are folder paths ending in a slash, as the cases write them; a folder missing from the
    // map reads as Denied.
    std::map<QString, TFolderAccess> Folders = {};
    // Paths of the files the probe reports as the user's own; any other path is not.
    std::set<QString> OwnFiles = {};
    // Returned as the account's home; it stays empty unless a case sets it.
    QString AccountHome = {};

    // The lambdas capture this, so the returned probe must not outlive the fake; the loop below
    // builds and uses it within one full expression.
    TSettingsFolderProbe Probe() const
    {
        return {
            [this](const QString &folder) {
                const auto found = Folders.find(folder);
                return found == Folders.end() ? TFolderAccess::Denied : found->second;
            },
            [this](const QString &file) { return OwnFiles.count(file) > 0; },
            [this] { return AccountHome; },
        };
    }
};

// Holds only the given variables, so the runner's own HOME or XDG_CONFIG_HOME never reach the
// choice; an empty list gives an empty environment.
QProcessEnvironment Environment(std::initializer_list<std::pair<QString, QString>> variables)
{
    QProcessEnvironment environment;
    for (const auto &[name, value] : variables)
        environment.insert(name, value);
    return environment;
}

// System is brace-initialized in the order Folders, OwnFiles, AccountHome, so {{}, {file}} names
// an own file with no accessible folder; What labels a failing row.
struct TChoiceCase
{
    const char *What;
    QString Executable;
    TFakeSystem System;
    QProcessEnvironment Environment;
    QString Expected;
};

TEST(SettingsFolderTest, ChoosesBesideTheExecutableOrTheUsersConfigFolder)
{
    // Shorthands for the two access levels the rows grant.
    const auto writable = TFolderAccess::Writable;
    const auto readOnly = TFolderAccess::ReadOnlyMount;
    // HOME alone, so the config folder is HOME/.config; xdg adds an absolute XDG_CONFIG_HOME that
    // takes precedence over it.
    const auto home = Environment({{u"HOME"_s, u"/home/ann"_s}});
    const auto xdg = Environment({{u"HOME"_s, u"/home/ann"_s}, {u"XDG_CONFIG_HOME"_s, u"/cfg"_s}});

    // Across the rows, a writable folder beside the executable wins for copies under the user's
    // home, and a read-only one wins only when it holds a config.ini the user owns. Writable
    // /usr/bin or /usr/local/bin still give way to the config folder. A relative XDG_CONFIG_HOME
    // is ignored, a loose one is normalized, a missing or relative HOME falls back to the
    // account's home, and with no home at all the folder beside the executable is returned.
    const TChoiceCase cases[] = {
        {"a portable copy in a folder of the user's",
         u"/home/ann/apps/orvalis"_s,
         {{{u"/home/ann/apps/"_s, writable}}},
         xdg,
         u"/home/ann/apps/"_s},
        {"the install for one user",
         u"/home/ann/.local/opt/orvalis/orvalis"_s,
         {{{u"/home/ann/.local/opt/orvalis/"_s, writable}}},
         home,
         u"/home/ann/.local/opt/orvalis/"_s},
        {"another user's copy", u"/home/bob/orvalis/orvalis"_s, {}, xdg, u"/cfg/orvalis/"_s},
        {"another user's copy, without XDG_CONFIG_HOME",
         u"/home/bob/orvalis/orvalis"_s,
         {},
         home,
         u"/home/ann/.config/orvalis/"_s},
        {"the package's copy", u"/usr/bin/orvalis"_s, {}, home, u"/home/ann/.config/orvalis/"_s},
        {"the package's copy run by root, who could write /usr/bin",
         u"/usr/bin/orvalis"_s,
         {{{u"/usr/bin/"_s, writable}}},
         Environment({{u"HOME"_s, u"/root"_s}}),
         u"/root/.config/orvalis/"_s},
        {"`make install` run by root",
         u"/usr/local/bin/orvalis"_s,
         {{{u"/usr/local/bin/"_s, writable}}},
         home,
         u"/home/ann/.config/orvalis/"_s},
        {"a read-only mount holding the user's own settings",
         u"/media/stick/orvalis"_s,
         {{{u"/media/stick/"_s, readOnly}}, {u"/media/stick/config.ini"_s}},
         xdg,
         u"/media/stick/"_s},
        {"a read-only mount without settings of the user's",
         u"/media/stick/orvalis"_s,
         {{{u"/media/stick/"_s, readOnly}}},
         xdg,
         u"/cfg/orvalis/"_s},
        {"own settings in a folder the user may no longer write",
         u"/opt/orvalis/orvalis"_s,
         {{}, {u"/opt/orvalis/config.ini"_s}},
         xdg,
         u"/cfg/orvalis/"_s},
        {"a relative XDG_CONFIG_HOME is ignored",
         u"/usr/bin/orvalis"_s,
         {},
         Environment({{u"HOME"_s, u"/home/ann"_s}, {u"XDG_CONFIG_HOME"_s, u"cfg"_s}}),
         u"/home/ann/.config/orvalis/"_s},
        {"XDG_CONFIG_HOME written loosely",
         u"/usr/bin/orvalis"_s,
         {},
         Environment({{u"XDG_CONFIG_HOME"_s, u"/cfg//me/"_s}}),
         u"/cfg/me/orvalis/"_s},
        {"no HOME: the account's home",
         u"/usr/bin/orvalis"_s,
         {{}, {}, u"/home/ann"_s},
         {},
         u"/home/ann/.config/orvalis/"_s},
        {"a relative HOME: the account's home",
         u"/usr/bin/orvalis"_s,
         {{}, {}, u"/home/ann"_s},
         Environment({{u"HOME"_s, u"ann"_s}}),
         u"/home/ann/.config/orvalis/"_s},
        {"no home at all: beside the executable, where the close tells",
         u"/usr/bin/orvalis"_s,
         {},
         {},
         u"/usr/bin/"_s},
        {"no executable path", QString(), {}, home, u"/home/ann/.config/orvalis/"_s},
    };
    for (const TChoiceCase &c : cases) {
        // The probe's temporary lives until the end of this statement, long enough for the choice
        // to use it.
        EXPECT_EQ(ChooseSettingsFolder(c.Executable, c.Environment, c.System.Probe()), c.Expected)
            << c.What;
    }
}

// Each test gets a fresh temporary directory, removed when the fixture is destroyed.
class TSettingsFolderTest : public ::testing::Test
{
protected:
    QString Path(const QString &relative) const { return Temporary.filePath(relative); }
    // Returns the permission bits including setuid, setgid and sticky, or -1 when stat fails, so a
    // folder that was never made fails any comparison against 0700.
    static int Mode(const QString &path)
    {
        struct stat status = {};
        if (::stat(QFile::encodeName(path).constData(), &status) != 0)
            return -1;
        return int(status.st_mode & 07777);
    }

    QTemporaryDir Temporary;
};

TEST_F(TSettingsFolderTest, CreatesTheMissingConfigFoldersOpenToTheUserOnly)
{
    ASSERT_TRUE(QDir().mkpath(Path(u"config"_s)));
    // Set explicitly, so the expected mode does not depend on the umask and a later check can
    // prove it was left alone.
    ASSERT_EQ(::chmod(QFile::encodeName(Path(u"config"_s)).constData(), 0755), 0);
    // Both deeper and deeper/orvalis are missing, so two levels must be created.
    const auto environment = Environment({{u"XDG_CONFIG_HOME"_s, Path(u"config/deeper"_s)}});

    // A program in /usr/bin never keeps its settings there, whoever runs this test.
    const QString folder = SettingsFolder(u"/usr/bin/orvalis"_s, environment);
    // The answer ends in a slash, like every folder in the choice table.
    EXPECT_EQ(folder, Path(u"config/deeper/orvalis/"_s));
    EXPECT_TRUE(QFileInfo(folder).isDir());
    // Each created level is open to its owner only, 0700.
    EXPECT_EQ(Mode(Path(u"config/deeper"_s)), 0700);
    EXPECT_EQ(Mode(Path(u"config/deeper/orvalis"_s)), 0700);
    EXPECT_EQ(Mode(Path(u"config"_s)), 0755) << "a folder that was there keeps its mode";

    // A second start finds it and changes nothing.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0750), 0);
    // The folder was set to 0750 first; a second call that finds it must not reset that mode.
    EXPECT_EQ(SettingsFolder(u"/usr/bin/orvalis"_s, environment), folder);
    EXPECT_EQ(Mode(folder), 0750);
}

TEST_F(TSettingsFolderTest, AFolderThatCannotBeMadeIsStillTheAnswer)
{
    // A plain file standing where a folder is needed makes creating anything below it fail.
    QFile blocker(Path(u"file"_s));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The path runs through the file, so no folder on it can be made.
    const auto environment = Environment({{u"XDG_CONFIG_HOME"_s, Path(u"file/config"_s)}});
    // The close then says "Unable to write to .../config.ini".
    EXPECT_EQ(SettingsFolder(u"/usr/bin/orvalis"_s, environment), Path(u"file/config/orvalis/"_s));
}

TEST_F(TSettingsFolderTest, APortableCopyKeepsItsSettingsBesideItAndCreatesNothing)
{
    // Made by the test's own user, so the folder beside the executable is writable and wins.
    ASSERT_TRUE(QDir().mkpath(Path(u"portable"_s)));
    const auto environment = Environment({{u"XDG_CONFIG_HOME"_s, Path(u"config"_s)}});
    EXPECT_EQ(SettingsFolder(Path(u"portable/orvalis"_s), environment), Path(u"portable/"_s));
    // Choosing the portable folder leaves the config folder uncreated.
    EXPECT_FALSE(QFileInfo::exists(Path(u"config"_s)));
}

TEST_F(TSettingsFolderTest, TheSystemProbeAsksTheFileSystem)
{
    const TSettingsFolderProbe probe = SystemSettingsFolderProbe();
    QFile file(Path(u"config.ini"_s));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    // Access takes a folder path ending in a slash; the temporary directory is the test user's and
    // writable.
    EXPECT_EQ(probe.Access(Temporary.path() + u'/'), TFolderAccess::Writable);
    EXPECT_EQ(probe.Access(Path(u"missing/"_s)), TFolderAccess::Denied);
    // A regular file is Denied, like a missing folder.
    EXPECT_EQ(probe.Access(Path(u"config.ini"_s)), TFolderAccess::Denied) << "not a folder";
    EXPECT_TRUE(probe.IsOwnFile(Path(u"config.ini"_s)));
    EXPECT_FALSE(probe.IsOwnFile(Path(u"missing.ini"_s)));
    EXPECT_FALSE(probe.IsOwnFile(Temporary.path())) << "a folder is no settings file";

    // Only root may chown a file to another uid, so elsewhere this part is skipped.
    if (::geteuid() == 0) {
        // A file of another user's is not the user's settings.
        ASSERT_EQ(::chown(QFile::encodeName(file.fileName()).constData(), 4242, 4242), 0);
        EXPECT_FALSE(probe.IsOwnFile(file.fileName()));
    }
}

TEST_F(TSettingsFolderTest, TheSystemProbeKnowsAReadOnlyMountFromARefusal)
{
    // Encoded before the fork, so the child only reads bytes prepared by the parent.
    const QByteArray folder = QFile::encodeName(Temporary.path());
    // In a child with a mount namespace of its own, so that the mount goes with it.
    const pid_t child = ::fork();
    // A failed fork ends the test here, before any child-only code.
    ASSERT_GE(child, 0);
    // The child makes / recursively private so that its mounts stay in its own namespace,
    // bind-mounts the temporary directory onto itself and remounts that bind read-only. Any
    // failing step exits 77, which the parent reads as a skip.
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0
            || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount(folder.constData(), folder.constData(), nullptr, MS_BIND, nullptr) != 0
            || ::mount(nullptr, folder.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                       nullptr)
                != 0)
            ::_exit(77);
        ::_exit(int(SystemSettingsFolderProbe().Access(Temporary.path() + u'/')));
    }
    int status = 0;
    // The probe's answer comes back as the child's exit status, so the enum value has to fit in
    // the eight bits an exit status keeps.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace (needs root)";
    // The folder exists and belongs to the user, yet writing it is refused by the mount, which the
    // probe must tell apart from Denied.
    EXPECT_EQ(WEXITSTATUS(status), int(TFolderAccess::ReadOnlyMount));
}

} // namespace
