// The plain file steps: one metadata record whatever asks (a path, a name
// in a held folder, a descriptor), one folder listing, and failures that
// keep the system's code beside their text.
#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/os_error.h"
#include "platform/files/files.h"
#include "platform/files/metadata.h"

namespace fs = std::filesystem;
using platform::FileKind;

// Runs the platform file calls against the real file system and checks their results, with
// failures told by errno value. Before each Files test, SetUp builds a fresh folder under /tmp
// with a five-byte file, an empty folder, a link to the file and a link to nothing. TearDown
// deletes it, so a test may change or remove entries freely. What a call did is often confirmed
// through std::filesystem, independently of the platform code. The OpenFlags test needs no folder:
// it compares a table of named options with the open(2) flags they should give.
class Files : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tovrane-files-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array,
        // and root_ is taken from it only after success.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "folder");
        // The unnamed stream closes at the end of the statement, so the five bytes are written
        // before a test reads them.
        std::ofstream(root_ / "file") << "12345";
        fs::create_symlink(root_ / "file", root_ / "link");
        // Nothing creates "gone", so this link exists itself while following it gives ENOENT.
        fs::create_symlink(root_ / "gone", root_ / "dangling");
    }
    void TearDown() override { fs::remove_all(root_); }

    // Returns a string rather than a path so that tests can append a NUL byte to it.
    std::string at(const char* name) const { return (root_ / name).string(); }

    fs::path root_;
};

TEST_F(Files, MetadataDescribesTheLinkOrWhatItReaches) {
    struct Case {
        const char* name;
        bool follow;
        FileKind kind;
    };
    for (const auto& c : {Case{"file", true, FileKind::Regular}, Case{"folder", false, FileKind::Directory},
                          Case{"link", true, FileKind::Regular}, Case{"link", false, FileKind::Symlink},
                          Case{"dangling", false, FileKind::Symlink}}) {
        // "link" appears twice: followed it is the regular file, not followed it is a symlink.
        // "dangling" can only be described unfollowed.
        const auto m = platform::metadata(at(c.name), c.follow);
        ASSERT_TRUE(m) << c.name;
        EXPECT_EQ(m->kind, c.kind) << c.name << " follow " << c.follow;
    }
    const auto file = platform::metadata(at("file"), true);
    EXPECT_EQ(file->size, 5u);
    EXPECT_TRUE(file->mtime.has_value());
    // 0170000 masks the file type bits and 0100000 marks a regular file, so mode carries the type
    // as well as the permissions.
    EXPECT_EQ(file->mode & 0170000, 0100000u);

    // The same record from a held folder and from a descriptor.
    const int dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    const auto own = platform::metadata_at(dir, "link", false);
    const auto reached = platform::metadata_at(dir, "link", true);
    const auto held = platform::metadata_of(dir);
    ::close(dir);
    // Checked only after the descriptor is closed, so a failed assertion here doesn't leak it.
    ASSERT_TRUE(own && reached && held);
    EXPECT_EQ(own->kind, FileKind::Symlink);
    // An equal inode number shows that following the link from the held folder reached the very
    // file the path named.
    EXPECT_EQ(reached->ino, file->ino);
    EXPECT_EQ(held->kind, FileKind::Directory);
}

TEST_F(Files, FailuresKeepTheSystemCodeBesideTheText) {
    // The link itself is there; ENOENT comes from its missing target.
    const auto missing = platform::metadata(at("dangling"), true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_code, ENOENT);
    EXPECT_EQ(missing.error(), base::os_error_text(ENOENT));

    // A NUL byte is refused, not cut at.
    const auto nul = platform::metadata(at("file") + std::string(1, '\0') + "x", true);
    // Cut at the NUL, the path would name the existing "file" and the call would succeed.
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().os_code, EINVAL);

    // "What stands here" tells nothing there from a failure.
    const auto entry = platform::entry_info(at("gone"));
    // A missing entry is a successful answer of kind Missing, unlike metadata(), which fails with
    // ENOENT.
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->kind, FileKind::Missing);
    // The check follows links, so a link to nothing counts as not existing.
    EXPECT_FALSE(platform::path_exists(at("dangling")));
    EXPECT_TRUE(platform::path_exists(at("link")));

    const auto read = platform::read_file(at("gone"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().os_code, ENOENT);
    const auto regular = platform::File::open_read_regular(at("link"));
    ASSERT_FALSE(regular);
    // The link's target is a regular file, yet the open fails: ELOOP is the code open(2) gives
    // when O_NOFOLLOW meets a link.
    EXPECT_EQ(regular.error().os_code, ELOOP);
}

