/*
 * Tests reading and rewriting INI text, first through the free functions IniValueOf and
 * IniWithValue on byte arrays, then through TIniFile on real files in a temporary folder.
 * IniValueOf looks a key up by section without regard to case and gives nullopt when there is
 * none. IniWithValue returns the new bytes, or nullopt for a section, key or value that one line
 * cannot hold. TIniFile tests set values in memory and call UpdateFile to put them on disk, then
 * check the bytes, mode and inode left, and that no temporary file stays behind. Failed writes
 * surface as std::runtime_error with the text WriteErrorFor builds.
 */
#include "platform/IniFile.h"

#include "support/QtPrinters.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <stdexcept>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// The section name most cases use; the lookups match it against "[general]" and "[GENERAL]" alike.
const QString General = u"General"_s;

// Each row gives the file bytes, the section and key asked for, and the value expected, nullopt
// where none should be found. Names compare without regard to case, non-ASCII letters included.
// Spaces around the header, key and value are dropped. CRLF endings, a missing last newline and a
// leading byte order mark change nothing. Only the first "=" splits the line. Lines starting with
// ";" or "#" are comments.
TEST(IniValueOfTest, FindsTheFirstMatchingKeyOfTheFirstMatchingSection)
{
    const struct
    {
        QByteArray contents;
        QString section, key;
        std::optional<QString> value;
    } cases[] = {
        {"[General]\nTop=20\n", u"General"_s, u"Top"_s, u"20"_s},
        {"[general]\nTOP=20\n", u"GENERAL"_s, u"top"_s, u"20"_s},
        {"[\xC3\x84rger]\n\xC3\xA4=1\n", u"\u00e4RGER"_s, u"\u00c4"_s, u"1"_s},
        {"  [ General ]  \n  Top = 20 \n", u"General"_s, u"Top"_s, u"20"_s},
        {"[General]\r\nTop=20\r\n", u"General"_s, u"Top"_s, u"20"_s},
        {"[General]\nTop=20", u"General"_s, u"Top"_s, u"20"_s},
        {"[General]\nTop=\n", u"General"_s, u"Top"_s, u""_s},
        {"[General]\nTop = a = b\n", u"General"_s, u"Top"_s, u"a = b"_s},
        {"[General]\nTop=\xC3\xA9t\xC3\xA9\n", u"General"_s, u"Top"_s, u"\u00e9t\u00e9"_s},
        {"\xEF\xBB\xBF[General]\nTop=20\n", u"General"_s, u"Top"_s, u"20"_s},
        {"[General]\nTop=1\nTop=2\n[General]\nLeft=3\n", u"General"_s, u"Top"_s, u"1"_s},
        // The first section with the name wins even when a later one has the key.
        {"[General]\nTop=1\n[General]\nLeft=3\n", u"General"_s, u"Left"_s, std::nullopt},
        {"[General]\n;Top=1\n#Left=2\n", u"General"_s, u"Top"_s, std::nullopt},
        {"[General]\n;Top=1\n#Left=2\n", u"General"_s, u"Left"_s, std::nullopt},
        {"Top=1\n[General]\n", u"General"_s, u"Top"_s, std::nullopt},
        {"[General]\n[Other]\nTop=1\n", u"General"_s, u"Top"_s, std::nullopt},
        {"[Other]\nTop=1\n", u"General"_s, u"Top"_s, std::nullopt},
        {"[General]\nTop\n", u"General"_s, u"Top"_s, std::nullopt},
        {"[General]\nTopX=1\n", u"General"_s, u"Top"_s, std::nullopt},
        {"", u"General"_s, u"Top"_s, std::nullopt},
    };
    // The file bytes go into the failure message so a failing row can be told apart.
    for (const auto &c : cases)
        EXPECT_EQ(IniValueOf(c.contents, c.section, c.key), c.value) << c.contents.toStdString();
}

