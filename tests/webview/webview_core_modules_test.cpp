// The framework's core modules (event, window, webview, app, path, image,
// resources, menu, tray) and the window-state commands, served by the
// headless backend as a page would call them.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "webview/core/path_module.h"
#include "webview/headless/headless_app.h"
#include "webview/plugins/window_state.h"
#include "platform/files/known_folders.h"
#include "platform/files/private_files.h"
#include "platform/desktop/screen_capture.h"
#include "tests/support/page_callbacks.h"

namespace {

namespace fs = std::filesystem;
using base::json::Json;
using fw::headless::HeadlessApp;
using testing::HasSubstr;

// Every command sent through call() carries this as its page's address. The page_load tests move
// to another path on the same host and port.
constexpr const char* ORIGIN = "http://127.0.0.1:3416/chat";

// Width and height are logical units. On a monitor with a scale factor of 2.0, the 800x600 set
// here is reported by inner_size as 1600x1200 physical pixels.
fw::WindowConfig window(const std::string& label) {
    fw::WindowConfig w;
    w.label = label;
    w.width = 800;
    w.height = 600;
    return w;
}

// Builds the app and opens its two windows, so tests can call commands from "main" and "overlay"
// straight away. Plugins and monitor settings have to be in `builder` and `options` beforehand,
// because both are moved into the app. The checks are EXPECT rather than ASSERT because a fatal
// gtest assertion can only be used in a function that returns void.
std::shared_ptr<HeadlessApp> build(fw::headless::Options options = {}, fw::Builder builder = {}) {
    fw::AppConfig c;
    c.product_name = "Tovrane";
    c.version = "0.6.17";
    c.identifier = "org.example.core";
    // The window tests rely on these two labels and on this order: get_all_windows is expected to
    // answer ["main","overlay"], and get_all_webviews counts three once one more window is
    // created.
    c.windows = {window("main"), window("overlay")};
    auto app = HeadlessApp::build(std::move(builder), std::move(c), std::move(options));
    EXPECT_TRUE(app.ok());
    (*app)->handle();
    // The windows are opened here one by one from the app's own configuration, so a test that adds
    // a window to the list above gets it opened as well.
    for (const auto& w : (*app)->config().windows) EXPECT_TRUE((*app)->create_window(w, nullptr).ok());
    return *app;
}

// Calls "plugin:{module}|{command}" from window `from` as its page would.
fw::InvokeResponse call(const std::shared_ptr<HeadlessApp>& app, const std::string& from, const std::string& key,
                        Json args = Json::object()) {
    // The key has to contain a bar and start with "plugin:", whose 7 characters are skipped. For
    // "plugin:path|join" the bar is at 11, so the module is the 4 characters from 7, "path", and
    // the command is what follows the bar, "join".
    const auto bar = key.find('|');
    const std::string module = key.substr(7, bar - 7);
    // The invocation keeps the whole key, while the plugin is handed just the command part. `from`
    // is the calling window's label, which decides what the caller may change and which resource
    // ids it can use.
    fw::Invocation inv{from, ORIGIN, key, std::move(args), app};
    // This answer stands if a plugin accepts the command but never responds, so such a command
    // shows up as a failure with the text "no answer" instead of passing unnoticed.
    fw::InvokeResponse out{false, "no answer"};
    // The responder writes into a local by reference, so it has to run before call() returns. A
    // command that answered later, from another thread or a queued task, could not be tested
    // through this helper.
    fw::Responder respond = [&](fw::InvokeResponse r) { out = std::move(r); };
    fw::Plugin* plugin = app->plugin(module);
    // An unknown module and a module that does not know the command give the same "not found"
    // answer. A false from handle_command means the command is unknown; a known command that fails
    // returns true and reports its error through the responder.
    if (plugin == nullptr || !plugin->handle_command(key.substr(bar + 1), inv, respond)) {
        return {false, "Command " + key + " not found"};
    }
    return out;
}

// Expects success and hands back the value. The check is not fatal, so after a failure the caller
// still gets the response's value, and its own comparison normally fails too; the message logged
// here shows the real error.
Json ok(const fw::InvokeResponse& r) {
    EXPECT_TRUE(r.ok) << r.value_text();
    return Json(r.value);
}

// Expects failure and hands back its text. A string error is returned bare, without JSON quotes,
// so tests can compare it with plain text; an error of another type is returned in its printed
// form.
std::string err(const fw::InvokeResponse& r) {
    EXPECT_FALSE(r.ok) << r.value_text();
    return r.value.is_string() ? r.value.get<std::string>() : r.value_text();
}

// ---------------------------------------------------------------- path

TEST(CorePath, TextOperationsFollowThePathRules) {
    auto app = build();
    // `answer` does double duty: with `fails` false it is the exact JSON value expected, otherwise
    // it is the error text.
    struct Case {
        const char* command;
        Json args;
        Json answer;  // a string: the error, when `fails`
        bool fails = false;
    };
    // In the first row "." is dropped, ".." cancels "b", the double slash collapses and the
    // trailing slash stays, giving "/a/c/d/". In the second, ".." cancels "a" but the leading ones
    // have nothing to cancel and are kept. ".." at the root stays at the root. For join, the empty
    // part is skipped and "/b" does not restart the path: a/b/../c becomes "a/c".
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
        // The trace names the command and its arguments, so a failure reported inside ok() or
        // err(), which all rows share, can be tied to its row.
        SCOPED_TRACE(std::string(c.command) + " " + base::json::dump(c.args));
        if (c.fails) {
            EXPECT_EQ(err(r), c.answer.get<std::string>());
        } else {
            EXPECT_EQ(ok(r), c.answer);
        }
    }
    // Unlike join, resolve starts over at an absolute part: "/tmp" discards "/srv", "x" and
    // "../y". The trailing slash of "z/" is dropped, which normalize would have kept.
    EXPECT_EQ(ok(call(app, "main", "plugin:path|resolve", {{"paths", {"/srv", "x", "../y", "/tmp", "z/"}}})), "/tmp/z");
}

