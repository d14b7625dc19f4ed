#include "platform/IniFile.h"
#include "platform/NumberText.h"
#include "platform/UniqueFd.h"

#include <QFile>
#include <QRandomGenerator>
#include <QStringDecoder>

#include <cerrno>
#include <climits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class TLineKind { Other, Blank, Comment, Section, Key };

// One line as offsets into the file's bytes, so that every line we do not change is copied
// back untouched, whatever its encoding.
struct TIniLine
{
    qsizetype Start = 0;
    qsizetype End = 0; // before the line ending
    qsizetype Next = 0; // after the line ending
    TLineKind Kind = TLineKind::Other;
    QString Name; // of the section or the key
    qsizetype ValueStart = 0; // after "=" and the blanks that follow it
    qsizetype ValueEnd = 0; // before the blanks at the end
};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

QString BlanksTrimmed(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && (text.at(begin) == u' ' || text.at(begin) == u'\t'))
        ++begin;
    while (end > begin && (text.at(end - 1) == u' ' || text.at(end - 1) == u'\t'))
        --end;
    return text.mid(begin, end - begin);
}

// QString::fromUtf8 drops a byte order mark at the start of what it decodes; inside the file
// that is the first character of a name or a value, which must read as it was written.
QString DecodedText(const QByteArray &contents, qsizetype begin, qsizetype end)
{
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    return decoder.decode(QByteArrayView(contents.constData() + begin, end - begin));
}

QString DecodedName(const QByteArray &contents, qsizetype begin, qsizetype end)
{
    while (begin < end && IsBlank(contents.at(begin)))
        ++begin;
    while (end > begin && IsBlank(contents.at(end - 1)))
        --end;
    return DecodedText(contents, begin, end);
}

void Classify(const QByteArray &contents, TIniLine &line)
{
    qsizetype begin = line.Start;
    qsizetype end = line.End;
    while (begin < end && IsBlank(contents.at(begin)))
        ++begin;
    while (end > begin && IsBlank(contents.at(end - 1)))
        --end;
    if (begin == end) {
        line.Kind = TLineKind::Blank;
        return;
    }
    const char first = contents.at(begin);
    if (first == ';' || first == '#') {
        line.Kind = TLineKind::Comment;
        return;
    }
    if (first == '[') {
        // Whatever follows the "]" is ignored; a header without one runs to the line's end.
        qsizetype close = contents.indexOf(']', begin + 1);
        if (close < 0 || close >= end)
            close = end;
        line.Kind = TLineKind::Section;
        line.Name = DecodedName(contents, begin + 1, close);
        return;
    }
    const qsizetype equals = contents.indexOf('=', begin);
    if (equals < 0 || equals >= end)
        return;
    line.Name = DecodedName(contents, begin, equals);
    if (line.Name.isEmpty())
        return;
    line.Kind = TLineKind::Key;
    line.ValueStart = equals + 1;
    while (line.ValueStart < end && IsBlank(contents.at(line.ValueStart)))
        ++line.ValueStart;
    line.ValueEnd = end;
}

std::vector<TIniLine> ParsedLines(const QByteArray &contents)
{
    std::vector<TIniLine> lines;
    qsizetype start = 0;
    // A byte order mark stays in the file but must not hide the first section's name.
    if (contents.startsWith("\xEF\xBB\xBF"))
        start = 3;
    while (start < contents.size()) {
        TIniLine line;
        line.Start = start;
        const qsizetype newline = contents.indexOf('\n', start);
        if (newline < 0) {
            line.End = line.Next = contents.size();
        } else {
            line.Next = newline + 1;
            line.End = newline > start && contents.at(newline - 1) == '\r' ? newline - 1 : newline;
        }
        Classify(contents, line);
        lines.push_back(line);
        start = line.Next;
    }
    return lines;
}

bool NamesMatch(const QString &a, const QString &b)
{
    return QString::compare(a, b, Qt::CaseInsensitive) == 0;
}

// Index of the first section named section; lines.size() when there is none.
size_t SectionIndex(const std::vector<TIniLine> &lines, const QString &section)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].Kind == TLineKind::Section && NamesMatch(lines[i].Name, section))
            return i;
    }
    return lines.size();
}