// The limit counts UTF-16 units of the QString, not UTF-8 bytes: 2047 two-byte characters are kept
// whole. 1500 characters outside the basic plane take 3000 units, and cutting at 2047 would split
// one, so only 1023 of them (2046 units) remain.
TEST(IniValueOfTest, ValuesAreCutTo2047Characters)
{
    const struct
    {
        QString value;
        QString read;
    } cases[] = {
        {QString(2047, u'a'), QString(2047, u'a')},
        {QString(3000, u'a'), QString(2047, u'a')},
        {QString(3000, QChar(0xE9)), QString(2047, QChar(0xE9))},
        // Never half of a character outside the basic plane.
        {u"\U0001F600"_s.repeated(1500), u"\U0001F600"_s.repeated(1023)},
    };
    for (const auto &c : cases) {
        // The trailing newline keeps the value on a line of its own, so the cut comes from the
        // limit and not from the end of the file.
        const QByteArray contents = "[General]\nName=" + c.value.toUtf8() + '\n';
        EXPECT_EQ(IniValueOf(contents, General, u"Name"_s), c.read) << c.value.size();
    }
}

// Only that key's line changes. Indentation, the key as spelled in the file and the spaces around
// "=" stay, while spaces after the old value go. The line keeps its CRLF or its lack of an ending.
// Only the first matching key in the first General section changes, as the last two rows show.
TEST(IniWithValueTest, ChangesOnlyTheLineOfTheKey)
{
    const struct
    {
        QByteArray contents;
        QString key, value;
        QByteArray result;
    } cases[] = {
        {"[General]\nTop=1\nLeft=2\n", u"Top"_s, u"5"_s, "[General]\nTop=5\nLeft=2\n"},
        {"[general]\n  TOP = 1  \n", u"Top"_s, u"7"_s, "[general]\n  TOP = 7\n"},
        {"[General]\nTop=1", u"Top"_s, u"\u00e9"_s, "[General]\nTop=\xC3\xA9"},
        {"[General]\r\nTop=1\r\nLeft=2\r\n", u"Top"_s, u""_s, "[General]\r\nTop=\r\nLeft=2\r\n"},
        {"[General]\nTop=1\n[Other]\nTop=1\n[General]\nTop=1\n", u"Top"_s, u"2"_s,
         "[General]\nTop=2\n[Other]\nTop=1\n[General]\nTop=1\n"},
        {"[General]\nTop=1\nTop=1\n", u"Top"_s, u"2"_s, "[General]\nTop=2\nTop=1\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(IniWithValue(c.contents, General, c.key, c.value), c.result)
            << c.contents.toStdString();
}

// A new key goes after the section's last key line, or after its header, but before the blank
// lines that follow, and it takes the file's line ending. A missing section is appended after one
// blank line, which is not repeated when the file already ends with one. An empty file, or one
// holding only a byte order mark, gets no blank line.
TEST(IniWithValueTest, NewKeysGoToTheEndOfTheirSectionNewSectionsToTheEndOfTheFile)
{
    const struct
    {
        QByteArray contents;
        QByteArray result; // after setting General.Left to 2
    } cases[] = {
        {"[General]\nTop=1\n\n[Other]\nx=1\n", "[General]\nTop=1\nLeft=2\n\n[Other]\nx=1\n"},
        {"[General]\n\n\n[Other]\n", "[General]\nLeft=2\n\n\n[Other]\n"},
        {"[General]\nTop=1", "[General]\nTop=1\nLeft=2\n"},
        {"[General]\r\nTop=1\r\n", "[General]\r\nTop=1\r\nLeft=2\r\n"},
        // A comment is never the key, though it reads like one.
        {"[General]\n;Left=1\n", "[General]\n;Left=1\nLeft=2\n"},
        {"[Other]\nLeft=1\n", "[Other]\nLeft=1\n\n[General]\nLeft=2\n"},
        {"[Other]\nx=1\n\n", "[Other]\nx=1\n\n[General]\nLeft=2\n"},
        {"[Other]\nx=1", "[Other]\nx=1\n\n[General]\nLeft=2\n"},
        {"[Other]\r\nx=1\r\n", "[Other]\r\nx=1\r\n\r\n[General]\r\nLeft=2\r\n"},
        {"", "[General]\nLeft=2\n"},
        {"\xEF\xBB\xBF", "\xEF\xBB\xBF[General]\nLeft=2\n"},
        // A "\r" that ends the file is part of its last line; a "\n" after it would make it
        // a line ending and change that line ("Top" would read "1", the header "[General ").
        {"[General]\nTop=1\r", "[General]\nTop=1\r\r\nLeft=2\n"},
        {"[General \r", "[General \r\r\n\n[General]\nLeft=2\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(IniWithValue(c.contents, General, u"Left"_s, u"2"_s), c.result)
            << c.contents.toStdString();
}

// What is written reads back, and writing the same value again returns the same bytes, so no
// second line for the key appears. U+FEFF inside a section, key or value is kept as an ordinary
// character.
TEST(IniWithValueTest, WhatIsWrittenReadsBackAndIsReplacedWhenWrittenAgain)
{
    const struct
    {
        QString section, key, value;
    } cases[] = {
        {General, u"Top"_s, u"20"_s},
        // A byte order mark is a character like any other inside the file.
        {General, u"\uFEFFTop"_s, u"20"_s},
        {u"\uFEFFGeneral"_s, u"Top"_s, u"20"_s},
        {General, u"Top"_s, u"\uFEFF20"_s},
    };
    for (const auto &c : cases) {
        const std::optional<QByteArray> once
            = IniWithValue("[General]\nLeft=1\n", c.section, c.key, c.value);
        // ASSERT ends this case before once is dereferenced if the write was refused.
        ASSERT_TRUE(once) << c.key.toStdString();
        EXPECT_EQ(IniValueOf(*once, c.section, c.key), c.value) << once->toStdString();
        // Comparing with the optional itself makes a refused second write fail as well.
        EXPECT_EQ(IniWithValue(*once, c.section, c.key, c.value), once) << once->toStdString();
    }
}

// Refused cases: a line break anywhere; an "=" in the key; an empty or all-space key; a key
// starting with ";" or "["; a "]" or a line break in the section; an empty section.
TEST(IniWithValueTest, RefusesWhatOneLineCannotHold)
{
    const struct
    {
        QString section, key, value;
    } cases[] = {
        {General, u"Top"_s, u"1\n2"_s},    {General, u"Top"_s, u"1\r\n"_s},
        {General, u"T\nop"_s, u"1"_s},     {General, u"a=b"_s, u"1"_s},
        {General, u""_s, u"1"_s},          {General, u" "_s, u"1"_s},
        {General, u";Top"_s, u"1"_s},      {General, u"[Top"_s, u"1"_s},
        {u"Gen]eral"_s, u"Top"_s, u"1"_s}, {u"Gen\neral"_s, u"Top"_s, u"1"_s},
        {u""_s, u"Top"_s, u"1"_s},
    };
    for (const auto &c : cases)
        EXPECT_EQ(IniWithValue("[General]\nTop=0\n", c.section, c.key, c.value), std::nullopt)
            << c.section.toStdString() << '/' << c.key.toStdString() << '/'
            << c.value.toStdString();
}

// Whatever a value read from a file holds (a carriage return anywhere, a zero byte, a lone
// backslash, bytes that are not UTF-8), it can be written back, and reads back as it read.
TEST(IniWithValueTest, WritesBackWhatEveryValueReadFromAFileHolds)
{
    // The zero byte needs the explicit length 3, since the char-pointer constructor would stop at
    // it.
    const QByteArray values[]
        = {"5\r", "5\r\r",   "1\r2",     "\r",           QByteArray("a\0b", 3),
           "\\",  "c:\\x\\", "\xff\xfe", "caf\xc3\xa9\r"};
    for (const QByteArray &raw : values) {
        for (const QByteArray &ending : {QByteArray("\n"), QByteArray("\r\n"), QByteArray()}) {
            // Where the value has an ending, another line follows, so the value is not the last
            // line of the file.
            const QByteArray file
                = "[General]\nKey=" + raw + ending + (ending.isEmpty() ? "" : "x=1\n");
            SCOPED_TRACE(file.toStdString());
            const std::optional<QString> read = IniValueOf(file, General, u"Key"_s);
            // ASSERT because read is dereferenced below.
            ASSERT_TRUE(read);
            // In place, and added to another file.
            for (const QByteArray &into : {file, QByteArray("[General]\nOther=1\n")}) {
                const std::optional<QByteArray> written
                    = IniWithValue(into, General, u"Key"_s, *read);
                ASSERT_TRUE(written);
                EXPECT_EQ(IniValueOf(*written, General, u"Key"_s), read);
                // The other key must survive as it was; in the first file neither side has one, so
                // both are nullopt.
                EXPECT_EQ(IniValueOf(*written, General, u"Other"_s),
                          IniValueOf(into, General, u"Other"_s));
            }
        }
    }
}

class TIniFileTest : public ::testing::Test
{
protected:
    QString PathOf(const QString &name) const { return Dir.filePath(name); }

    // ASSERT in a void helper only returns from the helper: gtest records the failure, but the
    // test itself goes on.
    static void WriteBytes(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // As a std::string so that a failure shows the text rather than a list of bytes.
    static std::string ReadBytes(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : "<unreadable>";
    }

    // lstat describes a symbolic link itself rather than its target, which the link test needs to
    // see that the link is kept. On failure the zeroed struct is returned after the failure is
    // recorded.
    static struct stat StatusOf(const QString &path)
    {
        struct stat status = {};
        EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &status), 0);
        return status;
    }

    // Everything in the folder, hidden files too: a temporary file left behind shows here.
    QStringList Entries(const QString &folder = {}) const
    {
        return QDir(folder.isEmpty() ? Dir.path() : folder)
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                       QDir::Name);
    }

    // Turns an exception from UpdateFile into its message, or "no error", so one EXPECT_EQ can
    // check either outcome; exceptions other than runtime_error pass through.
    static std::string UpdateError(TIniFile &ini)
    {
        try {
            ini.UpdateFile();
        } catch (const std::runtime_error &error) {
            return error.what();
        }
        return "no error";
    }

    // The message expected for every failed update or refused value, built from the path as it was
    // given.
    static std::string WriteErrorFor(const QString &path)
    {
        return "Unable to write to " + path.toStdString();
    }

    QTemporaryDir Dir;
    // Declared after Dir so that Dir is already constructed when PathOf runs in this initializer.
    const QString Config = PathOf(u"config.ini"_s);
};

TEST_F(TIniFileTest, MissingFileReadsDefaultsAndIsCreatedWithTheUsualBits)
{
    TIniFile ini(Config);
    EXPECT_EQ(ini.FileName(), Config);
    EXPECT_EQ(ini.ReadValue(General, u"Top"_s), std::nullopt);
    EXPECT_EQ(ini.ReadString(General, u"Top"_s, u"x"_s), u"x"_s);
    EXPECT_EQ(ini.ReadInteger(General, u"Top"_s, -3), -3);
    EXPECT_TRUE(ini.ReadBool(General, u"Flag"_s, true));

    ini.WriteInteger(General, u"Top"_s, 20);
    ini.WriteInteger(General, u"Left"_s, -5);
    ini.WriteBool(General, u"Flag"_s, false);
    ini.WriteString(General, u"Quota"_s, u"1,5 GB"_s);
    // Reads see the writes before UpdateFile, and the key matches regardless of case.
    EXPECT_EQ(ini.ReadInteger(General, u"top"_s, 0), 20);

    // A new file gets 0644 less the umask, not the 0600 of a temporary file.
    const mode_t oldMask = ::umask(027);
    // With umask 027, 0644 & ~027 = 0640, the mode checked below. The mask is put back before any
    // assertion can leave the test.
    const std::string error = UpdateError(ini);
    ::umask(oldMask);
    ASSERT_EQ(error, "no error");
    // Keys appear in the order written, and false is written as 0.
    EXPECT_EQ(ReadBytes(Config), "[General]\nTop=20\nLeft=-5\nFlag=0\nQuota=1,5 GB\n");
    EXPECT_EQ(StatusOf(Config).st_mode & 07777, 0640u);
    EXPECT_EQ(Entries(), QStringList{u"config.ini"_s});
}

// Integers allow spaces around the value and a "$" hex prefix ("$10" reads 16); text that is no
// number gives the default. Flag=2 reads true and Off=0 reads false.
TEST_F(TIniFileTest, ReadsIntegersAndFlagsOrTheirDefaults)
{
    WriteBytes(Config, "[general]\n TOP = 20 \nFlag=2\nOff=0\nBad=abc\nHex=$10\n");
    const TIniFile ini(Config);
    EXPECT_EQ(ini.ReadInteger(General, u"Top"_s, 0), 20);
    EXPECT_EQ(ini.ReadInteger(General, u"Hex"_s, 0), 16);
    EXPECT_EQ(ini.ReadInteger(General, u"Bad"_s, 7), 7);
    EXPECT_EQ(ini.ReadInteger(u"Other"_s, u"Top"_s, 7), 7);
    EXPECT_TRUE(ini.ReadBool(General, u"Flag"_s, false));
    EXPECT_FALSE(ini.ReadBool(General, u"Off"_s, true));
    EXPECT_TRUE(ini.ReadBool(General, u"Bad"_s, true));
}

// Only the lines of changed values differ. Comments, non-UTF-8 bytes, the other section, its CRLF
// line and the unterminated last line come back byte for byte. "  top = 1 " keeps its indentation
// and spacing. Quota keeps the tab before its value but loses the one after it. Left goes after
// Quota, before the blank line.
TEST_F(TIniFileTest, WritingKeepsEveryOtherByte)
{
    const QByteArray before = "; Orvalis settings\n"
                              "[General]\n"
                              "  top = 1 \n"
                              "# a comment=with an equals sign\n"
                              "\xFF\xFE not UTF-8 =\xC3\x28\n"
                              "Quota=\t5 GB\t\n"
                              "\n"
                              "[Foreign]\n"
                              "Top=99\r\n"
                              "  spaced   line   \n"
                              "no newline at the end";
    const QByteArray after = "; Orvalis settings\n"
                             "[General]\n"
                             "  top = 20\n"
                             "# a comment=with an equals sign\n"
                             "\xFF\xFE not UTF-8 =\xC3\x28\n"
                             "Quota=\t10 GB\n"
                             "Left=\xE2\x82\xAC\n"
                             "\n"
                             "[Foreign]\n"
                             "Top=99\r\n"
                             "  spaced   line   \n"
                             "no newline at the end";
    WriteBytes(Config, before);
    TIniFile ini(Config);
    EXPECT_EQ(ini.ReadString(General, u"Quota"_s, {}), u"5 GB"_s);
    ini.WriteInteger(General, u"Top"_s, 20);
    ini.WriteString(General, u"Quota"_s, u"10 GB"_s);
    ini.WriteString(General, u"Left"_s, u"\u20ac"_s);
    ini.UpdateFile();
    EXPECT_EQ(ReadBytes(Config), after.toStdString());
    // A fresh TIniFile reads the rewritten file, so the untouched section still parses.
    EXPECT_EQ(TIniFile(Config).ReadInteger(u"foreign"_s, u"TOP"_s, 0), 99);
}

// Every added line, the blank separator included, takes CRLF from the file.
TEST_F(TIniFileTest, CrLfFileStaysCrLf)
{
    WriteBytes(Config, "[Other]\r\nx=1\r\n[General]\r\nTop=1\r\n");
    TIniFile ini(Config);
    ini.WriteInteger(General, u"Top"_s, 2);
    ini.WriteInteger(General, u"Left"_s, 3);
    ini.WriteInteger(u"Third"_s, u"z"_s, 4);
    ini.UpdateFile();
    EXPECT_EQ(ReadBytes(Config),
              "[Other]\r\nx=1\r\n[General]\r\nTop=2\r\nLeft=3\r\n\r\n[Third]\r\nz=4\r\n");
}

// The value would need two lines, so WriteString throws at once with the usual write error and
// keeps the stored value. The unchanged inode afterwards shows that UpdateFile then had nothing to
// write.
TEST_F(TIniFileTest, LineBreakInAValueIsAWriteErrorAndChangesNothing)
{
    WriteBytes(Config, "[General]\nTop=1\n");
    TIniFile ini(Config);
    try {
        ini.WriteString(General, u"Top"_s, u"2\n[Evil]"_s);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(error.what(), WriteErrorFor(Config));
    }
    EXPECT_EQ(ini.ReadString(General, u"Top"_s, {}), u"1"_s);
    const ino_t inode = StatusOf(Config).st_ino;
    ini.UpdateFile();
    EXPECT_EQ(StatusOf(Config).st_ino, inode);
}

// Writing the value already held counts as no change, so UpdateFile leaves the same inode.
TEST_F(TIniFileTest, NothingChangedNothingWritten)
{
    WriteBytes(Config, "[General]\nTop=1\n");
    const ino_t inode = StatusOf(Config).st_ino;
    TIniFile ini(Config);
    ini.WriteInteger(General, u"Top"_s, 1);
    ini.UpdateFile();
    EXPECT_EQ(StatusOf(Config).st_ino, inode);

    // A read-only file is refused all the same, as the writes would be.
    ASSERT_EQ(::chmod(QFile::encodeName(Config).constData(), 0444), 0);
    EXPECT_THROW(ini.UpdateFile(), std::runtime_error);
    EXPECT_EQ(StatusOf(Config).st_ino, inode);
}

// The new inode shows the file was replaced by the rename of a new one, which still gets the old
// mode 0604. A second UpdateFile with nothing new keeps that inode.
TEST_F(TIniFileTest, ReplacesTheFileKeepingItsBitsAndOnlyOnce)
{
    WriteBytes(Config, "[General]\nTop=1\n");
    ASSERT_EQ(::chmod(QFile::encodeName(Config).constData(), 0604), 0);
    const ino_t inode = StatusOf(Config).st_ino;
    TIniFile ini(Config);
    ini.WriteInteger(General, u"Top"_s, 2);
    ini.UpdateFile();
    const struct stat replaced = StatusOf(Config);
    EXPECT_NE(replaced.st_ino, inode) << "written in place rather than replaced";
    EXPECT_EQ(replaced.st_mode & 07777, 0604u);
    EXPECT_EQ(ReadBytes(Config), "[General]\nTop=2\n");
    EXPECT_EQ(Entries(), QStringList{u"config.ini"_s});

    ini.UpdateFile();
    EXPECT_EQ(StatusOf(Config).st_ino, replaced.st_ino);
}

// The refusal is expected even when the tests run as root, and the file, its mode and the folder
// stay as they were.
TEST_F(TIniFileTest, ReadOnlyTargetIsRefusedEvenForRoot)
{
    const QByteArray before = "[General]\nTop=1\n";
    WriteBytes(Config, before);
    ASSERT_EQ(::chmod(QFile::encodeName(Config).constData(), 0444), 0);
    TIniFile ini(Config);
    ini.WriteInteger(General, u"Top"_s, 2);
    EXPECT_EQ(UpdateError(ini), WriteErrorFor(Config));
    EXPECT_EQ(ReadBytes(Config), before.toStdString());
    EXPECT_EQ(StatusOf(Config).st_mode & 07777, 0444u);
    EXPECT_EQ(Entries(), QStringList{u"config.ini"_s});
}

// With the folder removed after the write, UpdateFile must throw and must not create the folder
// again.
TEST_F(TIniFileTest, VanishedFolderIsAWriteError)
{
    const QString folder = PathOf(u"sub"_s);
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString path = folder + u"/config.ini"_s;
    WriteBytes(path, "[General]\nTop=1\n");
    TIniFile ini(path);
    ini.WriteInteger(General, u"Top"_s, 2);
    ASSERT_TRUE(QDir(folder).removeRecursively());
    EXPECT_EQ(UpdateError(ini), WriteErrorFor(path));
    EXPECT_FALSE(QFileInfo::exists(folder));
}

// The value is written whole, 65536 bytes plus the rest of the file, far past the 4096-byte limit
// set below. Only reading cuts it to 2047 characters.
TEST_F(TIniFileTest, FailedWriteLeavesTheOldFileAndNoTemporary)
{
    const QByteArray before = "[General]\nTop=1\n";
    WriteBytes(Config, before);
    TIniFile ini(Config);
    ini.WriteString(General, u"Top"_s, QString(64 * 1024, u'x'));

    // A file size limit makes the kernel cut the write short and then refuse it, as a full
    // disk would.
    rlimit oldLimit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
    rlimit limit = oldLimit;
    limit.rlim_cur = 4096;
    // Ignoring SIGXFSZ makes a write past the limit fail instead of ending the process.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    // The limit and the handler are put back before any assertion can leave the test, so the later
    // writes are not cut.
    const std::string error = UpdateError(ini);
    ::setrlimit(RLIMIT_FSIZE, &oldLimit);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(error, WriteErrorFor(Config));
    EXPECT_EQ(ReadBytes(Config), before.toStdString());
    // The partly written temporary file must be gone.
    EXPECT_EQ(Entries(), QStringList{u"config.ini"_s});

    // The copy in memory survives the failure and is written once the disk has room.
    ini.UpdateFile();
    EXPECT_EQ(TIniFile(Config).ReadString(General, u"Top"_s, {}).size(), 2047);
}

// Only ".config.ini.new-Ab3dEf" is removed. ".config.ini.new-x" has too short a suffix, and the
// other two lack the leading dot or the ".new-" part, so all three stay.
TEST_F(TIniFileTest, ATemporaryFileThatACrashLeftIsTakenAwayByTheNextWrite)
{
    WriteBytes(Config, "[General]\nTop=1\n");
    const QString folder = QFileInfo(Config).path();
    // What a crash between the temporary file's creation and the rename leaves, and files of
    // the user's that only look alike.
    for (const char *name :
         {".config.ini.new-Ab3dEf", "config.ini.backup", ".config.ini.new-x", "config.ini.Ab3dEf"})
        WriteBytes(folder + u'/' + QString::fromLatin1(name), "left\n");
    TIniFile ini(Config);
    ini.WriteInteger(General, u"Top"_s, 2);
    ini.UpdateFile();
    // The list is sorted by name, hidden entries included.
    EXPECT_EQ(Entries(),
              (QStringList{u".config.ini.new-x"_s, u"config.ini"_s, u"config.ini.Ab3dEf"_s,
                           u"config.ini.backup"_s}));
}

// Nothing can be read, so ReadInteger gives 7. UpdateFile refuses to replace what it never read
// and leaves the folder in place.
TEST_F(TIniFileTest, FileThatCannotBeReadIsNeverReplaced)
{
    // A folder in the file's place cannot be read, even by root.
    ASSERT_TRUE(QDir().mkpath(Config));
    TIniFile ini(Config);
    EXPECT_EQ(ini.ReadInteger(General, u"Top"_s, 7), 7);
    ini.WriteInteger(General, u"Top"_s, 2);
    EXPECT_EQ(UpdateError(ini), WriteErrorFor(Config));
    EXPECT_TRUE(QFileInfo(Config).isDir());
    EXPECT_EQ(Entries(), QStringList{u"config.ini"_s});
}

// Root reads a 0200 file anyway, so the case cannot arise for root. Even a write to another
// section must not replace a file whose old contents were never read.
TEST_F(TIniFileTest, FileWithoutReadPermissionIsNeverReplaced)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    const QByteArray before = "[General]\nTop=1\n";
    WriteBytes(Config, before);
    ASSERT_EQ(::chmod(QFile::encodeName(Config).constData(), 0200), 0);
    TIniFile ini(Config);
    EXPECT_EQ(ini.ReadInteger(General, u"Top"_s, 7), 7);
    ini.WriteInteger(u"Other"_s, u"x"_s, 2);
    EXPECT_EQ(UpdateError(ini), WriteErrorFor(Config));
    // Read permission is given back only so ReadBytes can check the contents.
    ASSERT_EQ(::chmod(QFile::encodeName(Config).constData(), 0600), 0);
    EXPECT_EQ(ReadBytes(Config), before.toStdString());
    EXPECT_EQ(Entries(), QStringList{u"config.ini"_s});
}

// The link is relative and so resolves inside the temporary folder. Afterwards Config is still a
// link, the target holds the new bytes, and no temporary file is left beside the target.
TEST_F(TIniFileTest, SymbolicLinkIsKeptAndItsTargetReplaced)
{
    ASSERT_TRUE(QDir().mkpath(PathOf(u"real"_s)));
    const QString target = PathOf(u"real/settings.ini"_s);
    WriteBytes(target, "[General]\nTop=1\n");
    ASSERT_EQ(::symlink("real/settings.ini", QFile::encodeName(Config).constData()), 0);
    TIniFile ini(Config);
    EXPECT_EQ(ini.ReadInteger(General, u"Top"_s, 0), 1);
    ini.WriteInteger(General, u"Top"_s, 2);
    ini.UpdateFile();
    EXPECT_TRUE(S_ISLNK(StatusOf(Config).st_mode));
    EXPECT_EQ(ReadBytes(target), "[General]\nTop=2\n");
    EXPECT_EQ(Entries(PathOf(u"real"_s)), QStringList{u"settings.ini"_s});
}

} // namespace