TEST(CorePath, ResolveDirectoryAnswersTheBaseFoldersAndRefusesBadNumbers) {
    auto app = build();
    // The test needs HOME in the environment, since getenv returns null for an unset variable and
    // a path cannot be built from null.
    const fs::path home = getenv("HOME");
    // Sends the folder as a JSON integer. The case where it arrives as a string is called
    // separately below, because this helper cannot express it.
    const auto dir = [&](int n) { return call(app, "main", "plugin:path|resolve_directory", {{"directory", n}}); };
    EXPECT_EQ(ok(dir(21)), home.string());  // Home
    EXPECT_EQ(ok(dir(12)), platform::temp_dir());
    // AppData, AppLocalData, AppLog: the application's own folders.
    EXPECT_EQ(ok(dir(14)), app->app_data_dir()->string());
    EXPECT_EQ(ok(dir(15)), app->app_local_data_dir()->string());
    EXPECT_EQ(ok(dir(17)), app->app_log_dir()->string());
    // The optional `path` is appended to the base folder. It need not exist: nothing here creates
    // db/x.json.
    EXPECT_EQ(ok(call(app, "main", "plugin:path|resolve_directory", {{"directory", 14}, {"path", "db/x.json"}})),
              (*app->app_data_dir() / "db/x.json").string());
    // No resource folder on this application.
    EXPECT_THAT(err(dir(11)), HasSubstr("unknown path"));
    // Three kinds of bad argument are told apart: a number of the right type that names no folder
    // (99), a value of the wrong type (the string "14", though 14 itself is valid), and a required
    // key that is missing.
    EXPECT_EQ(err(dir(99)),
              "invalid args `directory` for command `resolve_directory`: invalid value: integer `99`, expected a base "
              "directory");
    EXPECT_EQ(err(call(app, "main", "plugin:path|resolve_directory", {{"directory", "14"}})),
              "invalid args `directory` for command `resolve_directory`: invalid type: string \"14\", expected u64");
    EXPECT_EQ(err(call(app, "main", "plugin:path|basename", Json::object())),
              "invalid args `path` for command `basename`: command basename missing required key path");
}

// ---------------------------------------------------------------- event

// The listener callbacks run in `label`'s page so far, as "handler:payload".
std::vector<std::string> callbacks_in(const std::shared_ptr<HeadlessApp>& app, const std::string& label) {
    // The list covers the callbacks found in the window's recorded scripts in order, so it grows
    // during a test and later checks look at its end or its size. The payload is dumped as JSON: a
    // string keeps its quotes and a missing payload reads "null". The window has to exist, as the
    // lookup is used unchecked.
    std::vector<std::string> out;
    for (const auto& c : test_support::page_callbacks(app->window(label)->scripts())) {
        out.push_back(std::to_string(c.handler) + ":" + base::json::dump(c.value["payload"]));
    }
    return out;
}

TEST(CoreEvent, ListenersHearWhatReachesTheirTarget) {
    auto app = build();
    const Json any = {{"kind", "Any"}};
    // The answer is the event id, not the handler. Ids are counted across windows: "main" gets 1
    // here and "overlay" gets 2 below, although their handlers are 7 and 3.
    ASSERT_EQ(ok(call(app, "main", "plugin:event|listen", {{"event", "note"}, {"target", any}, {"handler", 7}})), 1);
    const Json own = {{"kind", "WebviewWindow"}, {"label", "overlay"}};
    ASSERT_EQ(ok(call(app, "overlay", "plugin:event|listen", {{"event", "note"}, {"target", own}, {"handler", 3}})), 2);

    // A plain emit has no target, so it reaches both listeners, the one on any target and the one
    // bound to "overlay", whichever window sends it.
    ok(call(app, "overlay", "plugin:event|emit", {{"event", "note"}, {"payload", 1}}));
    // A label reaches that window's listeners and those listening to any target.
    ok(call(app, "main", "plugin:event|emit_to", {{"target", "main"}, {"event", "note"}, {"payload", 2}}));
    // Aimed at the overlay's own target, this is heard by handler 3 and by the Any listener in
    // "main". The previous emit, aimed at "main", never reached handler 3, which is why the
    // overlay's list below goes from 1 to 3.
    ok(call(app, "main", "plugin:event|emit_to", {{"target", own}, {"event", "note"}, {"payload", 3}}));
    // Nobody listens to "other", so payload 4 must be missing from both lists.
    ok(call(app, "main", "plugin:event|emit", {{"event", "other"}, {"payload", 4}}));
    EXPECT_EQ(callbacks_in(app, "main"), (std::vector<std::string>{"7:1", "7:2", "7:3"}));
    EXPECT_EQ(callbacks_in(app, "overlay"), (std::vector<std::string>{"3:1", "3:3"}));
    // The program's own events reach the registered listeners too.
    ASSERT_TRUE(app->emit("note", "native").ok());
    EXPECT_EQ(callbacks_in(app, "main").back(), "7:\"native\"");

    // Listeners are removed by the id that listen returned, here 1, and not by the handler number
    // 7.
    ok(call(app, "main", "plugin:event|unlisten", {{"event", "note"}, {"eventId", 1}}));
    // An emit without a payload is delivered as null. "main" stays at its four callbacks (1, 2, 3
    // and "native") because its listener is gone, while the overlay's listener still hears the
    // event.
    ok(call(app, "main", "plugin:event|emit", {{"event", "note"}}));
    EXPECT_EQ(callbacks_in(app, "main").size(), 4u);
    EXPECT_EQ(callbacks_in(app, "overlay").back(), "3:null");
}

// A new page numbers its callbacks from 1 again: what the old page registered
// must not call into it.
TEST(CoreEvent, ANewPageDoesNotInheritTheOldPagesListeners) {
    auto app = build();
    ok(call(app, "main", "plugin:event|listen", {{"event", "note"}, {"target", {{"kind", "Any"}}}, {"handler", 1}}));
    // The start of a load is enough to drop the old page's listeners; no finished event is sent
    // before the emit below.
    app->window("main")->page_load(fw::PageLoadEvent::Kind::Started, "http://127.0.0.1:3416/next");
    ASSERT_TRUE(app->emit("note", 5).ok());
    EXPECT_TRUE(callbacks_in(app, "main").empty());
}

