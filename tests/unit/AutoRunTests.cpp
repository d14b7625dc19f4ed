/*
 * Tests the autostart entry and its store. DesktopExecLine quotes an executable path by the Exec
 * quoting rules and then escapes the result as a string value; DesktopExecArguments undoes both
 * and refuses anything a shell or field code would expand, so each path must round-trip to one
 * argument. UserAutostartFolder picks the folder from XDG_CONFIG_HOME, HOME or the account
 * database. TAutoRunStore writes, replaces and removes the entry, and every failed write raises
 * std::runtime_error with one fixed message. Tests that need mounts run in a forked child with a
 * private mount namespace and are skipped where that namespace cannot be made.
 */
#include "platform/AutoRun.h"
#include "support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Name gives both the entry's file name, Orvalis.desktop, and its Name= line; FailedToSet is the
// exact message expected from every refused SetAutoRun.
const QString Name = u"Orvalis"_s;
const std::string FailedToSet = "Failed to set data for 'Orvalis'";

const QString PlainPath = u"/opt/orvalis/bin/orvalis"_s;

// An unreadable or missing file reads as empty, so a comparison with expected text fails instead
// of the test stopping.
QString ReadText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// True only when the file opened and every byte was written.
bool WriteText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// Hidden ones too: a temporary file left behind would be one.
QStringList FilesIn(const QString &folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The value of the first Exec= line; mid(5) drops the five characters of the key and its equals
// sign.
QString ExecValueOf(const QString &entryText)
{
    for (const QString &line : entryText.split(u'\n')) {
        if (line.startsWith(u"Exec="_s))
            return line.mid(5);
    }
    return {};
}

// Keeps the permission, setuid, setgid and sticky bits; a failed stat gives 0, which matches none
// of the expected modes.
mode_t ModeOf(const QString &path)
{
    struct stat status = {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return 0;
    return status.st_mode & 07777;
}

// The message of the std::runtime_error that the action raises; empty when it raises none.
std::string ErrorOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const std::runtime_error &error) {
        return error.what();
    }
    return {};
}

// The whole file the store is expected to write, in this key order and ending in a newline;
// comparisons against it check every byte.
QString EntryText(const QString &execValue)
{
    return u"[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Orvalis\n"
           "Exec="_s
        + execValue
        + u"\n"
          "Terminal=false\n"
          "X-GNOME-Autostart-enabled=true\n"_s;
}

// Two layers: first the path is quoted, then the quoted text is escaped as a string value. Tracing
// /a"b: quoting gives "/a\"b", and doubling the backslash gives "/a\\"b". A percent sign becomes
// %% so it is no field code, control characters are written as backslash escapes, and non-ASCII
// text passes unchanged.
TEST(DesktopExecLineTest, QuotesThePathThenEscapesItAsAStringValue)
{
    const struct
    {
        QString path, execValue;
    } cases[] = {
        {PlainPath, uR"("/opt/orvalis/bin/orvalis")"_s},
        {u"/opt/My Apps/orvalis"_s, uR"("/opt/My Apps/orvalis")"_s},
        // A backslash for the quoting, and each backslash doubled for the string value.
        {uR"(/a"b)"_s, uR"("/a\\"b")"_s},
        {u"/a`b"_s, uR"("/a\\`b")"_s},
        {u"/a$b"_s, uR"("/a\\$b")"_s},
        {uR"(/a\b)"_s, uR"("/a\\\\b")"_s},
        {u"/100%/x"_s, uR"("/100%%/x")"_s},
        {u"/a\nb\tc\rd"_s, uR"("/a\nb\tc\rd")"_s},
        {u"/caf\u00e9"_s, u"\"/caf\u00e9\""_s},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DesktopExecLine(c.path), c.execValue) << c.path.toStdString();
}

// Each path must give a value with no raw line break, and decoding it must give back exactly one
// argument equal to the path.
TEST(DesktopExecLineTest, HostilePathsComeBackAsExactlyThatOneArgument)
{
    const QString paths[] = {
        PlainPath,
        u"/opt/My Apps/orvalis"_s,
        u"/ leading/and trailing /blanks "_s,
        uR"(/tmp/say "hi"/orvalis)"_s,
        u"/tmp/$HOME/${PATH}/$(id)/orvalis"_s,
        u"/tmp/`id`/orvalis"_s,
        uR"(/tmp/back\slash/orvalis)"_s,
        uR"(/tmp/trailing\)"_s,
        // Backslash and n, which must stay two characters and not become a line break.
        uR"(/tmp/a\nb)"_s,
        uR"(/tmp/\"`$\\/x)"_s,
        u"/tmp/100%/%f %u %%/orvalis"_s,
        u"/tmp/new\nline/orvalis"_s,
        u"/tmp/tab\there\rcr/orvalis"_s,
        u"/tmp/'; rm -rf ~ & | < > * ? # ( ) =/orvalis"_s,
        u"/opt/\u00dcbersicht/\u65e5\u672c\u8a9e/\u043e\u0440\u0432\u0430\u043b\u0438\u0441"_s,
        u"/opt/emoji \U0001F600/orvalis"_s,
    };
    for (const QString &path : paths) {
        const QString execValue = DesktopExecLine(path);
        // One line of the file, whatever the path holds.
        EXPECT_FALSE(execValue.contains(u'\n') || execValue.contains(u'\r')) << path.toStdString();
        const std::optional<QStringList> arguments = DesktopExecArguments(execValue);
        ASSERT_TRUE(arguments.has_value()) << path.toStdString();
        EXPECT_EQ(*arguments, QStringList{path}) << path.toStdString();
    }
}

