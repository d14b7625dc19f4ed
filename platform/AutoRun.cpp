#include "platform/AutoRun.h"

#include "platform/OwnFolders.h"
#include "platform/UniqueFd.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

[[noreturn]] void FailToSet(const QString &name)
{
    throw std::runtime_error("Failed to set data for '" + name.toStdString() + "'");
}

// The name becomes a file name in the folder: it must stay one.
bool IsEntryName(const QString &name)
{
    return !name.isEmpty() && !name.contains(u'/') && !name.contains(QChar(0));
}

// A string value of a desktop entry on one line. A leading blank is written "\s" because
// readers drop the blanks after "=".
QString EscapeStringValue(const QString &text)
{
    QString value;
    value.reserve(text.size() + 8);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'\\')
            value += u"\\\\"_s;
        else if (c == u'\n')
            value += u"\\n"_s;
        else if (c == u'\t')
            value += u"\\t"_s;
        else if (c == u'\r')
            value += u"\\r"_s;
        else if (c == u' ' && i == 0)
            value += u"\\s"_s;
        else
            value += c;
    }
    return value;
}

std::optional<QString> UnescapeStringValue(const QString &value)
{
    QString text;
    text.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] != u'\\') {
            text += value[i];
            continue;
        }
        if (++i == value.size())
            return std::nullopt;
        switch (value[i].unicode()) {
        case u's':
            text += u' ';
            break;
        case u'n':
            text += u'\n';
            break;
        case u't':
            text += u'\t';
            break;
        case u'r':
            text += u'\r';
            break;
        case u'\\':
            text += u'\\';
            break;
        default:
            return std::nullopt;
        }
    }
    return text;
}

bool IsExecBlank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n';
}

// Characters that a shell would read as more than themselves: outside double quotes an
// argument may not hold them.
bool IsExecReserved(QChar c)
{
    return IsExecBlank(c) || QStringView(u"'\"`\\><~|&;$*?#()").contains(c);
}

// Inside double quotes these four are written with a backslash before them.
bool IsQuotedEscape(QChar c)
{
    return c == u'"' || c == u'`' || c == u'$' || c == u'\\';
}

// "%%" is a literal "%"; the other field codes stand for files or URLs a launcher passes,
// which an entry that starts a program at logon never asks for.
std::optional<QString> ExpandFieldCodes(const QString &argument)
{
    QString expanded;
    expanded.reserve(argument.size());
    for (qsizetype i = 0; i < argument.size(); ++i) {
        if (argument[i] != u'%') {
            expanded += argument[i];
            continue;
        }
        if (i + 1 == argument.size() || argument[i + 1] != u'%')
            return std::nullopt;
        expanded += u'%';
        ++i;
    }
    return expanded;
}

// access() rather than the mode bits: it also knows read-only mounts, which refuse even root,
// and access control lists.
bool IsWritableFolder(const QByteArray &path)
{
    struct stat status = {};
    return ::stat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode)
        && ::access(path.constData(), W_OK | X_OK) == 0;
}

bool WriteAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    size_t left = size_t(bytes.size());
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= size_t(written);
    }
    return true;
}

// Through a temporary file in the same folder, synced before the rename, so that the target
// holds the old bytes or all of the new ones. The temporary name does not end in ".desktop":
// a desktop that reads the folder meanwhile does not take it for an entry.
bool ReplaceFile(const QByteArray &folder, const QByteArray &target, const QByteArray &fileName,
                 const QByteArray &content)
{
    QByteArray temporary = folder + "/." + fileName + ".XXXXXX";
    TUniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.Valid())
        return false;
    bool written
        = ::fchmod(fd.Get(), 0644) == 0 && WriteAll(fd.Get(), content) && ::fsync(fd.Get()) == 0;
    fd.Reset();
    if (written)
        written = ::rename(temporary.constData(), target.constData()) == 0;
    if (!written) {
        ::unlink(temporary.constData());
        return false;
    }
    // The entry is in place already; syncing the folder only makes the rename outlive a power
    // cut, so a failure here changes nothing for the caller.
    TUniqueFd directory(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.Valid())
        ::fsync(directory.Get());
    return true;
}

QString AccountHome()
{
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? size_t(suggested) : 16384);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found
        || !found->pw_dir)
        return {};
    return QFile::decodeName(found->pw_dir);
}

} // namespace

