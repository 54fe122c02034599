// Notifications through a real notification daemon (dunst on the test's
// display and its own session bus): shown with their data, clicked with
// `dunstctl action`, and the click reported back as "notification-clicked".
#include <poll.h>

#include <set>

#include "platform/process/std_streams.h"

#include "tests/services/page_services_support.h"

namespace tovrane::testing {
namespace {

using base::json::Json;

// Runs dunst on the test's own bus and, where a test needs clicks, one long-lived tool process
// beside it. Commands go into that process as JSON lines and replies come back on its standard
// output, while its events collect in session.err. A click travels from dunstctl through dunst to
// the open process, and tests wait for it to turn up in that file.
class Notifications : public PageServicesTest {
protected:
    void start_dunst() {
        platform::Command cmd("dunst");
        // The home and configuration folders point into the test's directory so that a user's own
        // dunst settings cannot change the outcome.
        cmd.env("DBUS_SESSION_BUS_ADDRESS", bus_->address())
            .env("HOME", (dir_ / "home").string())
            .env("XDG_CONFIG_HOME", (dir_ / "config").string())
            .standard_input(platform::Stdio::null())
            .standard_output(platform::Stdio::null())
            .standard_error(platform::Stdio::null());
        auto child = platform::spawn(std::move(cmd));
        ASSERT_TRUE(child);
        // Stored before the wait, so TearDown stops dunst even if it never answers. A successful
        // dunstctl query is the sign that it is on the bus.
        dunst_.emplace(std::move(*child));
        ASSERT_TRUE(wait_until([&] { return dunstctl({"count", "displayed"}).has_value(); }));
    }

    // dunstctl's output on the test's bus; none when it fails.
    std::optional<std::string> dunstctl(const std::vector<std::string>& args) {
        platform::Command cmd("dunstctl");
        cmd.args(args)
            .env("DBUS_SESSION_BUS_ADDRESS", bus_->address())
            .standard_input(platform::Stdio::null())
            .standard_output(file(dir_ / "dunstctl.out", O_WRONLY | O_CREAT | O_TRUNC))
            .standard_error(platform::Stdio::null());
        auto child = platform::spawn(std::move(cmd));
        if (!child) return std::nullopt;
        auto status = child->wait();
        if (!status || !status->success()) return std::nullopt;
        // Read only after a successful exit, when the output is complete. The file is truncated at
        // each call, so calls must not overlap.
        return slurp(dir_ / "dunstctl.out");
    }

    int displayed() {
        auto text = dunstctl({"count", "displayed"});
        // Turns "2\n" into 2, as stoi stops at the newline. The -1 for a failed query matches no
        // expected count, so a wait simply tries again.
        return text ? std::stoi(*text) : -1;
    }

    void TearDown() override {
        if (session_) {
            session_input_.reset();
            (void)session_->kill();
            (void)session_->wait();
        }
        if (dunst_) {
            (void)dunst_->kill();
            (void)dunst_->wait();
        }
        // Comes last, since both processes use the bus and directory that the base class provides.
        PageServicesTest::TearDown();
    }

    // `tovrane-ipc --stdin`, kept open so that it hears the clicks.
    void open_session() {
        auto cmd = tool({"--stdin"});
        cmd.standard_input(platform::Stdio::piped())
            .standard_output(platform::Stdio::piped())
            .standard_error(file(dir_ / "session.err", O_WRONLY | O_CREAT | O_TRUNC));
        auto child = platform::spawn(std::move(cmd));
        ASSERT_TRUE(child);
        session_input_ = child->take_stdin();
        session_output_ = child->take_stdout();
        session_.emplace(std::move(*child));
    }

    // Replies carry no number to match them by, so each call must read its answer before the next
    // is sent.
    Json session_call(const std::string& command, const Json& args) {
        Json line = Json::object();
        line["command"] = command;
        line["args"] = args;
        EXPECT_TRUE(platform::write_all(session_input_.get(), base::json::dump(line) + "\n"));
        std::string text;
        char c;
        // The 10 seconds apply to each byte, not to the whole reply. Reading single bytes stops
        // exactly at the newline and leaves a following line in the pipe. A timeout or a closed
        // pipe ends the loop too, and the cut text then fails to parse.
        pollfd pfd{session_output_.get(), POLLIN, 0};
        while (::poll(&pfd, 1, 10000) > 0 && ::read(session_output_.get(), &c, 1) == 1 && c != '\n') text += c;
        auto parsed = base::json::parse(text);
        EXPECT_TRUE(parsed) << text;
        return parsed ? *parsed : Json();
    }

    // Parses the whole error file afresh with ToolRun's reader, so results add up over the
    // session: after two clicks the list holds both.
    std::vector<Json> session_events(const std::string& name) {
        ToolRun r;
        r.err = slurp(dir_ / "session.err");
        return r.events(name);
    }
    std::vector<Json> session_callbacks(std::uint32_t id) {
        ToolRun r;
        r.err = slurp(dir_ / "session.err");
        return r.callbacks(id);
    }