// Outside quotes a blank or tab splits arguments, and the string escape \s decodes to a blank that
// splitting then drops. Refused: empty or blank values, an unclosed quote, text glued to a closing
// quote, an unescaped dollar or backquote inside quotes, unknown escapes, a trailing backslash,
// shell characters or $ outside quotes, field codes and a lone percent sign; %% decodes to one
// percent sign.
TEST(DesktopExecArgumentsTest, SplitsUnquotesAndRefusesWhatAShellWouldExpand)
{
    const struct
    {
        QString execValue;
        std::optional<QStringList> arguments;
    } cases[] = {
        {u"orvalis"_s, QStringList{u"orvalis"_s}},
        {uR"(orvalis --min  "a b" 100%%)"_s,
         QStringList{u"orvalis"_s, u"--min"_s, u"a b"_s, u"100%"_s}},
        {uR"("/x"\t"y")"_s, QStringList{u"/x"_s, u"y"_s}},
        {uR"(\sorvalis)"_s, QStringList{u"orvalis"_s}},
        {u""_s, std::nullopt},
        {u"   "_s, std::nullopt},
        {uR"("/x)"_s, std::nullopt},
        {uR"("/x"y)"_s, std::nullopt},
        {uR"("/a$b")"_s, std::nullopt},
        {u"\"/a`id`\""_s, std::nullopt},
        // After the string value: a backslash before "q", which the quoting does not know.
        {uR"("/a\\qb")"_s, std::nullopt},
        // A string escape that does not exist.
        {uR"(orvalis\x)"_s, std::nullopt},
        {uR"(orvalis\)"_s, std::nullopt},
        {u"orvalis a;b"_s, std::nullopt},
        {u"orvalis $HOME"_s, std::nullopt},
        {u"orvalis %f"_s, std::nullopt},
        {u"orvalis 100%"_s, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DesktopExecArguments(c.execValue), c.arguments) << c.execValue.toStdString();
}

// XDG_CONFIG_HOME counts only when it is absolute, with a trailing slash dropped; unset, empty,
// relative and tilde values all fall back to HOME plus .config.
TEST(UserAutostartFolderTest, ConfigHomeCountsOnlyWhenAbsolute)
{
    const struct
    {
        std::optional<QString> configHome;
        QString home, folder;
    } cases[] = {
        {u"/cfg"_s, u"/home/ann"_s, u"/cfg/autostart"_s},
        {u"/cfg/"_s, u"/home/ann"_s, u"/cfg/autostart"_s},
        {std::nullopt, u"/home/ann"_s, u"/home/ann/.config/autostart"_s},
        {std::nullopt, u"/home/ann/"_s, u"/home/ann/.config/autostart"_s},
        {u""_s, u"/home/ann"_s, u"/home/ann/.config/autostart"_s},
        {u"cfg"_s, u"/home/ann"_s, u"/home/ann/.config/autostart"_s},
        {u"~/cfg"_s, u"/home/ann"_s, u"/home/ann/.config/autostart"_s},
    };
    for (const auto &c : cases) {
        QProcessEnvironment environment;
        environment.insert(u"HOME"_s, c.home);
        if (c.configHome)
            environment.insert(u"XDG_CONFIG_HOME"_s, *c.configHome);
        EXPECT_EQ(UserAutostartFolder(environment), c.folder)
            << c.configHome.value_or(u"(unset)"_s).toStdString();
    }
}

// An empty or relative HOME is ignored in favour of the account's home folder; the expected value
// goes through cleanPath so that a trailing slash in the account database does not matter.
TEST(UserAutostartFolderTest, WithoutHomeTheAccountsHomeFolder)
{
    const passwd *account = ::getpwuid(::getuid());
    if (!account || !account->pw_dir || account->pw_dir[0] != '/')
        GTEST_SKIP() << "the account has no home folder";
    const QString expected
        = QDir::cleanPath(QFile::decodeName(account->pw_dir) + u"/.config/autostart"_s);
    for (const QString &home : {u""_s, u"relative"_s}) {
        QProcessEnvironment environment;
        environment.insert(u"HOME"_s, home);
        EXPECT_EQ(UserAutostartFolder(environment), expected) << home.toStdString();
    }
}

class TAutoRunStoreTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(Dir.isValid()); }

    // Not there yet: the store makes it.
    QString Folder() const { return Dir.path() + u"/autostart"_s; }
    // The entry's file name is Name with .desktop appended, inside Folder.
    QString Entry() const { return Folder() + u"/Orvalis.desktop"_s; }

    QTemporaryDir Dir;
};