QString UserAutostartFolder(const QProcessEnvironment &environment)
{
    const QString configHome = environment.value(u"XDG_CONFIG_HOME"_s);
    if (!configHome.isEmpty() && QDir::isAbsolutePath(configHome))
        return QDir::cleanPath(configHome + u"/autostart"_s);
    QString home = environment.value(u"HOME"_s);
    if (home.isEmpty() || !QDir::isAbsolutePath(home))
        home = AccountHome();
    if (home.isEmpty() || !QDir::isAbsolutePath(home))
        return {};
    return QDir::cleanPath(home + u"/.config/autostart"_s);
}

QString DesktopExecLine(const QString &path)
{
    QString quoted = u"\""_s;
    for (const QChar c : path) {
        if (IsQuotedEscape(c))
            quoted += u'\\';
        quoted += c;
        if (c == u'%')
            quoted += u'%';
    }
    quoted += u'"';
    return EscapeStringValue(quoted);
}

std::optional<QStringList> DesktopExecArguments(const QString &execValue)
{
    const std::optional<QString> unescaped = UnescapeStringValue(execValue);
    if (!unescaped)
        return std::nullopt;
    const QString &line = *unescaped;
    const qsizetype size = line.size();
    QStringList arguments;
    qsizetype i = 0;
    for (;;) {
        while (i < size && IsExecBlank(line[i]))
            ++i;
        if (i == size)
            break;
        QString argument;
        if (line[i] == u'"') {
            // A quoted argument is quoted as a whole: it ends at a blank or at the end.
            bool closed = false;
            for (++i; i < size && !closed; ++i) {
                const QChar c = line[i];
                if (c == u'"') {
                    closed = true;
                } else if (c == u'\\') {
                    if (i + 1 == size || !IsQuotedEscape(line[i + 1]))
                        return std::nullopt;
                    argument += line[++i];
                } else if (c == u'`' || c == u'$') {
                    return std::nullopt;
                } else {
                    argument += c;
                }
            }
            if (!closed || (i < size && !IsExecBlank(line[i])))
                return std::nullopt;
        } else {
            for (; i < size && !IsExecBlank(line[i]); ++i) {
                if (IsExecReserved(line[i]))
                    return std::nullopt;
                argument += line[i];
            }
        }
        const std::optional<QString> expanded = ExpandFieldCodes(argument);
        if (!expanded)
            return std::nullopt;
        arguments << *expanded;
    }
    if (arguments.isEmpty())
        return std::nullopt;
    return arguments;
}

TAutoRunStore::TAutoRunStore(QString folder)
    : FolderPath(folder.isEmpty() ? folder : QDir::cleanPath(folder))
{ }

QString TAutoRunStore::EntryPath(const QString &name) const
{
    return FolderPath + u'/' + name + u".desktop"_s;
}

void TAutoRunStore::SetAutoRun(const QString &name, const QString &executablePath)
{
    // A relative folder would depend on the working directory of the moment; a relative
    // program, on the one the desktop starts it in.
    if (!IsEntryName(name) || !QDir::isAbsolutePath(FolderPath)
        || !QDir::isAbsolutePath(executablePath) || executablePath.contains(QChar(0)))
        FailToSet(name);

    const QByteArray folder = QFile::encodeName(FolderPath);
    if (!MakeOwnFolders(folder) || !IsWritableFolder(folder))
        FailToSet(name);

    const QStringList lines = {
        u"[Desktop Entry]"_s,
        u"Type=Application"_s,
        u"Name="_s + EscapeStringValue(name),
        u"Exec="_s + DesktopExecLine(executablePath),
        u"Terminal=false"_s,
        u"X-GNOME-Autostart-enabled=true"_s,
    };
    const QByteArray content = (lines.join(u'\n') + u'\n').toUtf8();
    if (!ReplaceFile(folder, QFile::encodeName(EntryPath(name)),
                     QFile::encodeName(name + u".desktop"_s), content))
        FailToSet(name);
}

bool TAutoRunStore::RemoveAutoRun(const QString &name)
{
    if (!IsEntryName(name) || !QDir::isAbsolutePath(FolderPath))
        return false;
    if (!IsWritableFolder(QFile::encodeName(FolderPath)))
        return false;
    return ::unlink(QFile::encodeName(EntryPath(name)).constData()) == 0 || errno == ENOENT;
}
