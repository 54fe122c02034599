// Steps on paths that are judged where they land: links are followed to
// what they reach and that is checked before anything is read, written,
// truncated, made or removed.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <string.h>

#include <gtest/gtest.h>

#include "platform/files/checked_paths.h"

namespace platform::fsys {
namespace {

namespace fs = std::filesystem;

// What a step came to: "ok", "refused", "not a file or folder", or the
// name of the errno it failed with.
template <class T>
std::string outcome(const Checked<T>& result) {
    if (result.ok()) return "ok";
    switch (result.error().kind) {
        case CheckedError::Kind::Refused:
            return "refused";
        case CheckedError::Kind::NotFileOrFolder:
            return "not a file or folder";
        case CheckedError::Kind::Os:
            break;
    }
    const char* name = strerrorname_np(result.error().os_code);
    return name != nullptr ? name : "errno " + std::to_string(result.error().os_code);
}

class CheckedPaths : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tovrane-checked-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = fs::canonical(pattern);
        fs::create_directories(root_ / "open");
        fs::create_directories(root_ / "denied");
        std::ofstream(root_ / "open/file") << "open";
        std::ofstream(root_ / "denied/secret") << "secret";
    }
    void TearDown() override { fs::remove_all(root_); }

    // Everything but the "denied" folder and what it holds.
    LocationCheck check() const {
        return [denied = (root_ / "denied").string()](const std::string& location) {
            checked_.insert(location);
            return location != denied && !location.starts_with(denied + "/");
        };
    }

    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static std::set<std::string> names(const fs::path& dir) {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
        return out;
    }

    // The step's outcome; the descriptor it opened goes to `out`.
    std::string open(const fs::path& p, int flags, UniqueFd& out) {
        auto opened = open_checked(p.string(), flags, 0644, check());
        if (opened) out = std::move(*opened);
        return outcome(opened);
    }
    std::string mkdir(const fs::path& p, bool recursive) {
        return outcome(mkdir_checked(p.string(), 0755, recursive, check()));
    }

    fs::path root_;
    static inline std::set<std::string> checked_;
};

TEST_F(CheckedPaths, OpensAreJudgedOnWhatTheyReachBeforeAByteMoves) {
    fs::create_symlink(root_ / "denied/secret", root_ / "open/to-secret");
    fs::create_symlink("file", root_ / "open/relative");
    UniqueFd fd;
    // The link into the denied folder is refused for reading and for
    // writing, and the truncation that the write asks for never happens.
    EXPECT_EQ(open(root_ / "open/to-secret", O_RDONLY, fd), "refused");
    EXPECT_EQ(open(root_ / "open/to-secret", O_WRONLY | O_TRUNC, fd), "refused");
    EXPECT_EQ(open(root_ / "open/to-secret", O_WRONLY | O_CREAT | O_TRUNC, fd), "refused");
    EXPECT_EQ(slurp(root_ / "denied/secret"), "secret");

    // A relative link is followed from where it lies, and the descriptor
    // names the file it reached.
    checked_.clear();
    ASSERT_EQ(open(root_ / "open/relative", O_RDONLY, fd), "ok");
    const auto location = descriptor_location(fd.get());
    ASSERT_TRUE(location.ok()) << location.error();
    EXPECT_EQ(*location, (root_ / "open/file").string());
    EXPECT_EQ(checked_, std::set<std::string>{*location});

    // Links in the middle of a path are walked by hand to the same place
    // the kernel's walk would reach, ".." taken from where a link led.
    fs::create_directory_symlink("../open", root_ / "open/self");
    fs::create_directory_symlink(root_ / "open/self/self", root_ / "open/deep");
    fs::create_directory_symlink("deep/../denied", root_ / "open/back");
    ASSERT_EQ(open(root_ / "open/deep/self/relative", O_RDONLY, fd), "ok");
    EXPECT_EQ(descriptor_location(fd.get()).value_or(""), (root_ / "open/file").string());
    EXPECT_EQ(open(root_ / "open/back/secret", O_RDONLY, fd), "refused");
    EXPECT_EQ(open(root_ / "open/file/x", O_RDONLY, fd), "ENOTDIR");
    std::string chain = (root_ / "open").string();
    for (int i = 0; i < 41; ++i) chain += "/self";
    EXPECT_EQ(open(chain + "/file", O_RDONLY, fd), "ELOOP");

    EXPECT_EQ(open(root_ / "open/missing", O_RDONLY, fd), "ENOENT");
    EXPECT_EQ(open(root_ / "open/file", O_WRONLY | O_CREAT | O_EXCL, fd), "EEXIST");
    EXPECT_EQ(open(root_ / "open/relative", O_WRONLY | O_CREAT | O_EXCL, fd), "EEXIST");
    EXPECT_EQ(open(root_ / "open/file/", O_WRONLY | O_CREAT, fd), "EISDIR");
    EXPECT_EQ(outcome(open_checked(root_.string() + std::string("/open\0/x", 7), O_RDONLY, 0, check())), "EINVAL");
}