// Besides content and mode 0644, the folder must hold only the entry, so no temporary file may be
// left behind.
TEST_F(TAutoRunStoreTest, WritesAnEntryThatStartsTheFullPath)
{
    TAutoRunStore store(Folder());
    EXPECT_EQ(store.EntryPath(Name), Entry());
    store.SetAutoRun(Name, u"/opt/My Apps/orvalis"_s);

    EXPECT_EQ(ReadText(Entry()), EntryText(uR"("/opt/My Apps/orvalis")"_s));
    EXPECT_EQ(ModeOf(Entry()), 0644u);
    EXPECT_EQ(FilesIn(Folder()), QStringList{u"Orvalis.desktop"_s});
}

// The path carries a line break and a second header. The expected text has six lines plus a final
// newline, so splitting gives seven parts, and only the real header and the one Exec line may
// match, because the break must stay escaped.
TEST_F(TAutoRunStoreTest, HostilePathStaysOnTheExecLineAndDecodesToItself)
{
    const QString path = u"/tmp/x\n[Desktop Entry]\nExec=/bin/evil \"$(id)\" `id` \\ 5%"_s;
    TAutoRunStore(Folder()).SetAutoRun(Name, path);

    const QString text = ReadText(Entry());
    const QStringList lines = text.split(u'\n');
    ASSERT_EQ(lines.size(), 7) << text.toStdString();
    EXPECT_EQ(lines.filter(QRegularExpression(u"^\\[|^Exec="_s)).size(), 2) << text.toStdString();
    EXPECT_EQ(DesktopExecArguments(ExecValueOf(text)), QStringList{path});
}

// The second write replaces the file whole, keeps mode 0644 and leaves no other file.
TEST_F(TAutoRunStoreTest, SecondRegistrationReplacesTheFirst)
{
    TAutoRunStore store(Folder());
    store.SetAutoRun(Name, u"/old/orvalis"_s);
    store.SetAutoRun(Name, u"/new/orvalis"_s);

    EXPECT_EQ(ReadText(Entry()), EntryText(uR"("/new/orvalis")"_s));
    EXPECT_EQ(ModeOf(Entry()), 0644u);
    EXPECT_EQ(FilesIn(Folder()), QStringList{u"Orvalis.desktop"_s});
}

// Removing an entry that is already gone still answers true, and another file in the folder stays.
TEST_F(TAutoRunStoreTest, RemovesTheEntryAndAGoneEntryIsNoError)
{
    TAutoRunStore store(Folder());
    store.SetAutoRun(Name, PlainPath);
    ASSERT_TRUE(WriteText(Folder() + u"/Other.desktop"_s, "[Desktop Entry]\n"));

    EXPECT_TRUE(store.RemoveAutoRun(Name));
    EXPECT_EQ(FilesIn(Folder()), QStringList{u"Other.desktop"_s});
    EXPECT_TRUE(store.RemoveAutoRun(Name));
    EXPECT_EQ(FilesIn(Folder()), QStringList{u"Other.desktop"_s});
}

// Every folder the store creates, the intermediate one included, is given mode 0700.
TEST_F(TAutoRunStoreTest, CreatesTheMissingFoldersForTheOwnerOnly)
{
    const QString folder = Dir.path() + u"/config/autostart"_s;
    TAutoRunStore(folder).SetAutoRun(Name, PlainPath);

    EXPECT_EQ(FilesIn(folder), QStringList{u"Orvalis.desktop"_s});
    EXPECT_EQ(ModeOf(Dir.path() + u"/config"_s), 0700u);
    EXPECT_EQ(ModeOf(folder), 0700u);
}