bool HasLineBreak(const QString &text)
{
    return text.contains(u'\n') || text.contains(u'\r');
}

// What would not read back as the same section, key and value from one line. A value may hold
// a carriage return, as one read from a file may: only a line feed ends a line, and a value
// that ends in one is followed by "\r\n" (EndOfValue). So whatever the reader gives, the
// writer can store.
bool Storable(const QString &section, const QString &key, const QString &value)
{
    if (section.isEmpty() || HasLineBreak(section) || section.contains(u']'))
        return false;
    if (key.isEmpty() || HasLineBreak(key) || key.contains(u'='))
        return false;
    if (key.front() == u';' || key.front() == u'#' || key.front() == u'[')
        return false;
    return !value.contains(u'\n');
}

// The line ending after a value: a carriage return that ends the value would be read as half
// of a "\r\n", so such a value takes one of its own.
QByteArray EndOfValue(const QByteArray &value, const QByteArray &lineEnding)
{
    return value.endsWith('\r') ? QByteArrayLiteral("\r\n") : lineEnding;
}

// Lines we add follow the file's first line.
QByteArray LineEndingOf(const std::vector<TIniLine> &lines)
{
    if (!lines.empty() && lines.front().Next - lines.front().End == 2)
        return QByteArrayLiteral("\r\n");
    return QByteArrayLiteral("\n");
}

// What ends a last line that has no line ending before a line is added after it. A "\r" at
// its end belongs to the line; a lone "\n" after it would turn it into a line ending.
QByteArray TerminatorOf(const QByteArray &contents, const TIniLine &line,
                        const QByteArray &lineEnding)
{
    if (line.End > line.Start && contents.at(line.End - 1) == '\r')
        return QByteArrayLiteral("\r\n");
    return lineEnding;
}

QByteArray FolderOf(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    if (slash == 0)
        return QByteArrayLiteral("/");
    return path.left(slash);
}

// Follows symbolic links to the file they lead to, so that replacing it keeps the links.
// False for a loop, an unreadable link or a path we cannot look at.
bool ResolveLinks(QByteArray &path)
{
    for (int hop = 0; hop < 40; ++hop) {
        struct stat status = {};
        if (::lstat(path.constData(), &status) != 0)
            return errno == ENOENT;
        if (!S_ISLNK(status.st_mode))
            return true;
        char target[PATH_MAX];
        const ssize_t length = ::readlink(path.constData(), target, sizeof target);
        if (length <= 0 || size_t(length) >= sizeof target)
            return false;
        QByteArray next(target, length);
        if (!next.startsWith('/'))
            next = FolderOf(path) + '/' + next;
        path = next;
    }
    return false;
}

// The temporary file of a write to target: hidden, beside it, named so that nothing else
// would be called so: ".config.ini.new-" and six letters.
QByteArray TemporaryPrefix(const QByteArray &target)
{
    const QByteArray folder = FolderOf(target);
    const QByteArray name = target.mid(target.lastIndexOf('/') + 1);
    return folder + "/." + name + ".new-";
}
constexpr int TemporaryLetters = 6;

// A write that a crash ended between creating its temporary file and the rename leaves that
// file behind; the next write takes it away.
void RemoveStaleTemporaries(const QByteArray &target)
{
    const QByteArray prefix = TemporaryPrefix(target);
    const QByteArray stem = prefix.mid(prefix.lastIndexOf('/') + 1);
    DIR *folder = ::opendir(FolderOf(target).constData());
    if (!folder)
        return;
    while (const dirent *entry = ::readdir(folder)) {
        const QByteArray name(entry->d_name);
        if (name.size() == stem.size() + TemporaryLetters && name.startsWith(stem))
            ::unlinkat(::dirfd(folder), entry->d_name, 0);
    }
    ::closedir(folder);
}

// Removes the temporary file unless it has become the target.
class TTemporaryFile
{
public:
    TTemporaryFile() = default;
    TTemporaryFile(const TTemporaryFile &) = delete;
    TTemporaryFile &operator=(const TTemporaryFile &) = delete;
    ~TTemporaryFile()
    {
        Fd.Reset();
        if (!Path.isEmpty())
            ::unlink(Path.constData());
    }

