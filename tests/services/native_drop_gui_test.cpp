// Files and folders dragged from another program onto the real desktop
// program's window under the test display: a GTK drag source offers file
// URIs, xdotool drags them with the pointer onto window "main", and the
// fixture page reports the events it receives.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/files/private_files.h"
#include "platform/process/process.h"
#include "tests/support/desktop_session.h"
#include "tests/support/program_run.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using base::json::Json;
using namespace std::chrono_literals;
using test_support::DesktopSession;
using test_support::lines_of;
using test_support::ProgramRun;
using test_support::read_text;
using test_support::XDisplay;

const fs::path kFixture = fs::path(TOVRANE_SOURCE_DIR) / "tests" / "services" / "fixtures" / "drop";
const fs::path kDragSource = fs::path(TOVRANE_SOURCE_DIR) / "tests" / "tools" / "drag-source";

void set_age(const fs::path& p, std::chrono::seconds by) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const struct timespec t = {now.tv_sec - static_cast<time_t>(by.count()), now.tv_nsec};
    const struct timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class NativeDropGui : public testing::Test {
protected:
    void SetUp() override {
        home_ = *platform::make_private_dir(fs::temp_directory_path(), "drop-gui-");
        fs::create_directories(home_ / "reports");
        fs::create_directories(home_ / "tmp");
        program_ = test_support::make_package(home_ / "package", kFixture);
    }
    void TearDown() override { fs::remove_all(home_); }

    ProgramRun::Options options() const {
        ProgramRun::Options o;
        o.env = {"TMPDIR=" + (home_ / "tmp").string(), "TOVRANE_TEST_REPORT_DIR=" + (home_ / "reports").string()};
        o.program = program_;
        return o;
    }

    std::vector<Json> events(const std::string& name) const {
        std::vector<Json> out;
        for (const auto& line : lines_of(read_text(home_ / "reports" / "events.jsonl"))) {
            auto v = base::json::parse(line);
            if (v && (*v)["event"] == name) out.push_back((*v)["payload"]);
        }
        return out;
    }

    fs::path drops() const { return home_ / ".tovrane-cn" / "local-folder-drops"; }

    // Drags `paths` from a drag source onto the middle of `target` and
    // returns the payload of the drop event the page then receives.
    Json drag_onto(ProgramRun& program, XDisplay& x, ::Window target, const std::vector<std::string>& paths) {
        const auto drops_before = events("tovrane-native-drop").size();
        const auto hovers_before = events("tovrane-native-drag-hover").size();
        platform::Command cmd(kDragSource.string());
        for (const auto& p : paths) cmd.arg(p);
        cmd.standard_output(platform::Stdio::null()).standard_error(platform::Stdio::null());
        auto source = platform::spawn(std::move(cmd));
        EXPECT_TRUE(source);
        if (!source) return nullptr;
        std::optional<::Window> source_window;
        // Found once the window manager shows it at its full size.
        std::optional<XDisplay::Rect> from;
        program.wait_for(
            [&] {
                source_window = x.find_window(source->id(), "drag-source");
                from = source_window ? x.geometry(*source_window) : std::nullopt;
                return from && from->width >= 150 && x.viewable(*source_window);
            },
            20s);
        std::this_thread::sleep_for(300ms);
        const auto to = x.geometry(target);
        EXPECT_TRUE(from && to);
        Json payload = nullptr;
        if (from && to) {
            const int sx = from->x + static_cast<int>(from->width / 2);
            const int sy = from->y + static_cast<int>(from->height / 2);
            const int tx = to->x + static_cast<int>(to->width / 2);
            const int ty = to->y + static_cast<int>(to->height / 2);
            test_support::xdotool({"mousemove", "--sync", std::to_string(sx), std::to_string(sy)});
            test_support::xdotool({"mousedown", "1"});
            // A drag starts once the pointer moved past the threshold, and
            // the target sees it only while it moves over it.
            // Ten steps, one every 60 ms, as a hand moves.
            int step = 0;
            (void)test_support::wait_until(
                [&] {
                    ++step;
                    test_support::xdotool({"mousemove", std::to_string(sx + (tx - sx) * step / 10),
                                           std::to_string(sy + (ty - sy) * step / 10)});
                    return step == 10;
                },
                30s, 60ms);
            test_support::xdotool({"mousemove", std::to_string(tx + 5), std::to_string(ty + 5)});
            // Released once the page has seen the drag over it.
            program.wait_for([&] { return events("tovrane-native-drag-hover").size() > hovers_before; }, 20s);
            test_support::xdotool({"mouseup", "1"});
            if (program.wait_for([&] { return events("tovrane-native-drop").size() > drops_before; }, 20s)) {
                payload = events("tovrane-native-drop").back();
            }
        }
        (void)source->kill();
        (void)source->wait();
        return payload;
    }

    std::vector<std::string> markers() const {
        std::vector<std::string> out;
        if (!fs::exists(drops())) return out;
        for (const auto& e : fs::directory_iterator(drops())) out.push_back(e.path().filename().string());
        return out;
    }

    fs::path home_;
    fs::path program_;
};