// A folder that does not yet exist also answers false, and removal creates nothing, whereas a
// missing entry in an existing folder answered true above.
TEST_F(TAutoRunStoreTest, RemoveAnswersFalseWhereNoFolderCanBeWritten)
{
    ASSERT_TRUE(WriteText(Dir.path() + u"/file"_s, "x"));
    const QString folders[] = {
        Folder(),
        Dir.path() + u"/file"_s,
        Dir.path() + u"/file/autostart"_s,
        u"relative/autostart"_s,
        u""_s,
    };
    for (const QString &folder : folders)
        EXPECT_FALSE(TAutoRunStore(folder).RemoveAutoRun(Name)) << folder.toStdString();
    EXPECT_FALSE(QFileInfo::exists(Folder()));
    EXPECT_EQ(ReadText(Dir.path() + u"/file"_s), u"x"_s);
}

// Each of these holds for root as well: no permission bit is involved.
TEST_F(TAutoRunStoreTest, RefusesWithTheMessageWhenTheEntryCannotBeWritten)
{
    ASSERT_TRUE(WriteText(Dir.path() + u"/file"_s, "x"));
    ASSERT_TRUE(QDir().mkpath(Dir.path() + u"/taken/Orvalis.desktop"_s));
    const struct
    {
        QString folder, path;
    } cases[] = {
        // Can never be created: its parent is a regular file.
        {Dir.path() + u"/file/autostart"_s, PlainPath},
        {Dir.path() + u"/file"_s, PlainPath},
        // The rename fails: a folder has the entry's name.
        {Dir.path() + u"/taken"_s, PlainPath},
        {u"relative/autostart"_s, PlainPath},
        {Folder(), u"orvalis"_s},
        {Folder(), u"./orvalis"_s},
        {Folder(), u""_s},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ErrorOf([&] { TAutoRunStore(c.folder).SetAutoRun(Name, c.path); }), FailedToSet)
            << c.folder.toStdString() << " " << c.path.toStdString();
    }
    EXPECT_EQ(ReadText(Dir.path() + u"/file"_s), u"x"_s);
    EXPECT_EQ(FilesIn(Dir.path() + u"/taken"_s), QStringList{u"Orvalis.desktop"_s});
    EXPECT_FALSE(QFileInfo::exists(Folder()));
    EXPECT_FALSE(QFileInfo::exists(u"relative"_s));
}

// Mode 0500 takes away write permission while reading stays possible. The checks use EXPECT, so
// the chmod back to 0700 at the end is always reached and the temporary folder can be deleted.
TEST_F(TAutoRunStoreTest, FolderWithoutWritePermissionRefusesBoth)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes through permission bits";
    TAutoRunStore store(Folder());
    store.SetAutoRun(Name, PlainPath);
    ASSERT_EQ(::chmod(QFile::encodeName(Folder()).constData(), 0500), 0);

    EXPECT_EQ(ErrorOf([&] { store.SetAutoRun(Name, u"/new/orvalis"_s); }), FailedToSet);
    EXPECT_FALSE(store.RemoveAutoRun(Name));
    // Nothing to remove, yet the folder is still closed to the user.
    EXPECT_FALSE(store.RemoveAutoRun(u"Absent"_s));
    EXPECT_EQ(ReadText(Entry()), EntryText(u"\"/opt/orvalis/bin/orvalis\""_s));
    ::chmod(QFile::encodeName(Folder()).constData(), 0700);
}