TEST(CoreEvent, BadNamesAndTargetsAreArgumentErrors) {
    auto app = build();
    // The space is what makes the name invalid.
    EXPECT_EQ(err(call(app, "main", "plugin:event|emit", {{"event", "a b"}})),
              "invalid args `event` for command `emit`: only alphanumeric, '-', '/', ':', '_' permitted for event names");
    EXPECT_THAT(err(call(app, "main", "plugin:event|listen",
                         {{"event", "x"}, {"target", {{"kind", "Nowhere"}}}, {"handler", 1}})),
                HasSubstr("invalid args `target` for command `listen`: unknown variant `Nowhere`"));
    // The target is valid here, as a bare label is accepted in place of an object, so the error
    // can only come from the handler. It has to fit an unsigned 32-bit number, which -1 does not.
    EXPECT_EQ(err(call(app, "main", "plugin:event|listen", {{"event", "x"}, {"target", "main"}, {"handler", -1}})),
              "invalid args `handler` for command `listen`: invalid value: integer `-1`, expected u32");
    // None of the refused calls may have let an event through.
    EXPECT_TRUE(app->emitted().empty());
}

// ---------------------------------------------------------------- window

TEST(CoreWindow, QueriesAnswerForAnyWindowAndChangesOnlyForTheCallersOwn) {
    fw::headless::Options options;
    // The scale factor is set before the app is built, so that both windows open on the scaled
    // monitor. With 2.0, the physical values below are twice the logical ones.
    options.monitors[0].scale_factor = 2.0;
    auto app = build(options);
    // Without a `label` argument the command applies to the calling window.
    EXPECT_EQ(ok(call(app, "main", "plugin:window|is_visible")), true);
    EXPECT_EQ(ok(call(app, "main", "plugin:window|get_all_windows")), Json::array({"main", "overlay"}));
    EXPECT_EQ(ok(call(app, "main", "plugin:window|inner_size", {{"label", "overlay"}})),
              Json({{"width", 1600}, {"height", 1200}}));

    // The window hides itself, and the other window can see that it is hidden but cannot show it
    // again. The later is_visible check confirms that the refused show had no effect, not merely
    // that it returned an error.
    ok(call(app, "main", "plugin:window|hide"));
    EXPECT_EQ(ok(call(app, "overlay", "plugin:window|is_visible", {{"label", "main"}})), false);
    EXPECT_EQ(err(call(app, "overlay", "plugin:window|show", {{"label", "main"}})),
              "window `main` may only be changed by its own page, not by `overlay`");
    EXPECT_EQ(ok(call(app, "main", "plugin:window|is_visible")), false);
    EXPECT_EQ(err(call(app, "main", "plugin:window|title", {{"label", "gone"}})), "window not found");

    // Logical values are scaled by the window's scale factor.
    ok(call(app, "main", "plugin:window|set_position", {{"value", {{"Logical", {{"x", 10}, {"y", 20}}}}}}));
    // Sizes and positions are accepted in two shapes: {"Logical": {...}} with the unit as the key,
    // as in the call above, and {"type": "Physical", "data": {...}} as here. Physical values are
    // not scaled, so 640x480 comes back unchanged, while the logical position 10,20 comes back as
    // 20,40.
    ok(call(app, "main", "plugin:window|set_size", {{"value", {{"type", "Physical"}, {"data", {{"width", 640}, {"height", 480}}}}}}));
    EXPECT_EQ(ok(call(app, "main", "plugin:window|outer_position")), Json({{"x", 20}, {"y", 40}}));
    EXPECT_EQ(ok(call(app, "main", "plugin:window|inner_size")), Json({{"width", 640}, {"height", 480}}));
    // A size needs both fields; with just a width, the error names the argument, the command and
    // the missing field.
    EXPECT_THAT(err(call(app, "main", "plugin:window|set_size", {{"value", {{"Physical", {{"width", 1}}}}}})),
                HasSubstr("invalid args `value` for command `set_size`: missing field `height`"));

    // The same command is sent twice, since it flips the state: the first call maximizes the
    // window and the second restores it.
    ok(call(app, "main", "plugin:window|internal_toggle_maximize"));
    EXPECT_EQ(ok(call(app, "main", "plugin:window|is_maximized")), true);
    ok(call(app, "main", "plugin:window|internal_toggle_maximize"));
    EXPECT_EQ(ok(call(app, "main", "plugin:window|is_maximized")), false);

    // The point 100,100 lies on the monitor. A point outside it, such as x = -5 below, is not an
    // error: the answer is null.
    const Json monitor = ok(call(app, "main", "plugin:window|monitor_from_point", {{"x", 100}, {"y", 100}}));
    EXPECT_EQ(monitor["name"], "HEADLESS-1");
    EXPECT_EQ(monitor["workArea"]["size"], Json({{"width", 1920}, {"height", 1040}}));
    EXPECT_EQ(ok(call(app, "main", "plugin:window|monitor_from_point", {{"x", -5}, {"y", 100}})), nullptr);
    EXPECT_EQ(err(call(app, "main", "plugin:window|activity_name")), "a window's activity name is not supported on Linux");
}

