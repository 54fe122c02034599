// Files and folders dropped onto the windows of a headless application with
// the program's drag listener: the events window "main" gets, the markers
// in the drop folder, and their expiry.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "webview/headless/headless_app.h"
#include "src/services/native_drop.h"
#include "tests/support/temp_profile.h"

namespace tovrane {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using testing::read_text;
using testing::write_text;

// Builds the event that a headless window's drag() takes. The defaults fit the kinds that carry
// less: DragOver is sent with a position and no paths, DragLeave with neither.
fw::WindowEvent drag(fw::WindowEvent::Kind kind, std::vector<std::string> paths = {}, fw::DragPosition at = {}) {
    fw::WindowEvent e;
    e.kind = kind;
    e.paths = std::move(paths);
    e.position = at;
    return e;
}

// Sets an entry's own times to `age` before now (links not followed).
void age(const fs::path& p, std::chrono::milliseconds by) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Subtracts in one nanosecond count so that the borrow across seconds comes out right. With
    // now at 1000.2 s and an age of 500 ms the count is 999'700'000'000, which splits into 999 s
    // and 700'000'000 ns. Working on the two fields apart would give a negative tv_nsec, which
    // utimensat refuses.
    const auto ns = now.tv_sec * 1'000'000'000LL + now.tv_nsec - std::chrono::nanoseconds(by).count();
    const struct timespec t = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const struct timespec times[2] = {t, t};
    // Following links would fail for a dangling one, which has no target to change. A failed
    // assertion here returns from this helper only; the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Runs handle_native_drag_drop inside a headless application with three windows. Tests send events
// in through a window's drag(), then compare what the application emitted with the marker files
// left in drops().
class NativeDrop : public testing::TempProfileTest {
protected:
    void SetUp() override {
        TempProfileTest::SetUp();
        fw::Builder builder;
        builder.on_window_event(handle_native_drag_drop);
        fw::AppConfig config;
        fw::WindowConfig main;
        main.label = "main";
        fw::WindowConfig other;
        other.label = "other";  // takes drags, but is not "main"
        fw::WindowConfig overlay;
        overlay.label = "meeting-recording-overlay";
        overlay.drag_drop_enabled = false;
        config.windows = {main, other, overlay};
        auto app = fw::headless::HeadlessApp::build(std::move(builder), config);
        ASSERT_TRUE(app) << app.error();
        app_ = *app;
        for (const auto& w : config.windows) ASSERT_TRUE(app_->create_window(w, {}));
    }

    fs::path drops() const { return product_dir() / "local-folder-drops"; }
    fs::path place(const std::string& name) const { return dir_ / "place" / name; }
    fs::path folder(const std::string& name) const {
        fs::create_directories(place(name));
        return place(name);
    }
    fs::path file(const std::string& name) const {
        write_text(place(name), "x");
        return place(name);
    }

    // The payload of the one drop event emitted by a drop of `paths`.
    Json drop(const std::vector<std::string>& paths) {
        // The emitted list grows over a test, so the count is taken first and a test can drop
        // several times. On a wrong count the helper returns null rather than the last entry,
        // which could belong to an earlier drop.
        const auto before = app_->emitted().size();
        EXPECT_TRUE(app_->window("main")->drag(drag(fw::WindowEvent::Kind::DragDrop, paths, {10.5, 20})));
        const auto emitted = app_->emitted();
        EXPECT_EQ(emitted.size(), before + 1);
        if (emitted.size() != before + 1) return nullptr;
        EXPECT_EQ(emitted.back().event, "tovrane-native-drop");
        EXPECT_EQ(emitted.back().target, "main");
        return emitted.back().payload;
    }