TEST_F(Files, ListingTellsFoldersAndLinksApart) {
    const auto entries = platform::list_dir(root_.string());
    ASSERT_TRUE(entries);
    // Directory order is unspecified; the map sorts by name. Comparing it whole also shows that
    // "." and ".." are not listed.
    std::map<std::string, FileKind> kinds;
    for (const auto& e : *entries) kinds[e.name] = e.kind;
    EXPECT_EQ(kinds, (std::map<std::string, FileKind>{{"dangling", FileKind::Symlink},
                                                      {"file", FileKind::Regular},
                                                      {"folder", FileKind::Directory},
                                                      {"link", FileKind::Symlink}}));
    const auto none = platform::list_dir(at("gone"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().os_code, ENOENT);
}

TEST_F(Files, RemovalInAHeldFolderTakesTheLinkNeverItsTarget) {
    const int dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    // The last argument says whether a folder is to be removed. It must match what stands there,
    // as the EISDIR below shows.
    EXPECT_TRUE(platform::remove_at(dir, "link", false));
    const auto folder_as_file = platform::remove_at(dir, "folder", false);
    ASSERT_FALSE(folder_as_file);
    EXPECT_EQ(folder_as_file.error().os_code, EISDIR);
    EXPECT_TRUE(platform::remove_at(dir, "folder", true));
    ::close(dir);
    EXPECT_TRUE(fs::exists(root_ / "file"));
    // symlink_status looks at the link itself, where a plain exists would follow it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link")));
    EXPECT_FALSE(fs::exists(root_ / "folder"));
}

TEST_F(Files, AReplacementSaysWhichStepFailedAndLeavesTheFileAsItWas) {
    ASSERT_TRUE(platform::replace_file(at("file"), "new"));
    EXPECT_EQ(*platform::read_file(at("file")), "new");

    // No folder for the temporary file: the write fails.
    const auto no_folder = platform::replace_file(at("gone/file"), "x");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().step, platform::ReplaceStep::Write);
    EXPECT_EQ(no_folder.error().error.os_code, ENOENT);

    // A folder that holds something cannot be renamed over: the commit
    // fails, and neither it nor a temporary file is left changed.
    std::ofstream(root_ / "folder/inside") << "kept";
    const auto over_folder = platform::replace_file(at("folder"), "x");
    ASSERT_FALSE(over_folder);
    EXPECT_EQ(over_folder.error().step, platform::ReplaceStep::Commit);
    // EISDIR is what rename(2) gives for putting a file over a folder.
    EXPECT_EQ(over_folder.error().error.os_code, EISDIR);
    // The temporary name looked for is the target's own path with ".tmp" added.
    EXPECT_FALSE(fs::exists(root_ / "folder.tmp"));
    EXPECT_EQ(*platform::read_file(at("folder/inside")), "kept");
}