TEST(CoreWindow, CloseAsksTheCloseHandlersFirst) {
    auto app = build();
    // The handler captures this by reference, so the test can change its answer between the two
    // close requests.
    bool keep = true;
    // The pointer is held for the whole test so that destroyed() can still be asked after the
    // close, when looking the label up again finds nothing.
    const auto overlay = app->window("overlay");
    overlay->on_window_event([&](fw::Window&, const fw::WindowEvent& e) {
        if (e.kind == fw::WindowEvent::Kind::CloseRequested && keep) e.prevent_close();
    });
    // A close that a handler prevents still counts as a successful command. The page learns
    // nothing from the answer; only the window's state shows that it stayed open.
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
    // The relative url is resolved against the local server's address, and the query string is
    // kept.
    auto created = app->window("agent-debug");
    ASSERT_TRUE(created);
    EXPECT_EQ(*created->url(), "http://127.0.0.1:3416/debug?x=1");
    EXPECT_EQ(*created->title(), "Debug");
    EXPECT_EQ(*created->is_visible(), false);
    // No scale factor is set in this test, and the requested 300x200 comes back as the same
    // physical size.
    EXPECT_EQ(ok(call(app, "agent-debug", "plugin:webview|webview_size")), Json({{"width", 300}, {"height", 200}}));
    // The two windows from build() plus the one just created.
    EXPECT_EQ(ok(call(app, "main", "plugin:webview|get_all_webviews")).size(), 3u);

    EXPECT_EQ(err(call(app, "main", "plugin:webview|create_webview_window", {{"options", {{"label", "main"}}}})),
              "a window with label `main` already exists");
    EXPECT_THAT(err(call(app, "main", "plugin:webview|create_webview_window", {{"options", {{"label", "a b"}}}})),
                HasSubstr("Window labels must only include alphanumeric characters"));
    EXPECT_THAT(err(call(app, "main", "plugin:webview|create_webview_window",
                         {{"options", {{"label", "x"}, {"width", "wide"}}}})),
                HasSubstr("invalid args `options` for command `create_webview_window`: `width`: invalid type"));
    // An options error has to be found before anything is opened, so the refused call leaves no
    // window "x" behind.
    EXPECT_FALSE(app->window("x"));

    ok(call(app, "agent-debug", "plugin:webview|internal_toggle_devtools"));
    ok(call(app, "agent-debug", "plugin:webview|set_webview_size", {{"value", {{"Physical", {{"width", 50}, {"height", 60}}}}}}));
    // The backend records what was asked of the window. A superset check is used because the list
    // may hold other operations as well, and their order does not matter here.
    EXPECT_THAT(created->operations(), testing::IsSupersetOf({"devtools(open)", "set_webview_size(50x60)"}));
}

// ---------------------------------------------------------------- image, resources, app

TEST(CoreImage, ImagesBelongToTheWindowThatMadeThem) {
    auto app = build();
    // Pixels take four bytes each, so 8 bytes make a 2x1 image. The 3x1 image asked for below
    // would need 12, and is refused.
    const Json pixels = Json::array({1, 2, 3, 4, 5, 6, 7, 8});
    const Json rid = ok(call(app, "main", "plugin:image|new", {{"rgba", pixels}, {"width", 2}, {"height", 1}}));
    EXPECT_EQ(ok(call(app, "main", "plugin:image|size", {{"rid", rid}})), Json({{"width", 2}, {"height", 1}}));
    EXPECT_EQ(ok(call(app, "main", "plugin:image|rgba", {{"rid", rid}})), pixels);
    // An id held by another window gives the same error as an id that does not exist, so the
    // overlay cannot tell from it that "main" holds such an image.
    EXPECT_EQ(err(call(app, "overlay", "plugin:image|rgba", {{"rid", rid}})),
              "resource id " + base::json::dump(rid) + " is invalid");
    EXPECT_THAT(err(call(app, "main", "plugin:image|new", {{"rgba", pixels}, {"width", 3}, {"height", 1}})),
                HasSubstr("invalid image"));

    // Closing releases the id for good: using it afterwards and closing it a second time are both
    // errors.
    ok(call(app, "main", "plugin:resources|close", {{"rid", rid}}));
    EXPECT_THAT(err(call(app, "main", "plugin:image|size", {{"rid", rid}})), HasSubstr("is invalid"));
    EXPECT_THAT(err(call(app, "main", "plugin:resources|close", {{"rid", rid}})), HasSubstr("is invalid"));
}

TEST(CoreImage, PngBytesAndFilesAreDecoded) {
    auto app = build();
    platform::capture::RgbaImage image;
    image.width = 2;
    image.height = 2;
    // Four pixels of four bytes each. The last one is partly transparent, with alpha 128, and has
    // to come back as exactly 9, 9, 9, 128, so the colour values may not be altered by the alpha
    // on the way through PNG.
    image.pixels = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 128};
    const auto png = platform::capture::encode_png(image);
    ASSERT_TRUE(png.ok());
    Json bytes = Json::array();
    // The page passes binary data as a JSON array of numbers, one for each byte.
    for (unsigned char b : *png) bytes.push_back(b);
    const Json rid = ok(call(app, "main", "plugin:image|from_bytes", {{"bytes", bytes}}));
    EXPECT_EQ(ok(call(app, "main", "plugin:image|rgba", {{"rid", rid}})), Json(image.pixels));

    // The process id in the name keeps test processes running at the same time from using each
    // other's file.
    const fs::path file = fs::temp_directory_path() / ("core-image-" + std::to_string(::getpid()) + ".png");
    // The stream is a temporary that is destroyed at the end of this statement. That flushes and
    // closes the file before from_path reads it.
    std::ofstream(file, std::ios::binary) << *png;
    const Json from_file = ok(call(app, "main", "plugin:image|from_path", {{"path", file.string()}}));
    EXPECT_EQ(ok(call(app, "main", "plugin:image|size", {{"rid", from_file}})), Json({{"width", 2}, {"height", 2}}));
    // Removing the file also prepares the last check, which asks for the same path again and
    // expects the system's "not found" error.
    fs::remove(file);
    EXPECT_THAT(err(call(app, "main", "plugin:image|from_bytes", {{"bytes", {1, 2, 3}}})), HasSubstr("invalid image"));
    EXPECT_EQ(err(call(app, "main", "plugin:image|from_path", {{"path", file.string()}})),
              "No such file or directory (os error 2)");
}

// ---------------------------------------------------------------- menu

// Makes a menu object from `window`'s page; its [rid, id].
Json make(const std::shared_ptr<HeadlessApp>& app, const std::string& kind, Json options,
          const std::string& window = "main") {
    // The menu object belongs to `window`, and its id works only in calls from there. A menu that
    // the overlay is to use therefore has to be made with "overlay" as the last argument.
    return ok(call(app, window, "plugin:menu|new", {{"kind", kind}, {"options", std::move(options)}}));
}