    // Created exclusively beside target, with 0644 less the umask as any new file gets.
    bool Create(const QByteArray &target)
    {
        static constexpr char Letters[]
            = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        for (int attempt = 0; attempt < 100; ++attempt) {
            QByteArray candidate = TemporaryPrefix(target);
            for (int i = 0; i < TemporaryLetters; ++i)
                candidate += Letters[QRandomGenerator::global()->bounded(int(sizeof Letters - 1))];
            TUniqueFd fd(
                ::open(candidate.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            if (fd.Valid()) {
                Fd = std::move(fd);
                Path = candidate;
                return true;
            }
            if (errno != EEXIST)
                return false;
        }
        return false;
    }

    int Get() const { return Fd.Get(); }
    const QByteArray &FilePath() const { return Path; }
    void Close() { Fd.Reset(); }
    void Committed() { Path.clear(); }

private:
    TUniqueFd Fd;
    QByteArray Path;
};

bool WriteAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0)
            return false;
        data += written;
        left -= written;
    }
    return true;
}

} // namespace

std::optional<QString> IniValueOf(const QByteArray &contents, const QString &section,
                                  const QString &key)
{
    const QString sectionName = BlanksTrimmed(section);
    const QString keyName = BlanksTrimmed(key);
    const std::vector<TIniLine> lines = ParsedLines(contents);
    for (size_t i = SectionIndex(lines, sectionName) + 1;
         i < lines.size() && lines[i].Kind != TLineKind::Section; ++i) {
        const TIniLine &line = lines[i];
        if (line.Kind != TLineKind::Key || !NamesMatch(line.Name, keyName))
            continue;
        QString value = DecodedText(contents, line.ValueStart, line.ValueEnd);
        if (value.size() > IniMaxValueLength) {
            value.truncate(IniMaxValueLength);
            // Half a surrogate pair would be no character at all.
            if (value.back().isHighSurrogate())
                value.chop(1);
        }
        return value;
    }
    return std::nullopt;
}

std::optional<QByteArray> IniWithValue(const QByteArray &contents, const QString &section,
                                       const QString &key, const QString &value)
{
    const QString sectionName = BlanksTrimmed(section);
    const QString keyName = BlanksTrimmed(key);
    if (!Storable(sectionName, keyName, value))
        return std::nullopt;
    const std::vector<TIniLine> lines = ParsedLines(contents);
    const QByteArray lineEnding = LineEndingOf(lines);
    const QByteArray bytes = value.toUtf8();
    const QByteArray entry = keyName.toUtf8() + '=' + bytes + EndOfValue(bytes, lineEnding);

    const size_t sectionIndex = SectionIndex(lines, sectionName);
    if (sectionIndex < lines.size()) {
        size_t lastNonBlank = sectionIndex;
        for (size_t i = sectionIndex + 1; i < lines.size() && lines[i].Kind != TLineKind::Section;
             ++i) {
            const TIniLine &line = lines[i];
            if (line.Kind == TLineKind::Key && NamesMatch(line.Name, keyName)) {
                // The key's spelling, indentation and line ending stay as they were; a
                // value that ends in "\r" before a lone "\n" takes a "\r" more.
                const bool lone = line.Next - line.End == 1;
                return contents.left(line.ValueStart) + bytes
                    + (lone && bytes.endsWith('\r') ? QByteArrayLiteral("\r") : QByteArray())
                    + contents.mid(line.End);
            }
            if (line.Kind != TLineKind::Blank)
                lastNonBlank = i;
        }
        const TIniLine &after = lines[lastNonBlank];
        QByteArray result = contents.left(after.Next);
        if (after.Next == after.End)
            result += TerminatorOf(contents, after, lineEnding);
        return result + entry + contents.mid(after.Next);
    }

    QByteArray result = contents;
    if (!lines.empty()) {
        if (lines.back().Next == lines.back().End)
            result += TerminatorOf(contents, lines.back(), lineEnding);
        if (lines.back().Kind != TLineKind::Blank)
            result += lineEnding;
    }
    return result + '[' + sectionName.toUtf8() + ']' + lineEnding + entry;
}