TEST_F(NativeDropGui, DroppedFilesAndFoldersReachThePageOfMain) {
    DesktopSession desktop(false);
    ASSERT_TRUE(desktop.ok());
    ProgramRun program(home_, options());
    XDisplay x;
    auto main = program.main_window(x);
    ASSERT_TRUE(main);
    ASSERT_TRUE(program.wait_for([&] { return !events("ready").empty(); })) << program.out() << program.err();

    const fs::path place = home_ / "place";
    fs::create_directories(place / "folder");
    std::ofstream(place / "a.txt") << "a";
    std::ofstream(place / "b.pdf") << "b";
    const Json first = drag_onto(program, x, *main,
                                 {(place / "a.txt").string(), (place / "folder").string(), (place / "b.pdf").string()});
    ASSERT_FALSE(first.is_null()) << program.err() << read_text(home_ / "reports" / "events.jsonl");
    EXPECT_EQ(first["files"], (Json{(place / "a.txt").string(), (place / "b.pdf").string()}));
    EXPECT_EQ(first["directories"], Json{(place / "folder").string()});
    EXPECT_EQ(first["rejected"], false);
    EXPECT_EQ(first["position"]["space"], "physical");
    ASSERT_EQ(first["folders"].size(), 1u);
    const std::string marker = first["folders"][0];
    EXPECT_TRUE(std::regex_match(marker, std::regex("[0-9a-f-]{36}"))) << marker;
    EXPECT_EQ(read_text(drops() / marker), (place / "folder").string());
    // The pointer was over the page before the drop.
    const auto hovers = events("tovrane-native-drag-hover");
    ASSERT_FALSE(hovers.empty());
    EXPECT_EQ(hovers.front()["space"], "physical");

    // Twenty folders: sixteen markers. Markers of an earlier drop go once
    // they are older than two minutes; the recent one stays far enough
    // inside them that however long the drag takes cannot age it out.
    std::vector<std::string> folders;
    for (int i = 0; i < 20; ++i) {
        fs::create_directories(place / ("d" + std::to_string(i)));
        folders.push_back((place / ("d" + std::to_string(i))).string());
    }
    std::ofstream(drops() / "recent") << "x";
    set_age(drops() / marker, 121s);
    set_age(drops() / "recent", 30s);
    const Json many = drag_onto(program, x, *main, folders);
    ASSERT_FALSE(many.is_null());
    EXPECT_EQ(many["folders"].size(), 16u);
    EXPECT_EQ(many["directories"].size(), 16u);
    EXPECT_EQ(many["rejected"], true);
    EXPECT_FALSE(fs::exists(drops() / marker));
    EXPECT_TRUE(fs::exists(drops() / "recent"));
    EXPECT_EQ(markers().size(), 17u);

    // A name that is not text is refused; the rest still arrives.
    const std::string odd = (place / "caf").string() + "\xff.txt";
    std::ofstream(odd) << "x";
    const Json mixed = drag_onto(program, x, *main, {odd, (place / "a.txt").string()});
    ASSERT_FALSE(mixed.is_null()) << program.err();
    EXPECT_EQ(mixed["files"], Json{(place / "a.txt").string()});
    EXPECT_EQ(mixed["rejected"], true);
    EXPECT_EQ(markers().size(), 17u);
}

}  // namespace