    std::optional<platform::Child> dunst_;
    std::optional<platform::Child> session_;
    platform::UniqueFd session_input_, session_output_;
};

Json notification(const Json& data) {
    Json a = Json::object();
    a["title"] = "T";
    a["body"] = "B";
    if (!data.is_null()) a["data"] = data;
    return a;
}

TEST_F(Notifications, AClickReturnsTheNotificationsData) {
    start_dunst();
    open_session();
    const auto shown = session_call("send_notification", notification(Json{{"chatId", "c1"}}));
    EXPECT_EQ(shown, (Json{{"ok", true}, {"value", nullptr}}));
    ASSERT_TRUE(wait_until([&] { return displayed() == 1; }));

    ASSERT_TRUE(dunstctl({"action", "0"}));
    ASSERT_TRUE(wait_until([&] { return !session_events("notification-clicked").empty(); }));
    const auto clicked = session_events("notification-clicked");
    ASSERT_EQ(clicked.size(), 1u);
    EXPECT_EQ(clicked[0]["payload"], (Json{{"chatId", "c1"}}));
    EXPECT_EQ(clicked[0]["target"], nullptr);
    // The tool has no window "main"; the click still tried to bring it.
    EXPECT_NE(slurp(dir_ / "session.err").find("⚠️  show_main_window: no 'main' window to restore"),
              std::string::npos);

    // Without data the click reports an empty object; two clicks, two events.
    EXPECT_EQ(session_call("send_notification", notification(nullptr))["ok"], true);
    // One and not two: the clicked notification has left the display, so position 0 is now the new
    // one.
    ASSERT_TRUE(wait_until([&] { return displayed() == 1; }));
    ASSERT_TRUE(dunstctl({"action", "0"}));
    ASSERT_TRUE(wait_until([&] { return session_events("notification-clicked").size() == 2; }));
    EXPECT_EQ(session_events("notification-clicked")[1]["payload"], Json::object());
}

TEST_F(Notifications, ThePluginShowsListsAndClosesItsNotificationsAndReportsClicks) {
    start_dunst();
    open_session();
    // The number after __CHANNEL__: is the id under which session_callbacks later finds the click,
    // here 4.
    EXPECT_EQ(session_call("plugin:notification|register_listener",
                           Json{{"event", "actionPerformed"}, {"handler", "__CHANNEL__:4"}}),
              (Json{{"ok", true}, {"value", nullptr}}));
    const Json options{{"id", 7}, {"title", "Build"}, {"body", "done"}, {"extra", {{"chatId", "c9"}}}};
    EXPECT_EQ(session_call("plugin:notification|notify", Json{{"options", options}})["ok"], true);
    const auto shown = session_call("plugin:notification|show", Json{{"title", "Second"}});
    ASSERT_EQ(shown["ok"], true) << shown;
    ASSERT_TRUE(wait_until([&] { return displayed() == 2; }));

    const auto active = session_call("plugin:notification|get_active", Json::object());
    ASSERT_EQ(active["value"].size(), 2u) << active;
    std::set<Json> ids;
    // A set, because the order of the list does not matter here. One id is the page's own 7; the
    // other was handed out by show, which was given none.
    for (const auto& n : active["value"]) ids.insert(n["id"]);
    EXPECT_EQ(ids, (std::set<Json>{7, shown["value"]}));

    // Removing one by the page's id closes exactly that one.
    EXPECT_EQ(session_call("plugin:notification|remove_active", Json{{"notifications", {{{"id", 7}}}}})["ok"], true);
    ASSERT_TRUE(wait_until([&] { return displayed() == 1; }));
    // The count from dunst and the plugin's own list are checked apart, as either could be right
    // without the other. What is left is "Second", so the next click must name it.
    EXPECT_EQ(session_call("plugin:notification|get_active", Json::object())["value"].size(), 1u);

    // A click reaches the listener's channel in the calling window.
    ASSERT_TRUE(dunstctl({"action", "0"}));
    ASSERT_TRUE(wait_until([&] { return !session_callbacks(4).empty(); }));
    const auto click = session_callbacks(4)[0];
    EXPECT_EQ(click["target"], "main");
    EXPECT_EQ(click["payload"]["actionId"], "tap");
    EXPECT_EQ(click["payload"]["notification"]["title"], "Second");

    EXPECT_EQ(session_call("plugin:notification|notify", Json{{"options", {{"body", "no title"}}}}),
              (Json{{"ok", false}, {"error", "invalid args `options` for command `notify`: missing field `title`"}}));
}

TEST_F(Notifications, DataThatIsNotAllTextIsRefusedAndNothingShows) {
    start_dunst();
    for (const Json& data : {Json{{"n", 1}}, Json{{"b", true}}, Json{{"a", Json::array()}}, Json{{"o", Json::object()}}}) {
        const auto r = call("send_notification", notification(data));
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(r.out.starts_with("\"invalid args `data` for command `send_notification`")) << r.out;
    }
    // Zero also proves that dunst was answering, as a failed query gives -1. The history count
    // then rules out a notification that was shown and already closed.
    EXPECT_EQ(displayed(), 0);
    EXPECT_EQ(dunstctl({"count", "history"}), "0\n");
}

TEST_F(Notifications, WithoutANotificationServiceTheBusSaysWhy) {
    // No dunst is started here, so nothing on the bus owns the notification service name and the
    // bus's own error comes through.
    const auto r = call("send_notification", notification(nullptr));
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.out.starts_with("\"GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown")) << r.out;
}

}  // namespace
}  // namespace tovrane::testing
