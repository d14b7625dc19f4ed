#pragma once

#include <QProcessEnvironment>
#include <QString>

#include <functional>

// Whether the user may write into a folder, as far as the choice of the settings folder asks.
enum class TFolderAccess {
    Writable,
    // Its file system is mounted read-only: whether the user could write it otherwise is not
    // known.
    ReadOnlyMount,
    // Refused, missing, or not a folder.
    Denied,
};

// What the choice of the settings folder asks of the system; the program asks the real one
// (SystemSettingsFolderProbe), tests answer for it.
struct TSettingsFolderProbe
{
    std::function<TFolderAccess(const QString &folder)> Access;
    // Whether the file is there and belongs to the user who runs the program.
    std::function<bool(const QString &file)> IsOwnFile;
    // The home folder of the user's account, for an environment without HOME.
    std::function<QString()> AccountHome;
};

TSettingsFolderProbe SystemSettingsFolderProbe();

// The folder where config.ini lives, with its trailing "/":
// - beside the executable when the user can write that folder (a portable copy, the install
//   for one user), or when that folder's file system is read-only but holds the user's own
//   config.ini, so that the close tells of the fault rather than starting over elsewhere;
// - otherwise $XDG_CONFIG_HOME/orvalis/ when that variable is an absolute path, else
//   $HOME/.config/orvalis/ (the account's home when HOME is not absolute).
// The system's command folders (/usr/bin and the like) never hold it, even for root.
// Beside the executable when no home is known at all: the close then tells what it could not
// write. Touches nothing.
QString ChooseSettingsFolder(const QString &executablePath, const QProcessEnvironment &environment,
                             const TSettingsFolderProbe &probe);

// The same folder for the running program, created when it is missing: each missing folder
// of its path with mode 0700, as the desktop's own folders under $XDG_CONFIG_HOME are. A
// folder that cannot be created is returned all the same: the close reports the failure.
QString SettingsFolder(const QString &executablePath, const QProcessEnvironment &environment);