// The ids of the items of `menu` ([rid, id] of a "Menu").
std::vector<std::string> ids_in(const std::shared_ptr<HeadlessApp>& app, const Json& menu,
                                const std::string& kind = "Menu") {
    // Each listed entry is [rid, id, kind], returned here as "id:kind". The call is made from
    // "main", so the menu has to be one that "main" holds. For a submenu `kind` must be "Submenu",
    // because an id used with the wrong kind is refused.
    std::vector<std::string> out;
    for (const auto& entry : ok(call(app, "main", "plugin:menu|items", {{"rid", menu[0]}, {"kind", kind}}))) {
        out.push_back(entry[1].get<std::string>() + ":" + entry[2].get<std::string>());
    }
    return out;
}

TEST(CoreMenu, ItemsAreMadeListedChangedAndTakenOut) {
    auto app = build();
    // Items can be described inline when the menu is made. The separator has no id of its own
    // here.
    const Json menu = make(app, "Menu", {{"items", {{{"id", "open"}, {"text", "Open"}}, {{"item", "Separator"}}}}});
    // Made on its own, so the page holds an id for it. The test later changes the item through
    // this id and reads it back through the menu.
    const Json mute = make(app, "Check", {{"id", "mute"}, {"text", "Mute"}});
    ok(call(app, "main", "plugin:menu|append",
            {{"rid", menu[0]},
             {"kind", "Menu"},
             {"items",
              {Json::array({mute[0], "Check"}),
               {{"id", "more"}, {"text", "More"}, {"items", {{{"id", "inner"}, {"text", "Inner"}}}}}}}}));
    ok(call(app, "main", "plugin:menu|prepend",
            {{"rid", menu[0]}, {"kind", "Menu"}, {"items", {{{"id", "first"}, {"text", "First"}}}}}));
    // An item's icon is passed as the id of an image resource, so the image has to be made first.
    const Json image = ok(call(app, "main", "plugin:image|new",
                               {{"rgba", Json::array({255, 0, 0, 255})}, {"width", 1}, {"height", 1}}));
    // Before this the order is first, open, separator, mute, more. Position 2 puts "pick" in front
    // of the separator, which moves to index 3. An inline item with an icon is listed as kind
    // "Icon", and one with items as "Submenu".
    ok(call(app, "main", "plugin:menu|insert",
            {{"rid", menu[0]}, {"kind", "Menu"}, {"items", {{{"id", "pick"}, {"text", "Pick"}, {"icon", image}}}},
             {"position", 2}}));
    const auto listed = ids_in(app, menu);
    ASSERT_EQ(listed.size(), 6u);
    EXPECT_EQ(listed[0], "first:MenuItem");
    EXPECT_EQ(listed[1], "open:MenuItem");
    EXPECT_EQ(listed[2], "pick:Icon");
    // The separator was given no id, so just its kind is checked.
    EXPECT_THAT(listed[3], testing::EndsWith(":Predefined"));
    EXPECT_EQ(listed[4], "mute:Check");
    EXPECT_EQ(listed[5], "more:Submenu");
    const Json more = ok(call(app, "main", "plugin:menu|get", {{"rid", menu[0]}, {"kind", "Menu"}, {"id", "more"}}));
    EXPECT_EQ(ids_in(app, more, "Submenu"), std::vector<std::string>{"inner:MenuItem"});
    // get looks at the menu's direct items only. "inner" sits inside the submenu "more", so the
    // answer is null rather than an error.
    EXPECT_EQ(ok(call(app, "main", "plugin:menu|get", {{"rid", menu[0]}, {"kind", "Menu"}, {"id", "inner"}})), nullptr);

    // State of the item held by the page and of the same item listed again.
    const Json held = Json{{"rid", mute[0]}, {"kind", "Check"}};
    EXPECT_EQ(ok(call(app, "main", "plugin:menu|text", held)), "Mute");
    // One object is reused for the three changes and collects keys as it goes. set_checked still
    // receives `text`, and set_enabled both earlier keys; the commands ignore what they do not
    // need.
    Json args = held;
    args["text"] = "Muted";
    ok(call(app, "main", "plugin:menu|set_text", args));
    args["checked"] = true;
    ok(call(app, "main", "plugin:menu|set_checked", args));
    args["enabled"] = false;
    ok(call(app, "main", "plugin:menu|set_enabled", args));
    // Looks the item up through the menu and reads its state with the id returned. The changes
    // were made through the id from `mute`, so this shows that both lead to the same item and not
    // to a copy.
    const Json again = ok(call(app, "main", "plugin:menu|get", {{"rid", menu[0]}, {"kind", "Menu"}, {"id", "mute"}}));
    const Json listed_mute = {{"rid", again[0]}, {"kind", "Check"}};
    EXPECT_EQ(ok(call(app, "main", "plugin:menu|text", listed_mute)), "Muted");
    EXPECT_EQ(ok(call(app, "main", "plugin:menu|is_checked", listed_mute)), true);
    EXPECT_EQ(ok(call(app, "main", "plugin:menu|is_enabled", listed_mute)), false);

    const Json removed = ok(call(app, "main", "plugin:menu|remove_at", {{"rid", menu[0]}, {"kind", "Menu"}, {"position", 1}}));
    EXPECT_EQ(removed[1], "open");
    EXPECT_EQ(removed[2], "MenuItem");
    // Removing at a position past the end answers null, whereas inserting past the end is an
    // error, as the next test shows.
    EXPECT_EQ(ok(call(app, "main", "plugin:menu|remove_at", {{"rid", menu[0]}, {"kind", "Menu"}, {"position", 9}})),
              nullptr);
    const Json item = Json::array({mute[0], "Check"});
    // Removal by reference takes the item out of the menu but does not end the page's hold on it:
    // the second call still accepts the reference and fails only because the item is no longer in
    // the menu.
    ok(call(app, "main", "plugin:menu|remove", {{"rid", menu[0]}, {"kind", "Menu"}, {"item", item}}));
    EXPECT_EQ(err(call(app, "main", "plugin:menu|remove", {{"rid", menu[0]}, {"kind", "Menu"}, {"item", item}})),
              "the item is not in this menu");
    // Six items less "open" and "mute" leaves first, pick, the separator and more.
    EXPECT_EQ(ids_in(app, menu).size(), 4u);
}

