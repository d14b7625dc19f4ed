/*
 * Tests how TSystemAppResolver turns a socket reading (cgroup id, user id, socket inode) into an
 * application key, and how it turns a key into a name, icon and kind. The TResolverTree fixture
 * builds a cgroup tree, a /proc made of symlinks and a few desktop files inside one temporary
 * folder, and Sources points the resolver at them. A cgroup id is the inode of the cgroup's
 * folder, read with stat, so each case names its cgroup by path. Sockets in a session cgroup are
 * traced to a process first through the scope's cgroup.procs, then through the rest of /proc, and
 * otherwise give a user key.
 */
#include "apps/AppResolver.h"
#include "support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

// Lets googletest print a TAppDisplay in failure messages; the kind shows as its integer value.
inline void PrintTo(const TAppDisplay &app, std::ostream *out)
{
    *out << "{" << app.Key.toStdString() << ", " << app.Name.toStdString() << ", "
         << app.Icon.toStdString() << ", " << int(app.Kind) << "}";
}

namespace {

using TKind = TAppDisplay::TKind;

// The parent folders are made first. A failed ASSERT returns only from this helper, so the test
// goes on without the file and fails later on its own checks.
void WriteFile(const QString &path, const QByteArray &bytes)
{
    ASSERT_TRUE(QDir().mkpath(path.left(path.lastIndexOf(u'/'))));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

// The targets imitate the kernel's links: an executable path for exe, and socket:[inode] for a
// descriptor, which is how a socket inode leads to the process holding it.
void Link(const QByteArray &target, const QString &link)
{
    ASSERT_TRUE(QDir().mkpath(link.left(link.lastIndexOf(u'/'))));
    ASSERT_EQ(::symlink(target.constData(), QFile::encodeName(link).constData()), 0);
}

// The key of the user running the test, as an independent reading of the account database.
QString OwnUserKey()
{
    // getpwuid answers null for a uid that has no account; the key then carries the number, the
    // same fallback the unknownUser cases expect.
    const passwd *account = ::getpwuid(::getuid());
    return u"user:"_s
        + (account ? QString::fromLocal8Bit(account->pw_name) : QString::number(::getuid()));
}

const QString UserApps = u"/user.slice/user-1000.slice/user@1000.service/app.slice"_s;
const QString Session = u"/user.slice/user-1000.slice/session-3.scope"_s;

// A cgroup tree, a /proc and the desktop files of a small desktop.
class TResolverTree : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Root.isValid());
        // Each path gets a real folder so that CgroupId can stat it; Session is the scope that all
        // the session cases use.
        for (const QString &path : {UserApps + u"/app-gnome-org.example.Browser-42.scope"_s,
                                    UserApps + u"/app-dbus\\x2d:1.2\\x2dorg.gnome.Maps@1.service"_s,
                                    UserApps + u"/app-gnome-program:curl-42.scope"_s,
                                    UserApps + u"/snap.firefox.firefox-1234.scope"_s,
                                    u"/system.slice/NetworkManager.service"_s,
                                    u"/system.slice/docker-3f2a.scope"_s, Session})
            ASSERT_TRUE(QDir().mkpath(Cgroups() + path));
        // curl runs in the session's scope; ssh has moved out of it since it made its socket.
        WriteFile(Cgroups() + Session + u"/cgroup.procs"_s, "300\n");
        // Process 300 is listed in the scope's cgroup.procs and holds socket 555; process 400 is
        // not listed but holds socket 666, so it is found only by searching beyond the scope.
        Link("/usr/bin/curl", Proc() + u"/300/exe"_s);
        Link("socket:[555]", Proc() + u"/300/fd/3"_s);
        Link("/usr/bin/ssh", Proc() + u"/400/exe"_s);
        Link("socket:[666]", Proc() + u"/400/fd/3"_s);

        WriteFile(Root.filePath(u"apps/org.example.Browser.desktop"_s),
                  "[Desktop Entry]\nName=Browser\nIcon=browser\n");
        // The snap's desktop file is named after the snap and its app joined by an underscore,
        // firefox_firefox here, and has an absolute icon path.
        WriteFile(Root.filePath(u"snap/firefox_firefox.desktop"_s),
                  "[Desktop Entry]\nName=Firefox\nIcon=/snap/firefox/default.png\n");
    }

    QString Cgroups() const { return Root.filePath(u"cgroup"_s); }
    QString Proc() const { return Root.filePath(u"proc"_s); }

    // Passing a uid other than the running user's makes sockets of the running user count as
    // another user's.
    TAppSources Sources(uid_t own = ::getuid()) const
    {
        TAppSources sources;
        sources.CgroupMount = Cgroups();
        sources.ProcRoot = Proc();
        sources.OwnUserId = own;
        sources.ApplicationFolders = {Root.filePath(u"apps"_s)};
        sources.SnapFolder = Root.filePath(u"snap"_s);
        sources.Locale = u"C.UTF-8"_s;
        return sources;
    }

    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value; if stat fails the id is 0.
    uint64_t CgroupId(const QString &path) const
    {
        struct stat status = {};
        EXPECT_EQ(::stat(QFile::encodeName(Cgroups() + path).constData(), &status), 0);
        return status.st_ino;
    }

    QTemporaryDir Root;
};