TEST_F(CheckedPaths, CreationFollowsDanglingLinksAndMakesNothingInARefusedFolder) {
    fs::create_symlink("made", root_ / "open/dangling");
    fs::create_symlink(root_ / "denied/planted", root_ / "open/into-denied");
    fs::create_symlink("loop-b", root_ / "open/loop-a");
    fs::create_symlink("loop-a", root_ / "open/loop-b");
    UniqueFd fd;
    ASSERT_EQ(open(root_ / "open/dangling", O_WRONLY | O_CREAT, fd), "ok");
    ASSERT_EQ(::write(fd.get(), "m", 1), 1);
    EXPECT_EQ(slurp(root_ / "open/made"), "m");
    EXPECT_EQ(open(root_ / "open/into-denied", O_WRONLY | O_CREAT, fd), "refused");
    EXPECT_EQ(open(root_ / "denied/new", O_WRONLY | O_CREAT, fd), "refused");
    EXPECT_EQ(open(root_ / "open/loop-a", O_WRONLY | O_CREAT, fd), "ELOOP");
    EXPECT_EQ(names(root_ / "denied"), std::set<std::string>{"secret"});
}

TEST_F(CheckedPaths, FoldersAreMadeWhereTheAskedOneWillLie) {
    fs::create_directory_symlink(root_ / "denied", root_ / "open/view");
    EXPECT_EQ(mkdir(root_ / "open/a/b/c", true), "ok");
    EXPECT_TRUE(fs::is_directory(root_ / "open/a/b/c"));
    EXPECT_EQ(mkdir(root_ / "open/a/b/c", true), "ok");
    EXPECT_EQ(mkdir(root_ / "open/a/b/c", false), "EEXIST");
    EXPECT_EQ(mkdir(root_ / "open/x/y", false), "ENOENT");
    EXPECT_EQ(mkdir(root_ / "open/file", true), "EEXIST");
    EXPECT_EQ(mkdir(root_ / "open/file/x", true), "ENOTDIR");

    EXPECT_EQ(mkdir(root_ / "open/view/x/y", true), "refused");
    EXPECT_EQ(mkdir(root_ / "open/view/x", false), "refused");
    EXPECT_EQ(mkdir(root_ / "open/view", true), "refused");
    EXPECT_EQ(names(root_ / "denied"), std::set<std::string>{"secret"});
}

// In a sticky folder anyone may write to, another user's link is not
// followed and their file or FIFO is not opened for writing, whatever the
// machine's own protected_* settings are.
TEST_F(CheckedPaths, ASharedStickyFolderKeepsTheKernelsProtections) {
    const passwd* other = ::getpwnam("nobody");
    if (::geteuid() != 0 || other == nullptr) GTEST_SKIP() << "needs root to hand files to \"nobody\"";
    const fs::path shared = root_ / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    fs::create_symlink(root_ / "open/file", shared / "theirs-link");
    fs::create_symlink(root_ / "open/file", shared / "our-link");
    ASSERT_EQ(::mkfifo((shared / "theirs-fifo").c_str(), 0666), 0);
    std::ofstream(shared / "theirs-file") << "theirs";
    // Links to a folder, followed in the middle of a path.
    fs::create_directory_symlink(root_ / "open", shared / "theirs-dir");
    fs::create_directory_symlink(root_ / "open", shared / "our-dir");
    for (const char* name : {"theirs-link", "theirs-fifo", "theirs-file", "theirs-dir"}) {
        ASSERT_EQ(::lchown((shared / name).c_str(), other->pw_uid, other->pw_gid), 0);
    }
    struct Case {
        const char* name;
        int flags;
        const char* expected;
    };
    const Case cases[] = {
        {"theirs-link", O_WRONLY | O_CREAT | O_TRUNC, "EACCES"},
        {"theirs-link", O_RDONLY, "EACCES"},
        {"theirs-fifo", O_WRONLY | O_CREAT | O_TRUNC, "EACCES"},
        {"theirs-fifo", O_WRONLY, "EACCES"},
        {"theirs-file", O_WRONLY | O_CREAT | O_TRUNC, "EACCES"},
        {"theirs-file", O_WRONLY | O_APPEND, "EACCES"},
        {"theirs-file", O_RDONLY, "ok"},
        {"our-link", O_WRONLY | O_APPEND, "ok"},
        {"theirs-dir/file", O_WRONLY | O_TRUNC, "EACCES"},
        {"theirs-dir/file", O_RDONLY, "EACCES"},
        {"theirs-dir/new", O_WRONLY | O_CREAT, "EACCES"},
        {"theirs-dir/.", O_RDONLY, "EACCES"},
        {"theirs-dir/../shared/our-link", O_RDONLY, "EACCES"},
        {"our-dir/file", O_RDONLY, "ok"},
        {"our-dir/../denied/secret", O_RDONLY, "refused"},
    };
    for (const auto& c : cases) {
        UniqueFd fd;
        EXPECT_EQ(open(shared / c.name, c.flags, fd), c.expected) << c.name << " flags " << c.flags;
    }
    EXPECT_EQ(slurp(root_ / "open/file"), "open");
    EXPECT_EQ(slurp(shared / "theirs-file"), "theirs");
    EXPECT_EQ(mkdir(shared / "theirs-dir/made", false), "EACCES");
    EXPECT_EQ(mkdir(shared / "theirs-dir/made/deeper", true), "EACCES");
    EXPECT_FALSE(open_parent((shared / "theirs-dir/file").string()).ok());
    EXPECT_EQ(names(root_ / "open"), (std::set<std::string>{"file"}));

    // In a sticky folder of theirs, their own entries are theirs to place.
    ASSERT_EQ(::chown(shared.c_str(), other->pw_uid, other->pw_gid), 0);
    UniqueFd fd;
    EXPECT_EQ(open(shared / "theirs-link", O_RDONLY, fd), "ok");
}