// Runs the check in a child process with a mount namespace of its own, so that whatever it
// mounts goes away with it. The check answers what went wrong, empty when nothing did.
// Nothing when the namespace cannot be made.
std::optional<std::string> InPrivateMountNamespace(const std::function<std::string()> &check)
{
    // The child writes its findings into this pipe, and the parent reads them until end of file.
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0)
        return "pipe: " + std::string(std::strerror(errno));
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        // Exit status 77 says that no namespace could be made. Making / recursively private keeps
        // the child's mounts from spreading into the parent's namespace.
        if (::unshare(CLONE_NEWNS) != 0
            || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(77);
        std::string findings;
        // Exceptions are turned into findings, so the child always reports through the pipe.
        try {
            findings = check();
        } catch (const std::exception &error) {
            findings = std::string("unexpected exception: ") + error.what();
        }
        // _exit leaves the forked copy of the test process without running its destructors or exit
        // handlers; a short write exits with 1.
        const ssize_t written = ::write(channel[1], findings.data(), findings.size());
        ::_exit(written == ssize_t(findings.size()) ? 0 : 1);
    }
    ::close(channel[1]);
    std::string findings;
    char buffer[256];
    ssize_t got;
    // A read interrupted by a signal is retried; max clamps its -1 to 0 so that nothing is
    // appended for it.
    while ((got = ::read(channel[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
        findings.append(buffer, size_t(std::max<ssize_t>(got, 0)));
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    // Only exit status 77 turns into nothing, and the caller then skips.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        return std::nullopt;
    // A crash or a failed write becomes a finding, so the test fails instead of being skipped.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child process failed";
    return findings;
}

// Collects what the child finds wrong.
struct TFindings
{
    // Findings are joined with semicolons so that one message lists all of them.
    void Check(bool holds, const std::string &what)
    {
        if (!holds)
            Text += what + "; ";
    }
    std::string Text;
};

// A read-only bind mount refuses writes to root as well. The entry is written before the fork, and
// the child works on its own copy of the store.
TEST_F(TAutoRunStoreTest, ReadOnlyFolderRefusesEvenRoot)
{
    TAutoRunStore store(Folder());
    store.SetAutoRun(Name, PlainPath);
    const QByteArray folder = QFile::encodeName(Folder());
    const std::optional<std::string> findings = InPrivateMountNamespace([&] {
        TFindings found;
        // The folder is bound onto itself first, because only an existing bind mount can be
        // remounted read-only.
        if (::mount(folder.constData(), folder.constData(), nullptr, MS_BIND, nullptr) != 0
            || ::mount(nullptr, folder.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                       nullptr)
                != 0)
            return std::string("read-only bind mount: ") + std::strerror(errno);
        found.Check(ErrorOf([&] { store.SetAutoRun(Name, u"/new/orvalis"_s); }) == FailedToSet,
                    "SetAutoRun did not refuse");
        found.Check(!store.RemoveAutoRun(Name), "RemoveAutoRun answered true");
        found.Check(!store.RemoveAutoRun(u"Absent"_s), "RemoveAutoRun of no entry answered true");
        found.Check(ReadText(Entry()) == EntryText(uR"("/opt/orvalis/bin/orvalis")"_s),
                    "the entry changed");
        return found.Text;
    });
    if (!findings)
        GTEST_SKIP() << "no private mount namespace (needs root)";
    EXPECT_EQ(*findings, "");
}

// A 64 KiB tmpfs is filled until writes fail, and replacing the entry must then fail without
// harming the old entry or leaving a temporary file.
TEST_F(TAutoRunStoreTest, FullDiskKeepsTheOldEntryWhole)
{
    ASSERT_TRUE(QDir().mkpath(Folder()));
    const QByteArray folder = QFile::encodeName(Folder());
    const std::optional<std::string> findings = InPrivateMountNamespace([&] {
        TFindings found;
        // The tmpfs hides the folder's contents, so the store starts in an empty folder that only
        // the child sees.
        if (::mount("tmpfs", folder.constData(), "tmpfs", 0, "size=64k,mode=0755") != 0)
            return std::string("tmpfs: ") + std::strerror(errno);
        TAutoRunStore store(Folder());
        store.SetAutoRun(Name, PlainPath);

        const QByteArray filler = folder + "/filler";
        const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::vector<char> block(4096, 'x');
        // Writes stop at the first one that fails, and errno must then say the space ran out.
        while (::write(fd, block.data(), block.size()) > 0) { }
        found.Check(errno == ENOSPC, "the disk did not fill up");
        ::close(fd);

        found.Check(ErrorOf([&] { store.SetAutoRun(Name, u"/new/orvalis"_s); }) == FailedToSet,
                    "SetAutoRun did not refuse");
        found.Check(ReadText(Entry()) == EntryText(uR"("/opt/orvalis/bin/orvalis")"_s),
                    "the old entry is not whole");
        // FilesIn sorts by name, so the entry comes before the filler file; any third name would
        // be a leftover.
        found.Check(FilesIn(Folder()) == QStringList{u"Orvalis.desktop"_s, u"filler"_s},
                    "left behind: " + FilesIn(Folder()).join(u' ').toStdString());
        return found.Text;
    });
    if (!findings)
        GTEST_SKIP() << "no private mount namespace (needs root)";
    EXPECT_EQ(*findings, "");
}

} // namespace