    // Sorted because directory iteration has no fixed order. A folder that does not exist counts
    // as empty; iterating over it would throw.
    std::vector<std::string> markers() const {
        std::vector<std::string> out;
        if (!fs::exists(drops())) return out;
        for (const auto& e : fs::directory_iterator(drops())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::shared_ptr<fw::headless::HeadlessApp> app_;
};

TEST_F(NativeDrop, HoverFollowsThePointerOverMainOnly) {
    using Kind = fw::WindowEvent::Kind;
    auto main = app_->window("main");
    ASSERT_TRUE(main->drag(drag(Kind::DragEnter, {file("a.txt")}, {1, 2})));
    ASSERT_TRUE(main->drag(drag(Kind::DragOver, {}, {3.5, 4})));
    ASSERT_TRUE(main->drag(drag(Kind::DragLeave)));
    // These two return true because the window takes drags, yet neither may emit anything: of the
    // five accepted events only the three on "main" are counted below.
    ASSERT_TRUE(app_->window("other")->drag(drag(Kind::DragEnter, {file("a.txt")}, {1, 2})));
    ASSERT_TRUE(app_->window("other")->drag(drag(Kind::DragDrop, {file("a.txt")}, {1, 2})));
    // The overlay does not take file drags at all.
    EXPECT_FALSE(app_->window("meeting-recording-overlay")->drag(drag(Kind::DragDrop, {file("a.txt")})));

    const auto emitted = app_->emitted();
    ASSERT_EQ(emitted.size(), 3u);
    for (const auto& e : emitted) {
        EXPECT_EQ(e.event, "tovrane-native-drag-hover");
        EXPECT_EQ(e.target, "main");
    }
    EXPECT_EQ(emitted[0].payload, (Json{{"x", 1.0}, {"y", 2.0}, {"space", "physical"}}));
    EXPECT_EQ(emitted[1].payload, (Json{{"x", 3.5}, {"y", 4.0}, {"space", "physical"}}));
    EXPECT_TRUE(emitted[2].payload.is_null());
    EXPECT_FALSE(fs::exists(drops()));
}

TEST_F(NativeDrop, FilesAndAFolderGiveOneMarkerHoldingTheFolderPath) {
    const auto a = file("a.pdf");
    const auto b = file("b b.txt");
    const auto dir = folder("project é");
    const Json payload = drop({a.string(), dir.string(), b.string()});
    EXPECT_EQ(payload["position"], (Json{{"x", 10.5}, {"y", 20.0}, {"space", "physical"}}));
    EXPECT_EQ(payload["files"], (Json{a.string(), b.string()}));
    EXPECT_EQ(payload["directories"], Json{dir.string()});
    EXPECT_EQ(payload["rejected"], false);
    ASSERT_EQ(payload["folders"].size(), 1u);
    const std::string marker = payload["folders"][0];
    // The shape of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
    // b.
    EXPECT_TRUE(std::regex_match(marker, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << marker;
    EXPECT_EQ(markers(), std::vector<std::string>{marker});
    EXPECT_EQ(read_text(drops() / marker), dir.string());
    struct stat st {};
    ASSERT_EQ(::stat((drops() / marker).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A drop of nothing still emits its one event, with an empty array rather than null or a
    // missing key.
    const Json empty = drop({});
    EXPECT_EQ(empty["files"], Json::array());
    EXPECT_EQ(empty["rejected"], false);
}

TEST_F(NativeDrop, AtMostSixteenMarkersAndLinksMissingPathsAndBytesAreRejected) {
    std::vector<std::string> folders;
    for (int i = 0; i < 20; ++i) folders.push_back(folder("d" + std::to_string(i)).string());
    const Json many = drop(folders);
    // The first sixteen in drop order win: d0 to d15 are reported, while d16 to d19 are left out
    // and set rejected for the whole drop.
    EXPECT_EQ(many["directories"], Json(std::vector<std::string>(folders.begin(), folders.begin() + 16)));
    EXPECT_EQ(many["folders"].size(), 16u);
    EXPECT_EQ(many["rejected"], true);
    EXPECT_EQ(markers().size(), 16u);

    const auto kept = file("kept.txt");
    fs::create_symlink(kept, place("file-link"));
    fs::create_directory_symlink(folder("target"), place("folder-link"));
    const std::string not_text = (dir_ / "place").string() + "/caf\xff";
    // The folder really exists, so its refusal must come from the name: byte 0xff never occurs in
    // UTF-8 text.
    ASSERT_EQ(::mkdir(not_text.c_str(), 0700), 0);
    const Json mixed = drop({place("file-link").string(), kept.string(), place("folder-link").string(),
                             place("gone").string(), not_text});
    EXPECT_EQ(mixed["files"], Json{kept.string()});
    EXPECT_EQ(mixed["directories"], Json::array());
    EXPECT_EQ(mixed["folders"], Json::array());
    EXPECT_EQ(mixed["rejected"], true);
    EXPECT_EQ(markers().size(), 16u);
}

TEST_F(NativeDrop, WithoutAProductFolderFoldersAreRejectedAndFilesStillReported) {
    ::unsetenv("USERPROFILE");
    // Copied into a string because the setenv that follows may invalidate the pointer from getenv.
    // It is put back at the end since the environment belongs to the whole process.
    const std::string home = ::getenv("HOME") ? ::getenv("HOME") : "";
    ::setenv("HOME", "relative", 1);
    ::unsetenv("APPDATA");
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    const auto a = file("a.txt");
    const auto dir = folder("d");
    const Json payload = drop({a.string(), dir.string()});
    EXPECT_EQ(payload["files"], Json{a.string()});
    // Unlike a folder over the limit of sixteen, one that cannot get a marker stays in
    // directories, so the two lists can differ in length: here one directory and no marker.
    EXPECT_EQ(payload["directories"], Json{dir.string()});
    EXPECT_EQ(payload["folders"], Json::array());
    EXPECT_EQ(payload["rejected"], true);
    ::setenv("HOME", home.c_str(), 1);
}

TEST_F(NativeDrop, MarkersOlderThanTheLimitGoAtTheNextDrop) {
    fs::create_directories(drops() / "by-hand");
    write_text(drops() / "old", "x");
    write_text(drops() / "recent", "x");
    fs::create_symlink("nowhere", drops() / "old-link");
    age(drops() / "old", std::chrono::seconds(121));
    // The ages of 121 and 119 seconds stand one second either side of the two minute limit, so the
    // drop has to follow within that second for "recent" to survive.
    age(drops() / "recent", std::chrono::seconds(119));
    age(drops() / "old-link", std::chrono::seconds(121));
    age(drops() / "by-hand", std::chrono::seconds(500));
    // A plain file is enough to start the clean-up; no folder has to be dropped.
    drop({file("a.txt").string()});
    // The link went by its own age, as its target does not exist. "by-hand" stays even at 500
    // seconds: it is a directory, not a marker file.
    EXPECT_EQ(markers(), (std::vector<std::string>{"by-hand", "recent"}));
}

}  // namespace
}  // namespace tovrane