// A FIFO, socket or device is refused at once by an open that would read
// or write it, and can still be held to be looked at.
TEST_F(CheckedPaths, OnlyFilesAndFoldersAreOpenedForTheirBytes) {
    ASSERT_EQ(::mkfifo((root_ / "open/fifo").c_str(), 0600), 0);
    UniqueFd fd;
    EXPECT_EQ(open(root_ / "open/fifo", O_RDONLY, fd), "not a file or folder");
    EXPECT_EQ(open(root_ / "open/fifo", O_WRONLY | O_CREAT | O_TRUNC, fd), "not a file or folder");
    EXPECT_EQ(open("/dev/zero", O_RDONLY, fd), "not a file or folder");
    EXPECT_EQ(open(root_ / "open/fifo", O_PATH, fd), "ok");
    EXPECT_EQ(open(root_ / "open/file", O_RDONLY | O_DIRECTORY, fd), "ENOTDIR");
    ASSERT_EQ(open(root_ / "open/file", O_RDONLY, fd), "ok");
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(open(root_ / "open", O_RDONLY, fd), "ok");
}

// The folder is moved into the refused one between the check of where the
// new entry will lie and its creation: what landed there is taken back.
TEST_F(CheckedPaths, ACreateThatLandedInARefusedPlaceIsUndone) {
    fs::create_directory(root_ / "open/moving");
    const std::string denied = (root_ / "denied").string();
    const auto move_then_judge = [&](const std::string& location) {
        if (fs::exists(root_ / "open/moving")) fs::rename(root_ / "open/moving", root_ / "denied/moving");
        return location != denied && !location.starts_with(denied + "/");
    };
    EXPECT_EQ(outcome(open_checked((root_ / "open/moving/new").string(), O_WRONLY | O_CREAT, 0644, move_then_judge)),
              "refused");
    EXPECT_TRUE(fs::is_empty(root_ / "denied/moving"));
    fs::rename(root_ / "denied/moving", root_ / "open/moving");
    EXPECT_EQ(outcome(mkdir_checked((root_ / "open/moving/dir").string(), 0755, false, move_then_judge)), "refused");
    EXPECT_TRUE(fs::is_empty(root_ / "denied/moving"));
    fs::rename(root_ / "denied/moving", root_ / "open/moving");
    EXPECT_EQ(outcome(mkdir_checked((root_ / "open/moving/a/b").string(), 0755, true, move_then_judge)), "refused");
    EXPECT_TRUE(fs::is_empty(root_ / "denied/moving"));
}

TEST_F(CheckedPaths, TreesAreRemovedWholeOrNotAtAll) {
    fs::create_directories(root_ / "open/tree/sub/deep");
    std::ofstream(root_ / "open/tree/sub/deep/f") << "f";
    fs::create_directory_symlink(root_ / "denied", root_ / "open/tree/link");
    fs::create_directory_symlink(root_ / "open", root_ / "open/tree/sub/up");

    auto opened = open_parent((root_ / "open/tree/").string());
    ASSERT_TRUE(opened.ok()) << opened.error();
    const ParentFolder& parent = *opened;
    EXPECT_EQ(parent.name, "tree");
    EXPECT_EQ(parent.location, (root_ / "open/tree").string());
    // A folder the check refuses, moved in below: nothing goes.
    fs::rename(root_ / "denied", root_ / "open/tree/sub/denied");
    const LocationCheck refuse_moved = [&](const std::string& location) {
        return location.find("/denied") == std::string::npos;
    };
    const auto kept = remove_tree_checked(parent.fd.get(), parent.name, parent.location, refuse_moved);
    EXPECT_EQ(outcome(kept), "refused");
    if (!kept.ok()) {
        EXPECT_EQ(kept.error().refused_below, "sub/denied");
    }
    EXPECT_TRUE(fs::exists(root_ / "open/tree/sub/deep/f"));
    fs::rename(root_ / "open/tree/sub/denied", root_ / "denied");

    // Links go, what they lead to stays.
    EXPECT_EQ(outcome(remove_tree_checked(parent.fd.get(), parent.name, parent.location, check())), "ok");
    EXPECT_FALSE(fs::exists(root_ / "open/tree"));
    EXPECT_EQ(slurp(root_ / "denied/secret"), "secret");
    EXPECT_EQ(slurp(root_ / "open/file"), "open");
}

}  // namespace
}  // namespace platform::fsys
