#pragma once

#include <QByteArrayView>
#include <QHash>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

// How a desktop file presents its application.
struct TDesktopEntry
{
    QString Name;
    QString Icon; // a theme's icon name or an absolute path, as written; empty: none

    friend bool operator==(const TDesktopEntry &, const TDesktopEntry &) = default;
};

// The Name (localized) and Icon of a desktop file's text, from its [Desktop Entry] group,
// which must be the file's first. Nothing when the text is malformed, has no Name, or is
// marked Hidden (the desktop's way of saying the entry was deleted). locale: as in LC_MESSAGES
// ("de_DE.UTF-8@euro"); Name[de_DE@euro], Name[de_DE], Name[de@euro], Name[de], then Name.
std::optional<TDesktopEntry> ParseDesktopEntry(QByteArrayView text, const QString &locale);

// The applications folders in their order of precedence: $XDG_DATA_HOME/applications
// (~/.local/share), then those of each of $XDG_DATA_DIRS (/usr/local/share:/usr/share).
QStringList ApplicationFolders(const QProcessEnvironment &environment);

// Where snapd puts the desktop files of the snaps, named <snap>_<app>.desktop.
QString SnapApplicationFolder();

// The locale of messages: LC_ALL, else LC_MESSAGES, else LANG.
QString MessagesLocale(const QProcessEnvironment &environment);

// Applications by their desktop ids, named from their desktop files. The answers are kept:
// each file is read once, until Refresh().
class TDesktopEntries
{
public:
    TDesktopEntries(QStringList applicationFolders, QString snapFolder, QString locale);

    // The entry of a desktop id ("org.example.Browser"), the first of the folders that has
    // its file winning; with no file, or a malformed one: the id as its name, no icon.
    TDesktopEntry EntryOf(const QString &id);

    // The entry of a snap: its <snap>_<snap>.desktop, else the first of its others by name;
    // with none: the snap's name, no icon.
    TDesktopEntry SnapEntryOf(const QString &snap);

    // Forgets the answers, so that files changed since are read again.
    void Refresh();

    // Desktop files read since construction, for tests.
    int FilesRead() const { return ReadCount; }

private:
    std::optional<QString> FileOf(const QString &id) const;
    TDesktopEntry Read(const QString &file, const QString &fallback);

    QStringList Folders;
    QString SnapFolder;
    QString Locale;
    QHash<QString, TDesktopEntry> Entries;
    QHash<QString, TDesktopEntry> SnapEntries;
    int ReadCount = 0;
};
