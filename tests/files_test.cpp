/*
 * Checks dir_access, which sorts a path into Private, Shared or Unknown and can explain its
 * answer. Every test builds real directories, links or files under a scratch directory, because
 * the answer depends on owner, mode and file type as the system reports them. The table covers the
 * verdicts and the wording. The last test changes the effective user to show whose ownership
 * counts, and needs root for that.
 */
#include "common/files.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_files.h"

namespace {

// Someone the tests can give a directory to: the traditional "nobody".
const uid_t kOtherUser = 65534;

std::string make_dir(const ScratchDir& scratch, const char* name, mode_t mode) {
    std::string path = scratch.file(name);
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << std::strerror(errno);
    // Set apart from mkdir, which the umask would narrow.
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << std::strerror(errno);
    return path;
}

TEST(DirIsPrivate, OnlyTheOwnersOwnDirectoryThatNoOneElseMayWriteIn) {
    const std::string writable = ": is writable by group or others";
    struct Case {
        const char* name;
        // Each case builds its own path inside the scratch directory it is handed and returns the
        // path to be judged. The loop gives each one a fresh directory, so the name "d" can be
        // used again.
        std::function<std::string(const ScratchDir&)> make;
        // Shared means the directory was examined and others have power over it. Unknown means
        // there was no directory to judge, as with a regular file or a missing path.
        DirAccess want;
        std::string want_why;  // after the directory's path
    } cases[] = {
        {"0700", [](const ScratchDir& s) { return make_dir(s, "d", 0700); }, DirAccess::Private, ""},
        {"0755: others may look, not write", [](const ScratchDir& s) { return make_dir(s, "d", 0755); },
         DirAccess::Private, ""},
        {"0770", [](const ScratchDir& s) { return make_dir(s, "d", 0770); }, DirAccess::Shared, writable},
        {"0720: the group may only write", [](const ScratchDir& s) { return make_dir(s, "d", 0720); },
         DirAccess::Shared, writable},
        {"0707", [](const ScratchDir& s) { return make_dir(s, "d", 0707); }, DirAccess::Shared, writable},
        {"01777, sticky as /tmp", [](const ScratchDir& s) { return make_dir(s, "d", 01777); }, DirAccess::Shared,
         writable},
        {"a symbolic link to a private directory: the directory is judged",
         [](const ScratchDir& s) {
             // The link and its target must not be confused: on Linux a link's own mode reads as
             // 0777, which says nothing about the directory behind it.
             std::string target = make_dir(s, "real", 0700);
             std::string link = s.file("d");
             EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0) << std::strerror(errno);
             return link;
         },
         DirAccess::Private, ""},
        {"a symbolic link to a shared directory",
         [](const ScratchDir& s) {
             std::string target = make_dir(s, "real", 01777);
             std::string link = s.file("d");
             EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0) << std::strerror(errno);
             return link;
         },
         DirAccess::Shared, writable},
        {"a private directory under a linked parent",
         [](const ScratchDir& s) {
             make_dir(s, "real", 0755);
             make_dir(s, "real/d", 0700);
             // Here only a parent in the path is a link, so d itself is a real directory reached
             // through it.
             EXPECT_EQ(symlink(s.file("real").c_str(), s.file("link").c_str()), 0) << std::strerror(errno);
             return s.file("link/d");
         },
         DirAccess::Private, ""},
        {"a regular file",
         [](const ScratchDir& s) {
             write_file(s.file("d"), "x");
             return s.file("d");
         },
         DirAccess::Unknown, ": is not a directory"},
        {"another user's directory",
         [](const ScratchDir& s) {
             // Only root can give a directory away; anyone else finds one of
             // root's at the top.
             if (geteuid() != 0)
                 return std::string("/");
             // The mode is 0700, so nothing but the owner can make this directory Shared.
             std::string path = make_dir(s, "d", 0700);
             EXPECT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0) << std::strerror(errno);
             return path;
         },
         DirAccess::Shared, ": belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        std::string dir = c.make(scratch);
        FailReason why;
        // A marker that must survive a Private answer, which leaves the reason alone. With any
        // other answer it has to be replaced by the path and the explanation.
        std::strcpy(why.text, "untouched");
        EXPECT_EQ(dir_access(dir.c_str(), &why), c.want);
        EXPECT_EQ(why.text, c.want == DirAccess::Private ? std::string("untouched") : dir + c.want_why);
        // The second argument may be left out, and the verdict must not depend on it.
        EXPECT_EQ(dir_access(dir.c_str()), c.want) << "without a reason asked for";
    }
}

TEST(DirIsPrivate, AMissingDirectoryGivesTheSystemsWords) {
    ScratchDir scratch;
    std::string dir = scratch.file("absent");
    FailReason why;
    EXPECT_EQ(dir_access(dir.c_str(), &why), DirAccess::Unknown);
    EXPECT_EQ(why.text, "cannot examine " + dir + ": " + std::strerror(ENOENT));
}

// Root runs the gateway's tests in CI; a setuid gateway is judged by whom it
// acts as, so both the owner that passes and the one that fails are seen from
// an effective user that is not the real one.
TEST(DirIsPrivate, TheOwnerIsTheEffectiveUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can act as another user";
    ScratchDir scratch;
    // The other user must be able to search the scratch directory, or the calls made as that user
    // could not reach the directories below it and would not get as far as the owner.
    ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
    std::string roots = make_dir(scratch, "root", 0755);
    std::string others = make_dir(scratch, "other", 0700);
    ASSERT_EQ(chown(others.c_str(), kOtherUser, kOtherUser), 0) << std::strerror(errno);
    EXPECT_TRUE((dir_access(roots.c_str()) == DirAccess::Private)) << "root's own directory, for root";

    // Only the effective user changes. The real user stays root, which is what allows the switch
    // back further down.
    ASSERT_EQ(seteuid(kOtherUser), 0) << std::strerror(errno);
    FailReason why_roots, why_others;
    // The results are only stored while the process acts as the other user, and are checked after
    // the return to root. A check that ended the test in between would leave the tests that follow
    // running as the wrong user.
    bool roots_private = (dir_access(roots.c_str(), &why_roots) == DirAccess::Private);
    bool others_private = (dir_access(others.c_str(), &why_others) == DirAccess::Private);
    ASSERT_EQ(seteuid(0), 0) << std::strerror(errno);

    // The same two directories swap their verdicts with the effective user: root's was Private for
    // root and is now another user's.
    EXPECT_FALSE(roots_private);
    EXPECT_EQ(why_roots.text, roots + ": belongs to another user");
    EXPECT_TRUE(others_private) << why_others.text;
}

}  // namespace
