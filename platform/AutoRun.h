#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

// The folder where the desktop looks for programs to start at logon: $XDG_CONFIG_HOME/autostart
// when that variable is an absolute path, else $HOME/.config/autostart (the account's home
// from the user database when HOME is not absolute either). Empty when no home is known.
// Tests pass their own map; the program passes the process environment.
QString UserAutostartFolder(const QProcessEnvironment &environment);

// The value of a desktop entry's Exec key that runs the program at path, and nothing else,
// with no arguments: the path as one double-quoted argument, then escaped as a string value.
QString DesktopExecLine(const QString &path);

// The arguments that a launcher runs for the value of an Exec key: string escapes undone,
// then split into arguments with their quoting removed, then "%%" made "%". Nothing for a
// value that breaks the quoting rules, holds a field code other than "%%", or names no program.
std::optional<QStringList> DesktopExecArguments(const QString &execValue);

// Registers programs to start at logon as desktop entries "<name>.desktop" in one folder.
class TAutoRunStore
{
public:
    explicit TAutoRunStore(QString folder);

    // Writes the entry that starts the executable at logon, replacing one of that name, all at
    // once: a crash leaves the old entry or the new one. Creates the folder (mode 0700) when
    // it is missing. Raises std::runtime_error("Failed to set data for '<name>'") when the
    // entry cannot be written, or when the path is not absolute.
    void SetAutoRun(const QString &name, const QString &executablePath);
    // False when the folder is missing or cannot be written, or the entry stays; otherwise
    // true, whether or not there was an entry to remove. Never raises.
    bool RemoveAutoRun(const QString &name);

    QString EntryPath(const QString &name) const;
    const QString &Folder() const { return FolderPath; }

private:
    QString FolderPath;
};
