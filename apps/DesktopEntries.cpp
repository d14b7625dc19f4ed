#include "apps/DesktopEntries.h"

#include "platform/SmallFile.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

using namespace Qt::StringLiterals;

namespace {

// Desktop files are a few kilobytes; one far larger is read no further than this.
constexpr qsizetype MostDesktopFileBytes = 64 * 1024;
// Folders of the subfolder form ("kde-foo" as kde/foo.desktop) looked into, at most this deep.
constexpr int DeepestIdFolder = 8;

// The Name[...] keys that suit the locale, best first.
QStringList LocaleKeys(const QString &locale)
{
    QString rest = locale;
    QString modifier;
    if (const qsizetype at = rest.indexOf(u'@'); at >= 0) {
        modifier = rest.mid(at + 1);
        rest.truncate(at);
    }
    if (const qsizetype dot = rest.indexOf(u'.'); dot >= 0)
        rest.truncate(dot);
    QString country;
    if (const qsizetype underscore = rest.indexOf(u'_'); underscore >= 0) {
        country = rest.mid(underscore + 1);
        rest.truncate(underscore);
    }
    const QString &language = rest;
    if (language.isEmpty() || language == u"C" || language == u"POSIX")
        return {};
    QStringList keys;
    if (!country.isEmpty() && !modifier.isEmpty())
        keys << language + u'_' + country + u'@' + modifier;
    if (!country.isEmpty())
        keys << language + u'_' + country;
    if (!modifier.isEmpty())
        keys << language + u'@' + modifier;
    keys << language;
    return keys;
}

// A value's escapes undone; the line breaks and tabs that a name might ask for, and any
// control character, become blanks, so that a name is always one line.
QString UnescapedValue(const QString &raw)
{
    QString text;
    text.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        QChar c = raw[i];
        if (c == u'\\' && i + 1 < raw.size()) {
            const QChar next = raw[++i];
            if (next == u's' || next == u'n' || next == u't' || next == u'r')
                c = u' ';
            else if (next == u'\\')
                c = u'\\';
            else
                --i; // no escape of a localestring's: the backslash stands as written
        }
        if (c.category() == QChar::Other_Control)
            c = u' ';
        text += c;
    }
    return text.trimmed();
}

std::optional<QString> Utf8Text(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// A desktop id, or a part of one, that stays a file name inside its folder.
bool IsSafeName(const QString &name)
{
    return !name.isEmpty() && !name.startsWith(u'.') && !name.contains(u'/')
        && !name.contains(QChar(0));
}

// Lower-case letters, digits and dashes: nothing that a file name pattern would read.
bool IsSnapName(const QString &name)
{
    if (name.isEmpty())
        return false;
    for (const QChar c : name) {
        if (!(c >= u'a' && c <= u'z') && !(c >= u'0' && c <= u'9') && c != u'-')
            return false;
    }
    return true;
}

std::optional<QString> FindInFolder(const QString &folder, const QString &id, int depth)
{
    const QString file = folder + u'/' + id + u".desktop"_s;
    if (QFileInfo::exists(file))
        return file;
    if (depth >= DeepestIdFolder)
        return std::nullopt;
    for (qsizetype dash = id.indexOf(u'-'); dash > 0; dash = id.indexOf(u'-', dash + 1)) {
        const QString prefix = id.left(dash);
        if (!IsSafeName(prefix))
            continue;
        const QString subfolder = folder + u'/' + prefix;
        if (!QFileInfo(subfolder).isDir())
            continue;
        if (auto found = FindInFolder(subfolder, id.mid(dash + 1), depth + 1))
            return found;
    }
    return std::nullopt;
}

// A path from the file system's root. Qt takes ":/..." (its own resources) for absolute too;
// what a desktop file or the environment gives never names those.
bool IsRootedPath(const QString &path)
{
    return path.startsWith(u'/');
}

QString EnvironmentFolder(const QProcessEnvironment &environment, const QString &name)
{
    const QString value = environment.value(name);
    return IsRootedPath(value) ? value : QString();
}

} // namespace