TIniFile::TIniFile(QString fileName)
    : Name(std::move(fileName))
{
    // Non-blocking so that a FIFO in the file's place cannot hang the start.
    TUniqueFd fd(::open(QFile::encodeName(Name).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid()) {
        Unreadable = errno != ENOENT;
        return;
    }
    struct stat status = {};
    if (::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        Unreadable = true;
        return;
    }
    QByteArray contents;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd.Get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            Unreadable = true;
            return;
        }
        if (count == 0)
            break;
        contents.append(buffer, count);
    }
    Contents = contents;
    Stored = contents;
}

QString TIniFile::FileName() const
{
    return Name;
}

std::optional<QString> TIniFile::ReadValue(const QString &section, const QString &key) const
{
    return IniValueOf(Contents, section, key);
}

QString TIniFile::ReadString(const QString &section, const QString &key,
                             const QString &defaultValue) const
{
    return ReadValue(section, key).value_or(defaultValue);
}

int TIniFile::ReadInteger(const QString &section, const QString &key, int defaultValue) const
{
    return StrToIntDef(ReadString(section, key, QString()), defaultValue);
}

bool TIniFile::ReadBool(const QString &section, const QString &key, bool defaultValue) const
{
    return StrToBoolDef(ReadString(section, key, QString()), defaultValue);
}

void TIniFile::WriteString(const QString &section, const QString &key, const QString &value)
{
    std::optional<QByteArray> updated = IniWithValue(Contents, section, key, value);
    if (!updated)
        RaiseWriteError();
    Contents = std::move(*updated);
}

void TIniFile::WriteInteger(const QString &section, const QString &key, int value)
{
    WriteString(section, key, IntToStr(value));
}

void TIniFile::WriteBool(const QString &section, const QString &key, bool value)
{
    WriteString(section, key, BoolToStr(value));
}

void TIniFile::UpdateFile()
{
    if (Unreadable)
        RaiseWriteError();
    QByteArray target = QFile::encodeName(Name);
    if (!ResolveLinks(target))
        RaiseWriteError();
    struct stat old = {};
    const bool exists = ::stat(target.constData(), &old) == 0;
    if (!exists && errno != ENOENT)
        RaiseWriteError();
    // Root passes every permission check, so a file nobody may write is refused by its bits;
    // it is refused even when nothing would change, as a write to it would be.
    if (exists
        && (!S_ISREG(old.st_mode) || (old.st_mode & 0222) == 0
            || ::access(target.constData(), W_OK) != 0))
        RaiseWriteError();
    if (exists && Contents == Stored)
        return;

    RemoveStaleTemporaries(target);
    TTemporaryFile temporary;
    if (!temporary.Create(target))
        RaiseWriteError();
    if (exists) {
        // Best effort: when root saves a user's file it should stay the user's, but a user
        // who may not hand the file to its old group still gets the new contents.
        struct stat created = {};
        if (::fstat(temporary.Get(), &created) == 0
            && (created.st_uid != old.st_uid || created.st_gid != old.st_gid)
            && ::fchown(temporary.Get(), old.st_uid, old.st_gid) != 0) {
            // The contents matter more than the owner; keep going.
        }
        if (::fchmod(temporary.Get(), old.st_mode & 0777) != 0)
            RaiseWriteError();
    }
    if (!WriteAll(temporary.Get(), Contents) || ::fsync(temporary.Get()) != 0)
        RaiseWriteError();
    // fsync has reported any deferred write error, so close has nothing left to tell.
    temporary.Close();
    if (::rename(temporary.FilePath().constData(), target.constData()) != 0)
        RaiseWriteError();
    temporary.Committed();
    Stored = Contents;

    // Makes the rename itself durable. The new file is in place by now: a failure here must
    // not report the old file as kept, so it is not raised.
    TUniqueFd folder(::open(FolderOf(target).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Valid() && ::fsync(folder.Get()) != 0) {
        // Some file systems cannot sync a folder; the data itself is already on disk.
    }
}

void TIniFile::RaiseWriteError() const
{
    throw std::runtime_error((QStringLiteral("Unable to write to ") + Name).toStdString());
}