TEST(CoreMenu, BadCallsAreRefusedWithTheirReason) {
    auto app = build();
    const Json menu = make(app, "Menu", Json::object());
    const Json plain = make(app, "MenuItem", {{"text", "Plain"}});
    const Json sub = make(app, "Submenu", {{"text", "Sub"}});
    // The ids are given out at run time, so the expected messages are put together from the actual
    // numbers.
    const auto rid = [](const Json& made) { return base::json::dump(made[0]); };
    // `from` is the calling window; one row needs "overlay" to show that an id does not work
    // outside the window that made it.
    struct Case {
        std::string from;
        std::string command;
        Json args;
        std::string error;
    };
    // An unknown id, a real id used with the wrong kind and a real id used from another window all
    // give the same message. A kind that does not exist is reported earlier, as an argument error.
    // The rows for set_checked, text and items use valid ids with the right kind and fail only
    // because that kind lacks the feature.
    const std::vector<Case> cases = {
        {"main", "text", {{"rid", 999}, {"kind", "MenuItem"}}, "resource id 999 is invalid"},
        {"main", "text", {{"rid", plain[0]}, {"kind", "Check"}}, "resource id " + rid(plain) + " is invalid"},
        {"overlay", "text", {{"rid", plain[0]}, {"kind", "MenuItem"}}, "resource id " + rid(plain) + " is invalid"},
        {"main", "text", {{"rid", plain[0]}, {"kind", "Window"}},
         "invalid args `kind` for command `text`: unknown variant `Window`, expected one of `Menu`, `MenuItem`, "
         "`Predefined`, `Submenu`, `Check`, `Icon`"},
        {"main", "new", {{"kind", "MenuItem"}, {"options", {{"id", "x"}}}},
         "invalid args `options` for command `new`: missing field `text`"},
        {"main", "new", {{"kind", "MenuItem"}, {"options", {{"text", "X"}, {"accelerator", "Ctrl+Nope"}}}},
         "invalid args `options` for command `new`: invalid accelerator `Ctrl+Nope`: unknown key `Nope`"},
        {"main", "new", {{"kind", "Predefined"}, {"options", {{"item", "Services"}}}},
         "the Services menu item is not supported on Linux"},
        {"main", "set_text", {{"rid", plain[0]}, {"kind", "MenuItem"}}, "invalid args `text` for command `set_text`: "
                                                                          "command set_text missing required key text"},
        {"main", "set_checked", {{"rid", plain[0]}, {"kind", "MenuItem"}, {"checked", true}},
         "a MenuItem has no checked state"},
        {"main", "text", {{"rid", menu[0]}, {"kind", "Menu"}}, "a Menu has no text"},
        {"main", "items", {{"rid", plain[0]}, {"kind", "MenuItem"}}, "a MenuItem holds no items"},
        {"main", "insert", {{"rid", menu[0]}, {"kind", "Menu"}, {"items", Json::array()}, {"position", 3}},
         "position 3 is past the end of a menu of 0 items"},
        {"main", "append", {{"rid", sub[0]}, {"kind", "Submenu"}, {"items", {Json::array({sub[0], "Submenu"})}}},
         "a submenu cannot hold itself"},
        {"main", "append", {{"rid", sub[0]}, {"kind", "Submenu"}, {"items", {Json::array({menu[0], "Menu"})}}},
         "a menu cannot be an item of another menu"},
        {"main", "set_as_windows_menu_for_nsapp", {{"rid", sub[0]}}, "the macOS Window menu is not supported on Linux"},
        {"main", "set_as_help_menu_for_nsapp", {{"rid", sub[0]}}, "the macOS Help menu is not supported on Linux"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(err(call(app, c.from, "plugin:menu|" + c.command, c.args)), c.error) << c.command << " " << c.args;
    }
}

TEST(CoreMenu, WindowMenusPopupsAndChosenItemsReachTheirChannels) {
    auto app = build();
    std::vector<std::string> app_wide;
    // Hears the choices made in any menu, beside the channels that single items have. It is
    // registered before the first choice so that none is missed.
    app->on_menu_event([&](fw::AppHandle&, const fw::MenuEvent& e) { app_wide.push_back(e.id); });
    const Json greet = ok(call(app, "main", "plugin:menu|new",
                               {{"kind", "MenuItem"}, {"options", {{"id", "greet"}, {"text", "Greet"}}},
                                {"handler", "__CHANNEL__:7"}}));
    const Json menu = make(app, "Menu", {{"items", {Json::array({greet[0], "MenuItem"})}}});
    // The answer is the menu that was replaced. The window had none before, so it is null here;
    // the same command below returns this menu.
    EXPECT_EQ(ok(call(app, "main", "plugin:menu|set_as_window_menu", {{"rid", menu[0]}})), nullptr);
    ASSERT_TRUE(app->window("main")->menu());
    EXPECT_EQ(app->window("main")->menu()->menu->items().at(0)->text(), "Greet");

    // One choice is delivered twice, to the app-wide handler and to the channel given when the
    // item was made. "__CHANNEL__:7" names callback 7 of the page, which is the number page_heard
    // looks for.
    app->choose_menu_item("greet");
    EXPECT_EQ(app_wide, std::vector<std::string>{"greet"});
    // The page's own callback hears the choice, and nothing else does.
    EXPECT_TRUE(app->emitted().empty());
    const auto page_heard = [&](std::uint32_t handler) {
        return test_support::callback_values(app->window("main")->scripts(), handler);
    };
    EXPECT_EQ(page_heard(7), std::vector<Json>{"greet"});

    // A second menu replaces the first, which comes back to the page.
    const Json other = ok(call(app, "main", "plugin:menu|create_default"));
    const Json previous = ok(call(app, "main", "plugin:menu|set_as_window_menu", {{"rid", other[0]}}));
    EXPECT_EQ(previous[1], menu[1]);
    EXPECT_THAT(ids_in(app, other).size(), 3u);
    // The `window` argument names a window other than the caller's, and the rule from the window
    // commands applies to menus too.
    EXPECT_EQ(err(call(app, "main", "plugin:menu|set_as_window_menu", {{"rid", menu[0]}, {"window", "overlay"}})),
              "window `overlay` may only be changed by its own page, not by `main`");
    // The overlay needs a menu of its own, because ids from "main" would not work in its calls.
    // Setting it as the app menu changes every window here, including "main", which had a menu set
    // for itself.
    ok(call(app, "overlay", "plugin:menu|set_as_app_menu", {{"rid", make(app, "Menu", Json::object(), "overlay")[0]}}));
    EXPECT_EQ(app->window("main")->menu(), app->window("overlay")->menu());

    // A context menu's choice reaches its own item's channel only.
    const Json copy = ok(call(app, "main", "plugin:menu|new",
                              {{"kind", "Check"}, {"options", {{"id", "copy"}, {"text", "Copy link"}}},
                               {"handler", "__CHANNEL__:9"}}));
    const Json context = make(app, "Menu", {{"items", {Json::array({copy[0], "Check"})}}});
    ok(call(app, "main", "plugin:menu|popup",
            {{"rid", context[0]}, {"kind", "Menu"}, {"at", {{"Physical", {{"x", 10}, {"y", 20}}}}}}));
    // The backend shows no real popup; it records the position, and the choice is then made by id
    // as for a window menu.
    EXPECT_EQ(app->window("main")->operations().back(), "popup_menu(10,20)");
    app->choose_menu_item("copy");
    EXPECT_EQ(page_heard(9), std::vector<Json>{"copy"});
    // Callback 7 still has just its first value, so choosing "copy" did not reach the other item's
    // channel.
    EXPECT_EQ(page_heard(7), std::vector<Json>{"greet"});
    EXPECT_TRUE(test_support::page_callbacks(app->window("overlay")->scripts()).empty());
    EXPECT_EQ(err(call(app, "main", "plugin:menu|popup", {{"rid", context[0]}, {"kind", "Menu"}, {"window", "gone"}})),
              "window not found");
}

// ---------------------------------------------------------------- tray

TEST(CoreTray, PagesMakeChangeAndRemoveTrays) {
    auto app = build();
    const Json image = ok(call(app, "main", "plugin:image|new",
                               {{"rgba", Json::array({255, 0, 0, 255})}, {"width", 1}, {"height", 1}}));
    const Json menu = make(app, "Menu", {{"items", {{{"id", "show"}, {"text", "Show"}}}}});
    const Json made = ok(call(app, "main", "plugin:tray|new",
                              {{"options",
                                {{"id", "status"},
                                 {"icon", image},
                                 {"menu", Json::array({menu[0], "Menu"})},
                                 {"tooltip", "Ready"},
                                 {"showMenuOnLeftClick", false}}},
                               {"handler", "__CHANNEL__:4"}}));
    EXPECT_EQ(made[1], "status");
    auto tray = app->tray("status");
    ASSERT_TRUE(tray);
    // The tray holds the decoded image, not the resource id that the page passed.
    EXPECT_EQ(tray->icon.width, 1u);
    EXPECT_EQ(tray->tooltip, "Ready");
    EXPECT_FALSE(tray->menu_on_left_click);
    ASSERT_TRUE(tray->menu_items);
    EXPECT_EQ(tray->menu_items->items().at(0)->id(), "show");

    const Json held = {{"rid", made[0]}};
    // Builds the arguments for one change: a copy of the tray's id with a single key added, so
    // keys do not pile up between calls.
    const auto with = [&](const char* key, Json value) {
        Json args = held;
        args[key] = std::move(value);
        return args;
    };
    ok(call(app, "main", "plugin:tray|set_tooltip", with("tooltip", "Busy")));
    ok(call(app, "main", "plugin:tray|set_title", with("title", "Tovrane")));
    ok(call(app, "main", "plugin:tray|set_visible", with("visible", false)));
    // A null menu takes the menu away; it is not treated as a missing argument.
    ok(call(app, "main", "plugin:tray|set_menu", with("menu", nullptr)));
    // The tray is fetched again, so the checks look at its state after the four changes and not at
    // what was fetched before them.
    tray = app->tray("status");
    EXPECT_EQ(tray->tooltip, "Busy");
    EXPECT_EQ(tray->title, "Tovrane");
    EXPECT_FALSE(tray->visible);
    EXPECT_FALSE(tray->menu_items);

    // Just the button state and x are set. The type "Click", the button "Left" and the tray id
    // "status" in the event that the page hears are therefore not chosen by the test.
    fw::TrayIconEvent click;
    click.state = fw::TrayIconEvent::ButtonState::Down;
    click.x = 5;
    app->tray_icon_event(click);
    // Tray events go to the channel given at creation, not to the app's general events.
    EXPECT_TRUE(app->emitted().empty());
    const auto heard = test_support::callback_values(app->window("main")->scripts(), 4);
    ASSERT_EQ(heard.size(), 1u);
    const Json e = heard[0];
    EXPECT_EQ(e["type"], "Click");
    EXPECT_EQ(e["id"], "status");
    EXPECT_EQ(e["button"], "Left");
    EXPECT_EQ(e["buttonState"], "Down");
    EXPECT_EQ(e["position"]["x"], 5);

    // get_by_id answers a bare number, while new answers [rid, id]. An unknown tray is null here,
    // but an error for remove_by_id.
    EXPECT_TRUE(ok(call(app, "main", "plugin:tray|get_by_id", {{"id", "status"}})).is_number());
    EXPECT_EQ(ok(call(app, "main", "plugin:tray|get_by_id", {{"id", "other"}})), nullptr);
    ok(call(app, "main", "plugin:tray|remove_by_id", {{"id", "status"}}));
    EXPECT_FALSE(app->tray("status"));
    // The page's id is still held after remove_by_id, so the error speaks of the missing tray and
    // not of an invalid resource id.
    EXPECT_EQ(err(call(app, "main", "plugin:tray|set_tooltip", with("tooltip", "x"))),
              "there is no tray with id `status`");
    EXPECT_EQ(err(call(app, "main", "plugin:tray|remove_by_id", {{"id", "status"}})), "there is no tray with id `status`");

    // A page that goes leaves its tray; closing the hold takes it away.
    const Json second = ok(call(app, "main", "plugin:tray|new", {{"options", {{"tooltip", "Second"}}}}));
    // The options name no id, so the tray gets one from the framework, which the test has to
    // remember to find the tray again after the page has changed.
    const auto second_id = second[1].get<std::string>();
    app->window("main")->page_load(fw::PageLoadEvent::Kind::Started, "http://127.0.0.1:3416/next");
    ASSERT_TRUE(app->tray(second_id));
    EXPECT_EQ(err(call(app, "main", "plugin:tray|set_title", {{"rid", second[0]}, {"title", "x"}})),
              "resource id " + base::json::dump(second[0]) + " is invalid");
    // The new page gets its own hold on the tray by asking for it by id. Closing that hold removes
    // the tray itself, whereas the page load above only made the old id invalid.
    const Json again = ok(call(app, "main", "plugin:tray|get_by_id", {{"id", second_id}}));
    ok(call(app, "main", "plugin:resources|close", {{"rid", again}}));
    EXPECT_FALSE(app->tray(second_id));
}

TEST(CoreTray, WhatLinuxLacksAndBadInputAreRefused) {
    auto app = build();
    const Json made = ok(call(app, "main", "plugin:tray|new", {{"options", {{"id", "t"}}}}));
    const Json plain = make(app, "MenuItem", {{"text", "Plain"}});
    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    // The expected errors are compared as prefixes, because "invalid image: " is followed by a
    // detail that is not fixed here. The row for "new" shows that the template option is refused
    // at creation as well as by the separate commands.
    const std::vector<Case> cases = {
        {"set_icon_as_template", {{"rid", made[0]}, {"asTemplate", true}}, "a template tray icon is not supported on Linux"},
        {"set_icon_with_as_template", {{"rid", made[0]}, {"icon", nullptr}, {"asTemplate", true}},
         "a template tray icon is not supported on Linux"},
        {"set_temp_dir_path", {{"rid", made[0]}, {"path", "/tmp"}}, "a folder for tray icon files is not supported on Linux"},
        {"new", {{"options", {{"iconAsTemplate", true}}}}, "a template tray icon is not supported on Linux"},
        {"set_tooltip", {{"rid", 999}, {"tooltip", "x"}}, "resource id 999 is invalid"},
        {"set_menu", {{"rid", made[0]}, {"menu", Json::array({plain[0], "MenuItem"})}},
         "invalid args `menu` for command `set_menu`: a MenuItem is not a menu"},
        {"set_icon", {{"rid", made[0]}, {"icon", Json::array({1, 2, 3})}}, "invalid image: "},
        {"set_visible", {{"rid", made[0]}}, "invalid args `visible` for command `set_visible`: command set_visible "
                                            "missing required key visible"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(err(call(app, "main", "plugin:tray|" + c.command, c.args)), testing::StartsWith(c.error))
            << c.command;
    }
    // Comes last because the tray `made` at the top needs creation to work. The reason given here
    // has to reach the page unchanged.
    app->fail_tray_creation("no system tray is available on this display");
    EXPECT_EQ(err(call(app, "main", "plugin:tray|new", {{"options", {{"id", "u"}}}})),
              "no system tray is available on this display");
}

TEST(CoreApp, AnswersTheApplicationsIdentity) {
    auto app = build();
    EXPECT_EQ(ok(call(app, "main", "plugin:app|version")), "0.6.17");
    EXPECT_EQ(ok(call(app, "main", "plugin:app|name")), "Tovrane");
    EXPECT_EQ(ok(call(app, "main", "plugin:app|identifier")), "org.example.core");
    EXPECT_EQ(ok(call(app, "main", "plugin:app|supports_multiple_windows")), true);
    // An application without a bundle answers null, not an error.
    EXPECT_EQ(ok(call(app, "main", "plugin:app|bundle_type")), nullptr);
    EXPECT_EQ(err(call(app, "main", "plugin:app|register_listener", {{"event", "back-button"}, {"handler", 1}})),
              "listening to the app event `back-button` is not supported on Linux");
}

TEST(WindowStateCommands, SaveAndRestoreTheCallersWindow) {
    // A new folder for this run, so that no state saved earlier can be picked up and nothing is
    // left behind after the test.
    const auto dir = platform::make_private_dir(fs::temp_directory_path(), "core-state-");
    ASSERT_TRUE(dir.ok());
    // The state file is expected beneath this folder, in one named after the app's identifier. The
    // variable is set before the app is built and unset at the end, because it belongs to the
    // whole process and later tests would see it too.
    setenv("APPDATA", dir->c_str(), 1);
    fw::Builder builder;
    fw::WindowStatePlugin::Options options;
    options.flags = fw::state_flags::SIZE;
    builder.plugin(std::make_unique<fw::WindowStatePlugin>(options));
    // The plugin has to be in the builder by now, since build() moves the builder into the app.
    auto app = build({}, std::move(builder));
    EXPECT_EQ(ok(call(app, "main", "plugin:window-state|filename")), ".window-state.json");
    ASSERT_TRUE(app->window("main")->set_size({500, 400}).ok());
    ok(call(app, "main", "plugin:window-state|save_window_state", {{"flags", 1}}));
    EXPECT_TRUE(fs::exists(fs::path(*dir) / "org.example.core" / ".window-state.json"));
    // The size is changed after saving, so the restore has something to undo: 500x400 can come
    // back only from the saved state.
    ASSERT_TRUE(app->window("main")->set_size({900, 900}).ok());
    ok(call(app, "main", "plugin:window-state|restore_state", {{"label", "main"}, {"flags", 1}}));
    EXPECT_EQ(*app->window("main")->inner_size(), (fw::PhysicalSize{500, 400}));
    // Restoring changes a window, so the window commands' rule holds here too: the overlay may not
    // restore "main".
    EXPECT_EQ(err(call(app, "overlay", "plugin:window-state|restore_state", {{"label", "main"}, {"flags", 1}})),
              "window `main` may only be changed by its own page, not by `overlay`");
    unsetenv("APPDATA");
    fs::remove_all(*dir);
}

}  // namespace
