#include "platform/SettingsFolder.h"

#include "platform/OwnFolders.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Where a package or `make install` puts programs. Root can write them, but a settings file
// there would be shared by every user and left behind by the package's removal.
bool IsSystemCommandFolder(const QString &folder)
{
    static const QStringList folders = {
        u"/bin"_s,       u"/sbin"_s,          u"/usr/bin"_s,        u"/usr/sbin"_s,
        u"/usr/games"_s, u"/usr/local/bin"_s, u"/usr/local/sbin"_s, u"/usr/local/games"_s,
    };
    return folders.contains(folder);
}

QString ConfigHome(const QProcessEnvironment &environment, const TSettingsFolderProbe &probe)
{
    const QString configHome = environment.value(u"XDG_CONFIG_HOME"_s);
    if (!configHome.isEmpty() && QDir::isAbsolutePath(configHome))
        return QDir::cleanPath(configHome);
    QString home = environment.value(u"HOME"_s);
    if (home.isEmpty() || !QDir::isAbsolutePath(home))
        home = probe.AccountHome();
    if (home.isEmpty() || !QDir::isAbsolutePath(home))
        return {};
    return QDir::cleanPath(home + u"/.config"_s);
}

QString SystemAccountHome()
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

TSettingsFolderProbe SystemSettingsFolderProbe()
{
    return {
        [](const QString &folder) {
            const QByteArray path = QFile::encodeName(folder);
            struct stat status = {};
            if (::stat(path.constData(), &status) != 0 || !S_ISDIR(status.st_mode))
                return TFolderAccess::Denied;
            // access() rather than the mode bits: it knows access control lists, and that
            // root may write where the bits say no. The save renames a new file into the
            // folder, so it is the folder that must be writable, not only config.ini.
            if (::access(path.constData(), W_OK | X_OK) == 0)
                return TFolderAccess::Writable;
            return errno == EROFS ? TFolderAccess::ReadOnlyMount : TFolderAccess::Denied;
        },
        [](const QString &file) {
            struct stat status = {};
            return ::stat(QFile::encodeName(file).constData(), &status) == 0
                && S_ISREG(status.st_mode) && status.st_uid == ::getuid();
        },
        &SystemAccountHome,
    };
}

QString ChooseSettingsFolder(const QString &executablePath, const QProcessEnvironment &environment,
                             const TSettingsFolderProbe &probe)
{
    const qsizetype slash = executablePath.lastIndexOf(u'/');
    const QString beside = slash >= 0 ? executablePath.left(slash + 1) : QString();
    if (!beside.isEmpty() && !IsSystemCommandFolder(QDir::cleanPath(beside))) {
        switch (probe.Access(beside)) {
        case TFolderAccess::Writable:
            return beside;
        case TFolderAccess::ReadOnlyMount:
            // The user's totals are there: a move would silently start them over from zero.
            if (probe.IsOwnFile(beside + u"config.ini"_s))
                return beside;
            break;
        case TFolderAccess::Denied:
            break;
        }
    }
    const QString configHome = ConfigHome(environment, probe);
    if (configHome.isEmpty())
        return beside;
    return configHome + u"/orvalis/"_s;
}

QString SettingsFolder(const QString &executablePath, const QProcessEnvironment &environment)
{
    const QString folder
        = ChooseSettingsFolder(executablePath, environment, SystemSettingsFolderProbe());
    if (!folder.isEmpty())
        MakeOwnFolders(QFile::encodeName(QDir::cleanPath(folder)));
    return folder;
}