// A tree goes whole, but a link inside it goes as a link: what it points at,
// outside the tree, stays.
TEST_F(Files, RemovingATreeTakesLinksNeverTheirTargets) {
    fs::create_directories(root_ / "tree/deep/deeper");
    std::ofstream(root_ / "tree/deep/deeper/leaf") << "x";
    // One link to a folder and one to a file, at different depths. Descending through the first
    // would delete folder/outside.
    fs::create_symlink(root_ / "folder", root_ / "tree/deep/to-folder");
    fs::create_symlink(root_ / "file", root_ / "tree/to-file");
    std::ofstream(root_ / "folder/outside") << "kept";

    ASSERT_TRUE(platform::remove_tree(at("tree")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "tree")));
    EXPECT_EQ(*platform::read_file(at("folder/outside")), "kept");
    EXPECT_EQ(*platform::read_file(at("file")), "12345");

    // Nothing there is success; a single file or link goes alone.
    EXPECT_TRUE(platform::remove_tree(at("tree")));
    ASSERT_TRUE(platform::remove_tree(at("link")));
    EXPECT_TRUE(fs::exists(root_ / "file"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link")));

    // The folder still holds "file", "folder" and "dangling", so the call must refuse rather than
    // empty it.
    const auto not_empty = platform::remove_empty_dir(root_.string());
    ASSERT_FALSE(not_empty);
    EXPECT_EQ(not_empty.error().os_code, ENOTEMPTY);
}

TEST_F(Files, ACopyKeepsContentAndPermissionsAndReplacesTheTarget) {
    // 0700 has execute permission, which a newly created file does not normally get, so finding it
    // on the target shows the mode was copied.
    fs::permissions(root_ / "file", fs::perms::owner_all);
    // Longer than the five bytes copied over it, so any old tail left behind would show in the
    // comparison.
    std::ofstream(root_ / "target") << "a longer old content";
    ASSERT_TRUE(platform::copy_file(at("file"), at("target")));
    EXPECT_EQ(*platform::read_file(at("target")), "12345");
    EXPECT_EQ(platform::metadata(at("target"), true)->mode & 07777, 0700u);

    const auto missing = platform::copy_file(at("gone"), at("copy"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(base::ErrorKind::NotFound));
    // A missing source must not leave an empty target behind.
    EXPECT_FALSE(fs::exists(root_ / "copy"));
}

TEST_F(Files, SizesCappedReadsAndListingsWithMetadata) {
    // The size is that of the file reached through the link, not the length of the link's own
    // text.
    EXPECT_EQ(*platform::file_size(at("link")), 5u);
    EXPECT_TRUE(platform::file_size(at("dangling")).error().is(base::ErrorKind::NotFound));

    // The cap is inclusive: five bytes pass a cap of 5, while a cap of 4 fails the read instead of
    // returning the first four.
    EXPECT_EQ(*platform::read_file_capped(at("file"), 5), "12345");
    EXPECT_FALSE(platform::read_file_capped(at("file"), 4));

    const auto entries = platform::list_dir_with_metadata(root_.string());
    ASSERT_TRUE(entries);
    std::map<std::string, std::pair<FileKind, std::uint64_t>> seen;
    // Sizes of folders and links depend on the file system and on the scratch path's length, so
    // they are recorded as 0 and only regular files are compared.
    for (const auto& e : *entries) seen[e.name] = {e.metadata.kind, e.metadata.kind == FileKind::Regular ? e.metadata.size : 0};
    EXPECT_EQ(seen, (std::map<std::string, std::pair<FileKind, std::uint64_t>>{
                        {"dangling", {FileKind::Symlink, 0}},
                        {"file", {FileKind::Regular, 5}},
                        {"folder", {FileKind::Directory, 0}},
                        {"link", {FileKind::Symlink, 0}}}));

    // Nothing there, or a file where a folder was meant, is "no"; only a
    // failure to look is an error.
    EXPECT_EQ(*platform::check_exists(at("link")), true);
    EXPECT_EQ(*platform::check_exists(at("dangling")), false);
    EXPECT_EQ(*platform::check_exists(at("file/inside")), false);
    // A NUL in the path is an error, not a "no".
    EXPECT_FALSE(platform::check_exists(at("file") + std::string(1, '\0')));
}

TEST(OpenFlags, NamedOptionsGiveTheSystemFlagsOrRefuseNonsense) {
    using platform::OpenOptions;
    struct Case {
        OpenOptions options;
        // O_RDONLY is 0 on Linux, so 0 is a valid result and refusal needs a negative mark.
        int flags;  // -1: refused
    };
    // With create_new the truncate option adds no O_TRUNC, since O_EXCL already guarantees a new,
    // empty file. Refused are no access at all, creating without writing, truncating while
    // appending, and a bare handle that also reads.
    const Case cases[] = {
        {platform::kOpenRead, O_RDONLY},
        {platform::kOpenFolder, O_RDONLY | O_DIRECTORY},
        {platform::kOpenHandle, O_PATH},
        {{.read = true, .write = true, .create = true, .truncate = true}, O_RDWR | O_CREAT | O_TRUNC},
        {{.append = true, .create = true}, O_WRONLY | O_APPEND | O_CREAT},
        {{.append = true, .create_new = true, .truncate = true}, O_WRONLY | O_APPEND | O_CREAT | O_EXCL},
        {{}, -1},
        {{.read = true, .create = true}, -1},
        {{.append = true, .truncate = true}, -1},
        {{.read = true, .handle_only = true}, -1},
    };
    for (const auto& c : cases) {
        const auto flags = platform::open_flags(c.options);
        if (c.flags < 0) {
            // The flags are dereferenced only when the assertion fails, which is when they hold a
            // value.
            ASSERT_FALSE(flags) << *flags;
            EXPECT_EQ(flags.error().os_code, EINVAL);
        } else {
            ASSERT_TRUE(flags) << c.flags;
            // Each accepted set also gets O_CLOEXEC, so the table leaves it out.
            EXPECT_EQ(*flags, c.flags | O_CLOEXEC);
        }
    }
}