TEST_F(TResolverTree, EachKindOfCgroupGivesItsKey)
{
    const uint32_t own = ::getuid();
    // A uid with no account, so its key is the number itself, as in user:4000000000.
    const uint32_t unknownUser = 4'000'000'000u;
    const struct
    {
        const char *What;
        std::optional<QString> Cgroup; // none: the kernel gave no cgroup id
        uint32_t UserId;
        uint32_t Inode;
        std::optional<QString> Key;
    } cases[] = {
        {"desktop", UserApps + u"/app-gnome-org.example.Browser-42.scope"_s, own, 555,
         u"org.example.Browser"_s},
        {"D-Bus activated", UserApps + u"/app-dbus\\x2d:1.2\\x2dorg.gnome.Maps@1.service"_s, own, 0,
         u"org.gnome.Maps"_s},
        {"snap", UserApps + u"/snap.firefox.firefox-1234.scope"_s, own, 555, u"snap:firefox"_s},
        {"service", u"/system.slice/NetworkManager.service"_s, 0, 0,
         u"service:NetworkManager.service"_s},
        {"container", u"/system.slice/docker-3f2a.scope"_s, unknownUser, 0,
         u"container:docker-3f2a.scope"_s},
        {"session, in the scope's process", Session, own, 555, u"program:curl"_s},
        {"session, in a process outside the scope", Session, own, 666, u"program:ssh"_s},
        {"session, held by no process", Session, own, 777, OwnUserKey()},
        {"session, no inode", Session, own, 0, OwnUserKey()},
        {"session, another user's", Session, unknownUser, 555, u"user:4000000000"_s},
        {"the root cgroup", u"/"_s, own, 555, u"program:curl"_s},
        {"a cgroup gone before it was seen", u"/gone"_s, own, 555, u"program:curl"_s},
        // An id with a colon could pass for another form of key: it is no desktop id.
        {"a desktop id with a colon", UserApps + u"/app-gnome-program:curl-42.scope"_s, own, 0,
         OwnUserKey()},
        {"no cgroup id", std::nullopt, own, 555, std::nullopt},
    };
    // One resolver answers every case in turn.
    TSystemAppResolver resolver(Sources());
    for (const auto &c : cases) {
        TSocketReading socket;
        socket.UserId = c.UserId;
        socket.Inode = c.Inode;
        // One million past the root folder's inode is taken to match no folder of the tree. Like
        // the root cgroup, it still resolves through inode 555 to curl.
        if (c.Cgroup)
            socket.CgroupId
                = c.Cgroup == u"/gone" ? CgroupId(u"/"_s) + 1'000'000 : CgroupId(*c.Cgroup);
        EXPECT_EQ(resolver.AppOf(socket), c.Key) << c.What;
    }

    // Another user by name.
    TSystemAppResolver other(Sources(own + 1));
    // With OwnUserId one higher than the running user's, uid 0 is a stranger and is named from the
    // account database, here root.
    TSocketReading socket;
    socket.CgroupId = CgroupId(Session);
    socket.UserId = 0;
    EXPECT_EQ(other.AppOf(socket), u"user:root"_s);
}

// The processes of the socket's cgroup are looked at before the rest of the user's, which a
// lookup of small budget would not reach.
TEST_F(TResolverTree, TheScopesProcessesComeFirst)
{
    // Ninety-nine other processes each hold socket 9; with a budget of 10 only a search that
    // starts with the scope's cgroup.procs reaches pid 300 and finds curl.
    for (int pid = 1; pid < 100; ++pid)
        Link("socket:[9]", Proc() + u'/' + QString::number(pid) + u"/fd/0"_s);
    TAppSources sources = Sources();
    sources.ProcBudget = 10;
    TSystemAppResolver resolver(sources);
    TSocketReading socket;
    socket.CgroupId = CgroupId(Session);
    socket.UserId = ::getuid();
    socket.Inode = 555;
    EXPECT_EQ(resolver.AppOf(socket), u"program:curl"_s);
}

TEST_F(TResolverTree, EachKeyIsShownByNameAndIcon)
{
    // A missing desktop file gives the id as the name and no icon; a missing snap gives the part
    // after snap: as the name. The other kinds show the part after their prefix, with no icon.
    const TAppDisplay cases[] = {
        {u"org.example.Browser"_s, u"Browser"_s, u"browser"_s, TKind::Desktop},
        {u"org.example.Missing"_s, u"org.example.Missing"_s, QString(), TKind::Desktop},
        {u"snap:firefox"_s, u"Firefox"_s, u"/snap/firefox/default.png"_s, TKind::Snap},
        {u"snap:missing"_s, u"missing"_s, QString(), TKind::Snap},
        {u"service:NetworkManager.service"_s, u"NetworkManager.service"_s, QString(),
         TKind::Service},
        {u"container:docker-3f2a.scope"_s, u"docker-3f2a.scope"_s, QString(), TKind::Container},
        {u"program:curl"_s, u"curl"_s, QString(), TKind::Program},
        {u"user:root"_s, u"root"_s, QString(), TKind::User},
    };
    TSystemAppResolver resolver(Sources());
    for (const TAppDisplay &c : cases)
        EXPECT_EQ(resolver.DisplayOf(c.Key), c) << c.Key.toStdString();
}

} // namespace
