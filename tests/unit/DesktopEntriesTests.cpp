/*
 * Tests how desktop entries are read. ParseDesktopEntry turns one file's text into a name and an
 * icon for a locale. ApplicationFolders and MessagesLocale work out from an environment where to
 * look and which language to use. TDesktopEntries maps an application id, or a snap name, to the
 * entry of the first folder that has it; when none does, it falls back to the id as the name with
 * no icon. The TDesktopTree fixture lays out the folders in a temporary directory, and each test
 * writes its files before building the lookup, because a file is read once until Refresh.
 */
#include "apps/DesktopEntries.h"
#include "support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

// Lets gtest print an entry as its name and icon when an EXPECT_EQ on entries fails.
inline void PrintTo(const TDesktopEntry &entry, std::ostream *out)
{
    *out << "{" << entry.Name.toStdString() << ", " << entry.Icon.toStdString() << "}";
}

namespace {

// Creates the parent folders first, so a path such as kde/games/mines.desktop takes one call. An
// ASSERT in a void helper returns only from the helper, so the calling test goes on after a
// failure here.
void WriteFile(const QString &path, const QByteArray &bytes)
{
    ASSERT_TRUE(QDir().mkpath(path.left(path.lastIndexOf(u'/'))));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

// The smallest valid entry text. The Icon line is left out for an empty icon, so cases can expect
// an empty Icon.
QByteArray Entry(const QByteArray &name, const QByteArray &icon = {})
{
    QByteArray text = "[Desktop Entry]\nType=Application\nName=" + name + "\n";
    if (!icon.isEmpty())
        text += "Icon=" + icon + "\n";
    return text;
}

// The most specific translation present wins: sr_RS.UTF-8@latin takes Name[sr_RS@latin],
// sr_ME@latin falls to Name[sr@latin], sr_RS@ijekavian to Name[sr_RS], and de_AT to Name[de]; an
// encoding such as .UTF-8 plays no part. The escaped newline and tab and the raw escape byte each
// become a space, while \; is kept as written. A relative icon path, or one starting with ':',
// gives no icon. A malformed line, a first group other than [Desktop Entry], or a missing or empty
// Name gives nullopt.
TEST(DesktopEntriesTest, NameAndIconOfADesktopFile)
{
    const QByteArray localized = "[Desktop Entry]\n"
                                 "Name=Browser\n"
                                 "Name[de]=Netz\n"
                                 "Name[de_DE]=Netz DE\n"
                                 "Name[sr]=Sr\n"
                                 "Name[sr@latin]=Sr latin\n"
                                 "Name[sr_RS]=Sr RS\n"
                                 "Name[sr_RS@latin]=Sr RS latin\n"
                                 "Icon=browser\n";
    const struct
    {
        const char *What;
        QByteArray Text;
        QString Locale;
        std::optional<TDesktopEntry> Entry;
    } cases[] = {
        {"plain", Entry("Browser", "browser"), u"C.UTF-8"_s,
         TDesktopEntry{u"Browser"_s, u"browser"_s}},
        {"language and country", localized, u"de_DE.UTF-8"_s,
         TDesktopEntry{u"Netz DE"_s, u"browser"_s}},
        {"language only", localized, u"de_AT.UTF-8"_s, TDesktopEntry{u"Netz"_s, u"browser"_s}},
        {"no translation", localized, u"fr_FR.UTF-8"_s, TDesktopEntry{u"Browser"_s, u"browser"_s}},
        {"no locale", localized, QString(), TDesktopEntry{u"Browser"_s, u"browser"_s}},
        {"C", localized, u"C"_s, TDesktopEntry{u"Browser"_s, u"browser"_s}},
        {"modifier", localized, u"sr_RS.UTF-8@latin"_s,
         TDesktopEntry{u"Sr RS latin"_s, u"browser"_s}},
        {"modifier, other country", localized, u"sr_ME@latin"_s,
         TDesktopEntry{u"Sr latin"_s, u"browser"_s}},
        {"country, other modifier", localized, u"sr_RS@ijekavian"_s,
         TDesktopEntry{u"Sr RS"_s, u"browser"_s}},
        {"comments, blanks, spaces around =, CRLF",
         "# made by hand\r\n\r\n[Desktop Entry]\r\n  Name = Mail \r\nIcon= /opt/mail/mail.png\r\n",
         u"C"_s, TDesktopEntry{u"Mail"_s, u"/opt/mail/mail.png"_s}},
        {"no icon", Entry("Mail"), u"C"_s, TDesktopEntry{u"Mail"_s, QString()}},
        {"a relative icon path is none", Entry("Mail", "../icons/mail.png"), u"C"_s,
         TDesktopEntry{u"Mail"_s, QString()}},
        // Qt would read the program's own resources there.
        {"a path of Qt's resources is none", Entry("Mail", ":/icons/mail.png"), u"C"_s,
         TDesktopEntry{u"Mail"_s, QString()}},
        {"escapes, and no control character in a name", Entry("A\\sB\\nC\\tD\\\\E\\;F\x1b[0m"),
         u"C"_s, TDesktopEntry{u"A B C D\\E\\;F [0m"_s, QString()}},
        {"the keys of later groups are another's",
         "[Desktop Entry]\nName=Browser\n[Desktop Action new]\nName=New Window\nIcon=new\n", u"C"_s,
         TDesktopEntry{u"Browser"_s, QString()}},
        {"a translation that is no UTF-8 is passed over",
         "[Desktop Entry]\nName=Browser\nName[de]=Netz\xff\xfe\n", u"de_DE"_s,
         TDesktopEntry{u"Browser"_s, QString()}},
        {"UTF-8", "[Desktop Entry]\nName=Navigateur \xc3\xa9t\xc3\xa9\n", u"C"_s,
         TDesktopEntry{u"Navigateur \u00e9t\u00e9"_s, QString()}},
        // Malformed, or no entry to show.
        {"empty", "", u"C"_s, std::nullopt},
        {"another group first", "[Other]\nA=b\n" + Entry("Browser"), u"C"_s, std::nullopt},
        {"a key before any group", "Name=Browser\n" + Entry("Browser"), u"C"_s, std::nullopt},
        {"a line that is no key", Entry("Browser") + "garbage\n", u"C"_s, std::nullopt},
        {"no Name", "[Desktop Entry]\nIcon=browser\nName[de]=Netz\n", u"de"_s, std::nullopt},
        {"an empty Name", Entry(""), u"C"_s, std::nullopt},
        {"Hidden", Entry("Browser") + "Hidden=true\n", u"C"_s, std::nullopt},
        {"bytes", QByteArray("\0\x01\xff[\n=\n", 7), u"C"_s, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ParseDesktopEntry(c.Text, c.Locale), c.Entry) << c.What;
    // Only Hidden=true hides an entry; false keeps it, here with no icon since Entry wrote none.
    EXPECT_EQ(ParseDesktopEntry(Entry("Browser") + "Hidden=false\n", u"C"_s),
              (TDesktopEntry{u"Browser"_s, QString()}));
}

// Folders come from XDG_DATA_HOME, else HOME/.local/share, then from each XDG_DATA_DIRS entry,
// else /usr/local/share and /usr/share, each with /applications added. Trailing slashes are
// dropped and repeats removed, so /usr/share/ and /usr/share become one. Relative entries, and
// those starting with ~ or ':', are skipped, and when none is left the defaults apply.
TEST(DesktopEntriesTest, TheFoldersOfTheDataDirsAndTheLocale)
{
    const struct
    {
        QStringList Environment;
        QStringList Folders;
    } cases[] = {
        {{u"HOME=/home/ann"_s},
         {u"/home/ann/.local/share/applications"_s, u"/usr/local/share/applications"_s,
          u"/usr/share/applications"_s}},
        {{u"HOME=/home/ann"_s, u"XDG_DATA_HOME=/data/ann/"_s,
          u"XDG_DATA_DIRS=/opt/share:relative:/usr/share/:/usr/share"_s},
         {u"/data/ann/applications"_s, u"/opt/share/applications"_s, u"/usr/share/applications"_s}},
        // A relative XDG_DATA_HOME is to be ignored; without HOME there is no data home.
        {{u"HOME=/home/ann"_s, u"XDG_DATA_HOME=share"_s, u"XDG_DATA_DIRS=relative:~/x:./y"_s},
         {u"/home/ann/.local/share/applications"_s, u"/usr/local/share/applications"_s,
          u"/usr/share/applications"_s}},
        // Nor do Qt's resources.
        {{u"HOME=/home/ann"_s, u"XDG_DATA_HOME=:/share"_s},
         {u"/home/ann/.local/share/applications"_s, u"/usr/local/share/applications"_s,
          u"/usr/share/applications"_s}},
        {{}, {u"/usr/local/share/applications"_s, u"/usr/share/applications"_s}},
    };
    for (const auto &c : cases) {
        QProcessEnvironment environment;
        for (const QString &variable : c.Environment)
            environment.insert(variable.section(u'=', 0, 0), variable.section(u'=', 1));
        EXPECT_EQ(ApplicationFolders(environment), c.Folders)
            << c.Environment.join(u' ').toStdString();
    }

    // LC_ALL outranks LC_MESSAGES, which outranks LANG, and an empty string comes back when none
    // is set. Each insert adds a higher-ranking variable, so the result changes every time.
    QProcessEnvironment environment;
    EXPECT_EQ(MessagesLocale(environment), QString());
    environment.insert(u"LANG"_s, u"fr_FR.UTF-8"_s);
    EXPECT_EQ(MessagesLocale(environment), u"fr_FR.UTF-8"_s);
    environment.insert(u"LC_MESSAGES"_s, u"de_DE.UTF-8"_s);
    EXPECT_EQ(MessagesLocale(environment), u"de_DE.UTF-8"_s);
    environment.insert(u"LC_ALL"_s, u"sv_SE.UTF-8"_s);
    EXPECT_EQ(MessagesLocale(environment), u"sv_SE.UTF-8"_s);
}

// A user's home, two data dirs and snapd's folder, with the files that each holds.
class TDesktopTree : public ::testing::Test
{
protected:
    // A fatal failure in SetUp skips the test body, so no test runs without its folders.
    void SetUp() override
    {
        ASSERT_TRUE(Root.isValid());
        for (const QString &folder : Folders())
            ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(QDir().mkpath(Snap()));
    }

    QString Home() const { return Root.filePath(u"home/applications"_s); }
    QString First() const { return Root.filePath(u"local/applications"_s); }
    QString Second() const { return Root.filePath(u"usr/applications"_s); }
    QString Snap() const { return Root.filePath(u"snapd/applications"_s); }
    // In order of precedence, the user's home first. The snap folder is passed apart, since its
    // files are looked up by snap name.
    QStringList Folders() const { return {Home(), First(), Second()}; }

    TDesktopEntries Entries(const QString &locale = u"C.UTF-8"_s) const
    {
        return TDesktopEntries(Folders(), Snap(), locale);
    }

    // Removed with its contents when the fixture is destroyed.
    QTemporaryDir Root;
};

// An id goes through the folders in order, so First's copy hides Second's. A file in an earlier
// folder that is malformed or Hidden still claims the id, and the valid copy after it is not used:
// the id becomes the name, with no icon. A dash may stand for a subfolder, so kde-games-mines
// finds kde/games/mines.desktop, but a flat gnome-maps.desktop wins over gnome/maps.desktop. Ids
// containing .. reach no file outside the folders.
TEST_F(TDesktopTree, TheFirstFolderThatHasTheIdDecides)
{
    WriteFile(Second() + u"/org.example.Browser.desktop"_s, Entry("Second's", "second"));
    WriteFile(First() + u"/org.example.Browser.desktop"_s, Entry("First's", "first"));
    WriteFile(Second() + u"/org.example.Mail.desktop"_s, Entry("Mail", "mail"));
    WriteFile(Home() + u"/org.example.Mail.desktop"_s, Entry("My Mail", "/home/ann/mail.svg"));
    // A file in the user's folder that is malformed, or hides the application: the id.
    WriteFile(Home() + u"/org.example.Broken.desktop"_s, "[Desktop Entry]\nbroken\n");
    WriteFile(Second() + u"/org.example.Broken.desktop"_s, Entry("Broken"));
    WriteFile(Home() + u"/org.example.Gone.desktop"_s, Entry("Gone") + "Hidden=true\n");
    WriteFile(Second() + u"/org.example.Gone.desktop"_s, Entry("Gone", "gone"));
    // The subfolder form: "kde-foo" as kde/foo.desktop, in a folder of lesser precedence.
    WriteFile(Second() + u"/kde/konsole.desktop"_s, Entry("Konsole", "utilities-terminal"));
    WriteFile(Second() + u"/kde/games/mines.desktop"_s, Entry("Mines", "mines"));
    WriteFile(Second() + u"/gnome-maps.desktop"_s, Entry("Maps file"));
    WriteFile(Second() + u"/gnome/maps.desktop"_s, Entry("Maps folder"));
    // A snap's files, by the snap's name.
    WriteFile(Snap() + u"/firefox_firefox.desktop"_s, Entry("Firefox", "/snap/firefox/icon.png"));
    WriteFile(Snap() + u"/tools_zeta.desktop"_s, Entry("Zeta"));
    WriteFile(Snap() + u"/tools_alpha.desktop"_s, Entry("Alpha"));
    // Outside every folder: no id reaches it.
    WriteFile(Root.filePath(u"local/secret.desktop"_s), Entry("Secret"));

    TDesktopEntries entries = Entries();
    const struct
    {
        QString Id;
        TDesktopEntry Entry;
    } cases[] = {
        {u"org.example.Browser"_s, {u"First's"_s, u"first"_s}},
        {u"org.example.Mail"_s, {u"My Mail"_s, u"/home/ann/mail.svg"_s}},
        {u"org.example.Broken"_s, {u"org.example.Broken"_s, QString()}},
        {u"org.example.Gone"_s, {u"org.example.Gone"_s, QString()}},
        {u"kde-konsole"_s, {u"Konsole"_s, u"utilities-terminal"_s}},
        {u"kde-games-mines"_s, {u"Mines"_s, u"mines"_s}},
        {u"gnome-maps"_s, {u"Maps file"_s, QString()}},
        {u"org.example.Missing"_s, {u"org.example.Missing"_s, QString()}},
        {u"firefox_firefox"_s, {u"Firefox"_s, u"/snap/firefox/icon.png"_s}},
        {u"../secret"_s, {u"../secret"_s, QString()}},
        {u"..-secret"_s, {u"..-secret"_s, QString()}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(entries.EntryOf(c.Id), c.Entry) << c.Id.toStdString();

    // SnapEntryOf finds files named snap_app.desktop in the snap folder; for tools, tools_alpha is
    // chosen over tools_zeta even though it was written later. '*' finds no file and falls back
    // like an unknown name.
    EXPECT_EQ(entries.SnapEntryOf(u"firefox"_s),
              (TDesktopEntry{u"Firefox"_s, u"/snap/firefox/icon.png"_s}));
    EXPECT_EQ(entries.SnapEntryOf(u"tools"_s), (TDesktopEntry{u"Alpha"_s, QString()}));
    EXPECT_EQ(entries.SnapEntryOf(u"nothing"_s), (TDesktopEntry{u"nothing"_s, QString()}));
    EXPECT_EQ(entries.SnapEntryOf(u"*"_s), (TDesktopEntry{u"*"_s, QString()}));
}

// Each TDesktopEntries keeps the locale it was built with, so two built over the same file give
// different names.
TEST_F(TDesktopTree, NamesFollowTheLocale)
{
    WriteFile(First() + u"/org.example.Browser.desktop"_s,
              "[Desktop Entry]\nName=Browser\nName[de]=Netz\nIcon=browser\n");
    EXPECT_EQ(Entries(u"de_DE.UTF-8"_s).EntryOf(u"org.example.Browser"_s).Name, u"Netz"_s);
    EXPECT_EQ(Entries(u"en_GB.UTF-8"_s).EntryOf(u"org.example.Browser"_s).Name, u"Browser"_s);
}

// The page asks every second: each file is read once, until a refresh.
TEST_F(TDesktopTree, EachFileIsReadOnceUntilARefresh)
{
    const QString file = First() + u"/org.example.Browser.desktop"_s;
    WriteFile(file, Entry("Browser"));
    TDesktopEntries entries = Entries();
    // Three polls of a present id and a missing one leave FilesRead at 1: the entry found is kept,
    // and later lookups do not read the file again.
    for (int poll = 0; poll < 3; ++poll) {
        EXPECT_EQ(entries.EntryOf(u"org.example.Browser"_s).Name, u"Browser"_s);
        EXPECT_EQ(entries.EntryOf(u"org.example.Missing"_s).Name, u"org.example.Missing"_s);
    }
    EXPECT_EQ(entries.FilesRead(), 1);

    // Rewriting the file changes nothing until Refresh; after it, the file is read again and the
    // count becomes 2.
    WriteFile(file, Entry("Browser 2"));
    EXPECT_EQ(entries.EntryOf(u"org.example.Browser"_s).Name, u"Browser"_s);
    entries.Refresh();
    EXPECT_EQ(entries.EntryOf(u"org.example.Browser"_s).Name, u"Browser 2"_s);
    EXPECT_EQ(entries.FilesRead(), 2);
}

// Anyone may have put anything there: a FIFO is not waited on, a huge file is read no further
// than a bound, a line cut by the bound is not taken.
TEST_F(TDesktopTree, OddFilesAreReadWithoutRisk)
{
    // Each odd file must resolve without blocking: a FIFO, a folder, a file longer than 2 MiB, one
    // whose Name line crosses the read bound, and one of NUL bytes.
    ASSERT_EQ(
        ::mkfifo(QFile::encodeName(First() + u"/org.example.Fifo.desktop"_s).constData(), 0600), 0);
    ASSERT_TRUE(QDir().mkpath(First() + u"/org.example.Folder.desktop"_s));
    // The second Name lies past 2 MiB of comment, beyond what is read, so the first Name stays.
    WriteFile(First() + u"/org.example.Long.desktop"_s,
              Entry("Long", "long") + QByteArray(2 * 1024 * 1024, '#') + "\nName=Late\n");
    // The Name's line straddles the bound: cut, it would name the application "Long".
    const QByteArray header = "[Desktop Entry]\n";
    // 16 header bytes, then '#', 64 KiB minus 28 bytes of x and a newline, add up to 64 KiB minus
    // 10. The Name line therefore begins 10 bytes before the 64 KiB mark and ends after it.
    const QByteArray padding = "#" + QByteArray(64 * 1024 - header.size() - 2 - 10, 'x') + "\n";
    WriteFile(First() + u"/org.example.Cut.desktop"_s,
              header + padding + "Name=Long name past the bound\n");
    WriteFile(First() + u"/org.example.Binary.desktop"_s, QByteArray(4096, '\0'));

    TDesktopEntries entries = Entries();
    const struct
    {
        QString Id;
        TDesktopEntry Entry;
    } cases[] = {
        {u"org.example.Fifo"_s, {u"org.example.Fifo"_s, QString()}},
        {u"org.example.Folder"_s, {u"org.example.Folder"_s, QString()}},
        {u"org.example.Long"_s, {u"Long"_s, u"long"_s}},
        {u"org.example.Cut"_s, {u"org.example.Cut"_s, QString()}},
        {u"org.example.Binary"_s, {u"org.example.Binary"_s, QString()}},
    };
    // Each odd file resolves as if absent, with the id as the name and no icon; only the long file
    // keeps the entry from its first bytes.
    for (const auto &c : cases)
        EXPECT_EQ(entries.EntryOf(c.Id), c.Entry) << c.Id.toStdString();
}

} // namespace
