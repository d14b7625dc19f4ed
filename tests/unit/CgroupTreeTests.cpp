#include "platform/CgroupTree.h"
#include "support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

TEST(CgroupTreeTest, TheUnifiedHierarchyIsFoundInMountinfo)
{
    const struct
    {
        QByteArray Mountinfo;
        QString Mount;
    } cases[] = {
        {"25 1 0:22 / / rw - ext4 /dev/vda rw\n"
         "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n",
         u"/sys/fs/cgroup"_s},
        // A hybrid system: the older hierarchies first, the unified one below them.
        {"32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
         "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
         "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
         u"/sys/fs/cgroup/unified"_s},
        // Several optional fields before the separator; a blank in the mount point.
        {"30 23 0:26 / /mnt/my\\040groups rw shared:4 master:1 - cgroup2 none rw\n",
         u"/mnt/my groups"_s},
        {"33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n", QString()},
        {"", QString()},
        {"garbage\n- cgroup2\n", QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(UnifiedCgroupMount(c.Mountinfo), c.Mount) << c.Mountinfo.toStdString();
}

uint64_t InodeOf(const QString &path)
{
    struct stat status = {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

// Ids are looked up in one walk of the folders; a new cgroup makes one walk more, and an id
// that no folder has is not worth another until a new one comes.
TEST(CgroupTreeTest, PathsByIdWithAWalkOnlyForAnIdNotSeenBefore)
{
    QTemporaryDir mount;
    ASSERT_TRUE(QDir(mount.path()).mkpath(u"user.slice/user-1000.slice/session-3.scope"_s));
    ASSERT_TRUE(QDir(mount.path()).mkpath(u"system.slice/NetworkManager.service"_s));
    // A link to a folder is no cgroup, and is not followed.
    ASSERT_TRUE(QFile::link(mount.filePath(u"user.slice"_s), mount.filePath(u"loop"_s)));

    TCgroupTree tree(mount.path());
    EXPECT_EQ(tree.PathOf(InodeOf(mount.filePath(u"user.slice/user-1000.slice/session-3.scope"_s))),
              u"/user.slice/user-1000.slice/session-3.scope"_s);
    EXPECT_EQ(tree.PathOf(InodeOf(mount.path())), u"/"_s);
    EXPECT_EQ(tree.PathOf(InodeOf(mount.filePath(u"system.slice/NetworkManager.service"_s))),
              u"/system.slice/NetworkManager.service"_s);
    EXPECT_EQ(tree.Walks(), 1);

    ASSERT_TRUE(QDir(mount.path()).mkpath(u"app.slice/app-org.example.Mail-42.scope"_s));
    EXPECT_EQ(tree.PathOf(InodeOf(mount.filePath(u"app.slice/app-org.example.Mail-42.scope"_s))),
              u"/app.slice/app-org.example.Mail-42.scope"_s);
    EXPECT_EQ(tree.Walks(), 2);

    const uint64_t nowhere = InodeOf(mount.filePath(u"loop"_s)) + 1'000'000;
    EXPECT_EQ(tree.PathOf(nowhere), std::nullopt);
    EXPECT_EQ(tree.PathOf(nowhere), std::nullopt);
    EXPECT_EQ(tree.Walks(), 3) << "one walk for the id that no folder has";

    TCgroupTree none{QString()};
    EXPECT_EQ(none.PathOf(InodeOf(mount.path())), std::nullopt);
}

} // namespace