std::optional<TDesktopEntry> ParseDesktopEntry(QByteArrayView text, const QString &locale)
{
    const QStringList localeKeys = LocaleKeys(locale);
    bool inGroup = false;
    std::optional<QString> name;
    qsizetype bestLocale = localeKeys.size();
    std::optional<QString> localizedName;
    QString icon;
    bool hidden = false;
    while (!text.isEmpty()) {
        qsizetype end = text.indexOf('\n');
        if (end < 0)
            end = text.size();
        QByteArrayView line = text.first(end).trimmed();
        text = text.sliced(std::min(end + 1, text.size()));
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (line.startsWith('[')) {
            if (inGroup)
                break; // the entry's group has ended: what follows is another's
            if (line != "[Desktop Entry]")
                return std::nullopt;
            inGroup = true;
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (!inGroup || equals <= 0)
            return std::nullopt;
        const QByteArrayView key = line.first(equals).trimmed();
        const std::optional<QString> raw = Utf8Text(line.sliced(equals + 1).trimmed());
        if (!raw)
            continue; // a value that is no UTF-8 is as good as absent
        const QString value = UnescapedValue(*raw);
        if (key == "Name") {
            if (!name && !value.isEmpty())
                name = value;
        } else if (key.startsWith("Name[") && key.endsWith(']')) {
            const QString wanted = QString::fromLatin1(key.sliced(5).chopped(1));
            const qsizetype rank = localeKeys.indexOf(wanted);
            if (rank >= 0 && rank < bestLocale && !value.isEmpty()) {
                bestLocale = rank;
                localizedName = value;
            }
        } else if (key == "Icon") {
            // A theme's name or an absolute path; a relative path has no meaning here.
            if (icon.isEmpty() && (IsRootedPath(value) || !value.contains(u'/')))
                icon = value;
        } else if (key == "Hidden") {
            hidden = value == u"true";
        }
    }
    if (!inGroup || hidden || !name)
        return std::nullopt;
    return TDesktopEntry{localizedName.value_or(*name), icon};
}

QStringList ApplicationFolders(const QProcessEnvironment &environment)
{
    QString dataHome = EnvironmentFolder(environment, u"XDG_DATA_HOME"_s);
    if (dataHome.isEmpty()) {
        const QString home = environment.value(u"HOME"_s);
        if (IsRootedPath(home))
            dataHome = home + u"/.local/share"_s;
    }
    QStringList folders;
    if (!dataHome.isEmpty())
        folders << QDir::cleanPath(dataHome + u"/applications"_s);
    QStringList dataDirs;
    for (const QString &dir : environment.value(u"XDG_DATA_DIRS"_s).split(u':')) {
        if (IsRootedPath(dir))
            dataDirs << dir;
    }
    if (dataDirs.isEmpty())
        dataDirs = {u"/usr/local/share"_s, u"/usr/share"_s};
    for (const QString &dir : std::as_const(dataDirs)) {
        const QString folder = QDir::cleanPath(dir + u"/applications"_s);
        if (!folders.contains(folder))
            folders << folder;
    }
    return folders;
}

QString SnapApplicationFolder()
{
    return u"/var/lib/snapd/desktop/applications"_s;
}

QString MessagesLocale(const QProcessEnvironment &environment)
{
    for (const QString &name : {u"LC_ALL"_s, u"LC_MESSAGES"_s, u"LANG"_s}) {
        if (const QString value = environment.value(name); !value.isEmpty())
            return value;
    }
    return {};
}

TDesktopEntries::TDesktopEntries(QStringList applicationFolders, QString snapFolder, QString locale)
    : Folders(std::move(applicationFolders))
    , SnapFolder(std::move(snapFolder))
    , Locale(std::move(locale))
{ }

TDesktopEntry TDesktopEntries::EntryOf(const QString &id)
{
    if (const auto found = Entries.constFind(id); found != Entries.cend())
        return *found;
    const std::optional<QString> file = FileOf(id);
    const TDesktopEntry entry = file ? Read(*file, id) : TDesktopEntry{id, {}};
    Entries.insert(id, entry);
    return entry;
}

TDesktopEntry TDesktopEntries::SnapEntryOf(const QString &snap)
{
    if (const auto found = SnapEntries.constFind(snap); found != SnapEntries.cend())
        return *found;
    std::optional<QString> file;
    if (IsSnapName(snap)) {
        file = FileOf(snap + u'_' + snap);
        // A snap whose application has another name than the snap's.
        if (!file && !SnapFolder.isEmpty()) {
            const QStringList others = QDir(SnapFolder)
                                           .entryList({snap + u"_*.desktop"_s},
                                                      QDir::Files | QDir::Readable, QDir::Name);
            if (!others.isEmpty())
                file = SnapFolder + u'/' + others.first();
        }
    }
    const TDesktopEntry entry = file ? Read(*file, snap) : TDesktopEntry{snap, {}};
    SnapEntries.insert(snap, entry);
    return entry;
}

void TDesktopEntries::Refresh()
{
    Entries.clear();
    SnapEntries.clear();
}

std::optional<QString> TDesktopEntries::FileOf(const QString &id) const
{
    if (!IsSafeName(id))
        return std::nullopt;
    // The first folder that has the id decides, in either of its forms.
    for (const QString &folder : Folders) {
        if (auto found = FindInFolder(folder, id, 0))
            return found;
    }
    if (!SnapFolder.isEmpty() && !Folders.contains(SnapFolder))
        return FindInFolder(SnapFolder, id, DeepestIdFolder);
    return std::nullopt;
}

TDesktopEntry TDesktopEntries::Read(const QString &file, const QString &fallback)
{
    ++ReadCount;
    std::optional<TFileStart> start = ReadFileStart(file, MostDesktopFileBytes);
    if (!start)
        return {fallback, {}};
    // A line cut by the bound is no line.
    if (!start->Whole)
        start->Bytes.truncate(start->Bytes.lastIndexOf('\n') + 1);
    return ParseDesktopEntry(start->Bytes, Locale).value_or(TDesktopEntry{fallback, {}});
}
