// The framework's core modules (event, window, webview, app, path, image,
// resources) and the window-state commands, served by the headless backend
// as a page would call them.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fw/core/path_module.h"
#include "platform/fw/headless/headless_app.h"
#include "platform/fw/window_state.h"
#include "platform/known_folders.h"
#include "platform/private_files.h"
#include "platform/screen_capture.h"

namespace {

namespace fs = std::filesystem;
using base::json::Json;
using fw::headless::HeadlessApp;
using testing::HasSubstr;

// These tests drive the core modules the way a page does. build() makes a headless application
// with the windows "main" and "overlay", call() sends one "plugin:module|command" to the plugin on
// behalf of a named window, and ok() or err() checks the outcome and unwraps the value. Effects
// are then read back through query commands, through the application object, or from the scripts
// run in a window, which callbacks_in() turns into short texts. State lives in the application a
// test builds, so the order of calls matters within a test: event ids, resource ids and window
// changes carry over from one call to the next.
constexpr const char* ORIGIN = "http://127.0.0.1:3416/chat";

// Sizes here are logical. At a scale factor of 2 the 800x600 window reports an inner size of
// 1600x1200, which the window tests rely on.
fw::WindowConfig window(const std::string& label) {
    fw::WindowConfig w;
    w.label = label;
    w.width = 800;
    w.height = 600;
    return w;
}

// Both arguments are taken by value and moved on, so a test that needs plugins or a special
// monitor prepares them first and hands them over. The windows are opened here from the
// configuration, which is why tests can use "main" and "overlay" at once.
std::shared_ptr<HeadlessApp> build(fw::headless::Options options = {}, fw::Builder builder = {}) {
    fw::AppConfig c;
    c.product_name = "Tovrane";
    c.version = "0.6.17";
    c.identifier = "org.example.core";
    c.windows = {window("main"), window("overlay")};
    auto app = HeadlessApp::build(std::move(builder), std::move(c), std::move(options));
    // The check is not fatal because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(app.ok());
    (*app)->handle();
    for (const auto& w : (*app)->config().windows) EXPECT_TRUE((*app)->create_window(w, nullptr).ok());
    return *app;
}

// Calls "plugin:{module}|{command}" from window `from` as its page would.
fw::InvokeResponse call(const std::shared_ptr<HeadlessApp>& app, const std::string& from, const std::string& key,
                        Json args = Json::object()) {
    // The key splits at the bar, and the module name starts after the 7 characters of "plugin:".
    // For "plugin:path|join" the bar is at 11, so the module is the 4 characters "path" and the
    // command is what follows position 11.
    const auto bar = key.find('|');
    const std::string module = key.substr(7, bar - 7);
    fw::Invocation inv{from, ORIGIN, key, std::move(args), app};
    // This answer stands if the plugin accepts the command but never responds, so a silent command
    // shows up as the error "no answer".
    fw::InvokeResponse out{false, "no answer"};
    // The responder writes into a local variable, so the plugin has to answer before
    // handle_command returns.
    fw::Responder respond = [&](fw::InvokeResponse r) { out = std::move(r); };
    fw::Plugin* plugin = app->plugin(module);
    // An unknown module and a command its plugin does not take give the same "not found" error.
    if (plugin == nullptr || !plugin->handle_command(key.substr(bar + 1), inv, respond)) {
        return {false, "Command " + key + " not found"};
    }
    return out;
}

// A failed call is reported with its error text, but the value is still returned and the test goes
// on. Calls whose result is dropped use this just to check that the command succeeded.
Json ok(const fw::InvokeResponse& r) {
    EXPECT_TRUE(r.ok) << r.value_text();
    return Json(r.value);
}

// A string error comes back without JSON quotes so it can be compared with plain text; another
// kind of value is returned as its text form.
std::string err(const fw::InvokeResponse& r) {
    EXPECT_FALSE(r.ok) << r.value_text();
    return r.value.is_string() ? r.value.get<std::string>() : r.value_text();
}

// ---------------------------------------------------------------- path

TEST(CorePath, TextOperationsFollowThePathRules) {
    auto app = build();
    struct Case {
        const char* command;
        Json args;
        Json answer;  // a string: the error, when `fails`
        bool fails = false;
    };
    // Normalizing drops "." and doubled slashes, lets ".." take away the part before it, and keeps
    // a trailing slash. In "../a/../../b" the first ".." has nothing to remove and stays, "a" is
    // cancelled, and the next ".." stays too, giving "../../b"; at the root ".." has no effect. In
    // join an absolute part does not start over: "a", "", "/b", "../c" becomes "a/c". A leading
    // dot, as in ".bashrc", does not begin an extension.
    const std::vector<Case> cases = {
        {"normalize", {{"path", "/a/./b/../c//d/"}}, "/a/c/d/"},
        {"normalize", {{"path", "../a/../../b"}}, "../../b"},
        {"normalize", {{"path", "/.."}}, "/"},
        {"normalize", {{"path", ""}}, "."},
        {"join", {{"paths", {"a", "", "/b", "../c"}}}, "a/c"},
        {"join", {{"paths", Json::array()}}, "."},
        {"dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
        {"dirname", {{"path", "/"}}, "path does not have a parent", true},
        {"extname", {{"path", "/a/archive.tar.gz"}}, "gz"},
        {"extname", {{"path", "/a/.bashrc"}}, "path does not have an extension", true},
        {"basename", {{"path", "/a/report.pdf/"}}, "report.pdf"},
        {"basename", {{"path", "/a/report.pdf"}, {"ext", ".pdf"}}, "report"},
        {"basename", {{"path", "/a/.."}}, "path does not have a basename", true},
        {"is_absolute", {{"path", "/x"}}, true},
        {"is_absolute", {{"path", "x/y"}}, false},
    };
    for (const auto& c : cases) {
        const auto r = call(app, "main", std::string("plugin:path|") + c.command, c.args);
        // The trace names the command and its arguments, since the cases share the same two checks
        // and a failure would otherwise not tell which row it came from.
        SCOPED_TRACE(std::string(c.command) + " " + base::json::dump(c.args));
        if (c.fails) {
            EXPECT_EQ(err(r), c.answer.get<std::string>());
        } else {
            EXPECT_EQ(ok(r), c.answer);
        }
    }
    // Unlike join, resolve starts over at an absolute part: "/tmp" discards "/srv/x/../y", and the
    // trailing slash of "z/" is dropped.
    EXPECT_EQ(ok(call(app, "main", "plugin:path|resolve", {{"paths", {"/srv", "x", "../y", "/tmp", "z/"}}})), "/tmp/z");
}

TEST(CorePath, ResolveDirectoryAnswersTheBaseFoldersAndRefusesBadNumbers) {
    auto app = build();
    const fs::path home = getenv("HOME");
    // The page names a base folder by number, so the numbers used below are part of the interface
    // and must keep their meaning.
    const auto dir = [&](int n) { return call(app, "main", "plugin:path|resolve_directory", {{"directory", n}}); };
    EXPECT_EQ(ok(dir(21)), home.string());  // Home
    EXPECT_EQ(ok(dir(12)), platform::temp_dir());
    // AppData, AppLocalData, AppLog: the application's own folders.
    EXPECT_EQ(ok(dir(14)), app->app_data_dir()->string());
    EXPECT_EQ(ok(dir(15)), app->app_local_data_dir()->string());
    EXPECT_EQ(ok(dir(17)), app->app_log_dir()->string());
    // The optional path is appended to the base folder. Neither "db" nor the file is created here,
    // so the answer does not depend on their existence.
    EXPECT_EQ(ok(call(app, "main", "plugin:path|resolve_directory", {{"directory", 14}, {"path", "db/x.json"}})),
              (*app->app_data_dir() / "db/x.json").string());
    // No resource folder on this application.
    EXPECT_THAT(err(dir(11)), HasSubstr("unknown path"));
    // Three argument failures have their own wording: a number that names no folder, a value of
    // the wrong type, and a missing key. Pages see these texts, so they are compared in full.
    EXPECT_EQ(err(dir(99)),
              "invalid args `directory` for command `resolve_directory`: invalid value: integer `99`, expected a base "
              "directory");
    // A numeric string is not converted, although 14 as a number is accepted above.
    EXPECT_EQ(err(call(app, "main", "plugin:path|resolve_directory", {{"directory", "14"}})),
              "invalid args `directory` for command `resolve_directory`: invalid type: string \"14\", expected u64");
    EXPECT_EQ(err(call(app, "main", "plugin:path|basename", Json::object())),
              "invalid args `path` for command `basename`: command basename missing required key path");
}

// ---------------------------------------------------------------- event

// The listener callbacks run in `label`'s page so far, as "handler:payload".
std::vector<std::string> callbacks_in(const std::shared_ptr<HeadlessApp>& app, const std::string& label) {
    // The list covers the scripts the window has recorded since it was made, not just those since
    // the last call, so the tests compare whole lists, sizes or the last entry.
    std::vector<std::string> out;
    for (const auto& s : app->window(label)->scripts()) {
        // One script may hold several callbacks, so the search resumes just after the start of the
        // previous match.
        for (std::size_t at = s.find("__callback("); at != std::string::npos; at = s.find("__callback(", at + 1)) {
            const auto comma = s.find(',', at);
            // The message is the text between the first comma and the next ");". A payload that
            // itself contains ");" would be cut short and fail to parse, so the payloads in these
            // tests avoid it.
            const auto end = s.find(");", comma);
            auto message = base::json::parse(s.substr(comma + 1, end - comma - 1));
            EXPECT_TRUE(message.ok()) << s;
            // The failure has been recorded above; skipping the entry avoids reading a message
            // that was not parsed.
            if (!message) continue;
            // "__callback(" is 11 characters long, so the handler number runs from there to the
            // comma. Handler 7 with payload 1 becomes "7:1", and a string payload keeps its JSON
            // quotes.
            out.push_back(s.substr(at + 11, comma - at - 11) + ":" + base::json::dump((*message)["payload"]));
        }
    }
    return out;
}

TEST(CoreEvent, ListenersHearWhatReachesTheirTarget) {
    auto app = build();
    const Json any = {{"kind", "Any"}};
    // The answer is the event id, which is separate from the page's handler number: handler 7 gets
    // id 1 here, and the overlay's handler 3 gets id 2, so ids are counted across windows.
    ASSERT_EQ(ok(call(app, "main", "plugin:event|listen", {{"event", "note"}, {"target", any}, {"handler", 7}})), 1);
    const Json own = {{"kind", "WebviewWindow"}, {"label", "overlay"}};
    ASSERT_EQ(ok(call(app, "overlay", "plugin:event|listen", {{"event", "note"}, {"target", own}, {"handler", 3}})), 2);

    // A plain emit goes to both listeners, giving "7:1" in main and "3:1" in overlay, whichever
    // window sent it.
    ok(call(app, "overlay", "plugin:event|emit", {{"event", "note"}, {"payload", 1}}));
    // A label reaches that window's listeners and those listening to any target.
    ok(call(app, "main", "plugin:event|emit_to", {{"target", "main"}, {"event", "note"}, {"payload", 2}}));
    // Aimed at the overlay window, payload 3 reaches its own listener and also the one in main,
    // because that one listens to any target.
    ok(call(app, "main", "plugin:event|emit_to", {{"target", own}, {"event", "note"}, {"payload", 3}}));
    // No one listens to this name, so payload 4 must appear in neither list.
    ok(call(app, "main", "plugin:event|emit", {{"event", "other"}, {"payload", 4}}));
    EXPECT_EQ(callbacks_in(app, "main"), (std::vector<std::string>{"7:1", "7:2", "7:3"}));
    EXPECT_EQ(callbacks_in(app, "overlay"), (std::vector<std::string>{"3:1", "3:3"}));
    // The program's own events reach the registered listeners too.
    ASSERT_TRUE(app->emit("note", "native").ok());
    EXPECT_EQ(callbacks_in(app, "main").back(), "7:\"native\"");

    // Listeners are removed by event id, so this takes away handler 7 in main and leaves the
    // overlay's handler 3.
    ok(call(app, "main", "plugin:event|unlisten", {{"event", "note"}, {"eventId", 1}}));
    ok(call(app, "main", "plugin:event|emit", {{"event", "note"}}));
    // Main keeps the four callbacks it had before the unlisten: payloads 1, 2, 3 and "native". The
    // overlay still hears the event, and a missing payload arrives as null.
    EXPECT_EQ(callbacks_in(app, "main").size(), 4u);
    EXPECT_EQ(callbacks_in(app, "overlay").back(), "3:null");
}

// A new page numbers its callbacks from 1 again: what the old page registered
// must not call into it.
TEST(CoreEvent, ANewPageDoesNotInheritTheOldPagesListeners) {
    auto app = build();
    ok(call(app, "main", "plugin:event|listen", {{"event", "note"}, {"target", {{"kind", "Any"}}}, {"handler", 1}}));
    // The listeners go when a load starts, not when it finishes. Otherwise the event below would
    // call handler 1, a number the next page may already have given to another callback.
    app->window("main")->page_load(fw::PageLoadEvent::Kind::Started, "http://127.0.0.1:3416/next");
    ASSERT_TRUE(app->emit("note", 5).ok());
    EXPECT_TRUE(callbacks_in(app, "main").empty());
}

TEST(CoreEvent, BadNamesAndTargetsAreArgumentErrors) {
    auto app = build();
    // The space is what makes this name invalid; the permitted characters are listed in the error.
    EXPECT_EQ(err(call(app, "main", "plugin:event|emit", {{"event", "a b"}})),
              "invalid args `event` for command `emit`: only alphanumeric, '-', '/', ':', '_' permitted for event names");
    EXPECT_THAT(err(call(app, "main", "plugin:event|listen",
                         {{"event", "x"}, {"target", {{"kind", "Nowhere"}}}, {"handler", 1}})),
                HasSubstr("invalid args `target` for command `listen`: unknown variant `Nowhere`"));
    // A bare string is accepted as a target, so the error is about the handler: ids are unsigned
    // and -1 is refused rather than wrapped.
    EXPECT_EQ(err(call(app, "main", "plugin:event|listen", {{"event", "x"}, {"target", "main"}, {"handler", -1}})),
              "invalid args `handler` for command `listen`: invalid value: integer `-1`, expected u32");
    // Arguments are checked before anything is sent, so the refused emit leaves no trace.
    EXPECT_TRUE(app->emitted().empty());
}

// ---------------------------------------------------------------- window

TEST(CoreWindow, QueriesAnswerForAnyWindowAndChangesOnlyForTheCallersOwn) {
    fw::headless::Options options;
    // A factor other than 1 makes logical and physical values differ, so a missing or doubled
    // conversion shows in the numbers below.
    options.monitors[0].scale_factor = 2.0;
    auto app = build(options);
    EXPECT_EQ(ok(call(app, "main", "plugin:window|is_visible")), true);
    EXPECT_EQ(ok(call(app, "main", "plugin:window|get_all_windows")), Json::array({"main", "overlay"}));
    // A window may ask about another one by label. The answer is physical: 800x600 times 2 is
    // 1600x1200.
    EXPECT_EQ(ok(call(app, "main", "plugin:window|inner_size", {{"label", "overlay"}})),
              Json({{"width", 1600}, {"height", 1200}}));

    ok(call(app, "main", "plugin:window|hide"));
    EXPECT_EQ(ok(call(app, "overlay", "plugin:window|is_visible", {{"label", "main"}})), false);
    // The refusal depends on who calls, not on whether the label exists: overlay could read main's
    // visibility just above. The query that follows from main shows it is still hidden, so nothing
    // was changed before the error.
    EXPECT_EQ(err(call(app, "overlay", "plugin:window|show", {{"label", "main"}})),
              "window `main` may only be changed by its own page, not by `overlay`");
    EXPECT_EQ(ok(call(app, "main", "plugin:window|is_visible")), false);
    EXPECT_EQ(err(call(app, "main", "plugin:window|title", {{"label", "gone"}})), "window not found");

    // Logical values are scaled by the window's scale factor.
    ok(call(app, "main", "plugin:window|set_position", {{"value", {{"Logical", {{"x", 10}, {"y", 20}}}}}}));
    // A size or position may come as a single key naming the unit, as above, or as separate "type"
    // and "data" fields. Physical values are not scaled, so 640x480 is read back unchanged, while
    // the logical position 10,20 becomes 20,40.
    ok(call(app, "main", "plugin:window|set_size", {{"value", {{"type", "Physical"}, {"data", {{"width", 640}, {"height", 480}}}}}}));
    EXPECT_EQ(ok(call(app, "main", "plugin:window|outer_position")), Json({{"x", 20}, {"y", 40}}));
    EXPECT_EQ(ok(call(app, "main", "plugin:window|inner_size")), Json({{"width", 640}, {"height", 480}}));
    // An incomplete size is refused as a whole; the missing height is not filled in from the
    // current one.
    EXPECT_THAT(err(call(app, "main", "plugin:window|set_size", {{"value", {{"Physical", {{"width", 1}}}}}})),
                HasSubstr("invalid args `value` for command `set_size`: missing field `height`"));

    // The toggle goes by the window's current state, so it is called twice to check both
    // directions.
    ok(call(app, "main", "plugin:window|internal_toggle_maximize"));
    EXPECT_EQ(ok(call(app, "main", "plugin:window|is_maximized")), true);
    ok(call(app, "main", "plugin:window|internal_toggle_maximize"));
    EXPECT_EQ(ok(call(app, "main", "plugin:window|is_maximized")), false);

    const Json monitor = ok(call(app, "main", "plugin:window|monitor_from_point", {{"x", 100}, {"y", 100}}));
    EXPECT_EQ(monitor["name"], "HEADLESS-1");
    // The work area is the part of the monitor a window may use, so its height can be less than
    // that of the monitor.
    EXPECT_EQ(monitor["workArea"]["size"], Json({{"width", 1920}, {"height", 1040}}));
    // A point left of the monitor is on none, which is a successful null answer and not an error.
    EXPECT_EQ(ok(call(app, "main", "plugin:window|monitor_from_point", {{"x", -5}, {"y", 100}})), nullptr);
    EXPECT_EQ(err(call(app, "main", "plugin:window|activity_name")), "a window's activity name is not supported on Linux");
}

TEST(CoreWindow, CloseAsksTheCloseHandlersFirst) {
    auto app = build();
    // The handler captures this flag by reference, so changing it later changes what the same
    // handler decides.
    bool keep = true;
    // The handle is kept because, once the window is closed, looking it up by label finds nothing
    // and destroyed() could no longer be asked.
    const auto overlay = app->window("overlay");
    overlay->on_window_event([&](fw::Window&, const fw::WindowEvent& e) {
        if (e.kind == fw::WindowEvent::Kind::CloseRequested && keep) e.prevent_close();
    });
    // The command succeeds even though the handler keeps the window open: closing is a request,
    // and a prevented close is not an error.
    ok(call(app, "overlay", "plugin:window|close"));
    EXPECT_FALSE(overlay->destroyed());
    keep = false;
    ok(call(app, "overlay", "plugin:window|close"));
    EXPECT_TRUE(overlay->destroyed());
    EXPECT_FALSE(app->window("overlay"));
}

// ---------------------------------------------------------------- webview

TEST(CoreWebview, CreateOpensAWindowUnderTheNamedLabel) {
    auto app = build();
    ok(call(app, "main", "plugin:webview|create_webview_window",
            {{"options", {{"label", "agent-debug"}, {"url", "/debug?x=1"}, {"title", "Debug"}, {"width", 300},
                          {"height", 200}, {"visible", false}}}}));
    auto created = app->window("agent-debug");
    ASSERT_TRUE(created);
    // The page gives only a path and query; the window gets a full address with the same host and
    // port as ORIGIN, and "/debug" in place of "/chat".
    EXPECT_EQ(*created->url(), "http://127.0.0.1:3416/debug?x=1");
    EXPECT_EQ(*created->title(), "Debug");
    EXPECT_EQ(*created->is_visible(), false);
    EXPECT_EQ(ok(call(app, "agent-debug", "plugin:webview|webview_size")), Json({{"width", 300}, {"height", 200}}));
    // The two windows from build() and the new one make three.
    EXPECT_EQ(ok(call(app, "main", "plugin:webview|get_all_webviews")).size(), 3u);

    // A label identifies one window, so a second "main" is refused instead of replacing the first.
    EXPECT_EQ(err(call(app, "main", "plugin:webview|create_webview_window", {{"options", {{"label", "main"}}}})),
              "a window with label `main` already exists");
    EXPECT_THAT(err(call(app, "main", "plugin:webview|create_webview_window", {{"options", {{"label", "a b"}}}})),
                HasSubstr("Window labels must only include alphanumeric characters"));
    EXPECT_THAT(err(call(app, "main", "plugin:webview|create_webview_window",
                         {{"options", {{"label", "x"}, {"width", "wide"}}}})),
                HasSubstr("invalid args `options` for command `create_webview_window`: `width`: invalid type"));
    // Bad options are found before the window is made, so the label "x" stays free.
    EXPECT_FALSE(app->window("x"));

    ok(call(app, "agent-debug", "plugin:webview|internal_toggle_devtools"));
    ok(call(app, "agent-debug", "plugin:webview|set_webview_size", {{"value", {{"Physical", {{"width", 50}, {"height", 60}}}}}}));
    // The headless backend records what it was asked to do. The superset check ignores order and
    // other operations, so further recorded calls do not break this test.
    EXPECT_THAT(created->operations(), testing::IsSupersetOf({"devtools(open)", "set_webview_size(50x60)"}));
}

// ---------------------------------------------------------------- image, resources, app

TEST(CoreImage, ImagesBelongToTheWindowThatMadeThem) {
    auto app = build();
    // An image takes four bytes a pixel, so these 8 bytes fit 2x1. The 3x1 image tried below would
    // need 12 and is refused.
    const Json pixels = Json::array({1, 2, 3, 4, 5, 6, 7, 8});
    const Json rid = ok(call(app, "main", "plugin:image|new", {{"rgba", pixels}, {"width", 2}, {"height", 1}}));
    EXPECT_EQ(ok(call(app, "main", "plugin:image|size", {{"rid", rid}})), Json({{"width", 2}, {"height", 1}}));
    EXPECT_EQ(ok(call(app, "main", "plugin:image|rgba", {{"rid", rid}})), pixels);
    // Another window gets the error for an invalid id, not one that reveals that the image exists
    // elsewhere.
    EXPECT_EQ(err(call(app, "overlay", "plugin:image|rgba", {{"rid", rid}})),
              "resource id " + base::json::dump(rid) + " is invalid");
    EXPECT_THAT(err(call(app, "main", "plugin:image|new", {{"rgba", pixels}, {"width", 3}, {"height", 1}})),
                HasSubstr("invalid image"));

    // Images are released through the resources module, not the image module. Afterwards the id is
    // invalid for both, so closing it twice is an error.
    ok(call(app, "main", "plugin:resources|close", {{"rid", rid}}));
    EXPECT_THAT(err(call(app, "main", "plugin:image|size", {{"rid", rid}})), HasSubstr("is invalid"));
    EXPECT_THAT(err(call(app, "main", "plugin:resources|close", {{"rid", rid}})), HasSubstr("is invalid"));
}

TEST(CoreImage, PngBytesAndFilesAreDecoded) {
    auto app = build();
    platform::capture::RgbaImage image;
    image.width = 2;
    image.height = 2;
    // Four pixels of four bytes. The last one is half transparent, so the comparison below would
    // fail if decoding multiplied the colours by alpha or dropped it.
    image.pixels = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 128};
    const auto png = platform::capture::encode_png(image);
    ASSERT_TRUE(png.ok());
    Json bytes = Json::array();
    // The page sends bytes as an array of numbers; the unsigned type keeps values above 127 from
    // turning negative.
    for (unsigned char b : *png) bytes.push_back(b);
    const Json rid = ok(call(app, "main", "plugin:image|from_bytes", {{"bytes", bytes}}));
    EXPECT_EQ(ok(call(app, "main", "plugin:image|rgba", {{"rid", rid}})), Json(image.pixels));

    // The process id keeps test processes running at the same time from using the same file.
    const fs::path file = fs::temp_directory_path() / ("core-image-" + std::to_string(::getpid()) + ".png");
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // flushed and closed before the command reads it.
    std::ofstream(file, std::ios::binary) << *png;
    const Json from_file = ok(call(app, "main", "plugin:image|from_path", {{"path", file.string()}}));
    EXPECT_EQ(ok(call(app, "main", "plugin:image|size", {{"rid", from_file}})), Json({{"width", 2}, {"height", 2}}));
    // The file is removed here, before the last check, which uses the same path to get the error
    // for a missing file.
    fs::remove(file);
    EXPECT_THAT(err(call(app, "main", "plugin:image|from_bytes", {{"bytes", {1, 2, 3}}})), HasSubstr("invalid image"));
    EXPECT_EQ(err(call(app, "main", "plugin:image|from_path", {{"path", file.string()}})),
              "No such file or directory (os error 2)");
}

TEST(CoreApp, AnswersTheApplicationsIdentity) {
    auto app = build();
    // The version, name and identifier come from the configuration that build() fills in.
    EXPECT_EQ(ok(call(app, "main", "plugin:app|version")), "0.6.17");
    EXPECT_EQ(ok(call(app, "main", "plugin:app|name")), "Tovrane");
    EXPECT_EQ(ok(call(app, "main", "plugin:app|identifier")), "org.example.core");
    EXPECT_EQ(ok(call(app, "main", "plugin:app|supports_multiple_windows")), true);
    // With no bundle type the command still succeeds and answers null.
    EXPECT_EQ(ok(call(app, "main", "plugin:app|bundle_type")), nullptr);
    EXPECT_EQ(err(call(app, "main", "plugin:app|register_listener", {{"event", "back-button"}, {"handler", 1}})),
              "listening to the app event `back-button` is not supported on Linux");
}

TEST(WindowStateCommands, SaveAndRestoreTheCallersWindow) {
    const auto dir = platform::make_private_dir(fs::temp_directory_path(), "core-state-");
    ASSERT_TRUE(dir.ok());
    // The variable moves the application's data folder into the test's own directory, so it has to
    // be set before the application is built and saves anything.
    setenv("APPDATA", dir->c_str(), 1);
    fw::Builder builder;
    fw::WindowStatePlugin::Options options;
    options.flags = fw::state_flags::SIZE;
    // Plugins are registered on the builder, so this has to come before build(); call() then finds
    // it under "window-state".
    builder.plugin(std::make_unique<fw::WindowStatePlugin>(options));
    auto app = build({}, std::move(builder));
    EXPECT_EQ(ok(call(app, "main", "plugin:window-state|filename")), ".window-state.json");
    ASSERT_TRUE(app->window("main")->set_size({500, 400}).ok());
    ok(call(app, "main", "plugin:window-state|save_window_state", {{"flags", 1}}));
    EXPECT_TRUE(fs::exists(fs::path(*dir) / "org.example.core" / ".window-state.json"));
    // The size is changed after saving so that the restore has something to undo; without this the
    // check for 500x400 would pass even if nothing was restored.
    ASSERT_TRUE(app->window("main")->set_size({900, 900}).ok());
    ok(call(app, "main", "plugin:window-state|restore_state", {{"label", "main"}, {"flags", 1}}));
    EXPECT_EQ(*app->window("main")->inner_size(), (fw::PhysicalSize{500, 400}));
    // Restoring changes a window, so it follows the same ownership rule as the window commands.
    EXPECT_EQ(err(call(app, "overlay", "plugin:window-state|restore_state", {{"label", "main"}, {"flags", 1}})),
              "window `main` may only be changed by its own page, not by `overlay`");
    // The environment belongs to the whole process, so the variable is taken back for the tests
    // that run after this one.
    unsetenv("APPDATA");
    fs::remove_all(*dir);
}

}  // namespace
