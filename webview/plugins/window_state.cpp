/*
 * Keeps one JSON object, states_, with an entry per window label, and moves values between it, the
 * windows and a file. setup() loads the file, and a created window gets its entry applied. A close
 * request records that window in memory only; the Exit event or a save command records the windows
 * still open and writes everything out. mutex_ guards states_ and is held just for copying or
 * dumping, not while a window's size, place or visibility is read or changed.
 */
#include "webview/plugins/window_state.h"


#include <fmt/format.h>

#include "base/log.h"
#include "platform/files/files.h"
#include "platform/files/folders.h"
#include "webview/core/command_table.h"
#include "webview/core/window_values.h"

namespace fw {
namespace {

using base::json::Json;

constexpr std::string_view LOG_TARGET = "tovrane::window_state";

// A missing key, a text or a fraction such as 800.5 gives no value, so a damaged entry is skipped
// field by field.
template <class T>
std::optional<T> number(const Json& state, const char* key) {
    const Json* v = base::json::member(state, key);
    if (v == nullptr || !v->is_number_integer()) return std::nullopt;
    return v->get<T>();
}

// Absent and false look the same to the caller, so restore() can maximize or show a window but
// does not undo either.
bool flag(const Json& state, const char* key) {
    const Json* v = base::json::member(state, key);
    return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace

WindowStatePlugin::WindowStatePlugin(Options options)
    : TablePlugin("window-state", {NullArgument::Given, "the application is gone"}), options_(std::move(options)) {
    using enum ArgKind;
    set_table({
        {"filename", Runs::Sync, {}, member(&WindowStatePlugin::filename)},
        {"save_window_state", Runs::Sync, {{"flags", U32}}, member(&WindowStatePlugin::save_window_state)},
        {"restore_state", Runs::Sync, {{"label", Text}, {"flags", U32}}, member(&WindowStatePlugin::restore_state)},
    });
}

bool WindowStatePlugin::denied(const std::string& label) const {
    for (const auto& d : options_.denylist) {
        if (d == label) return true;
    }
    return false;
}

base::Status WindowStatePlugin::setup(const AppHandlePtr& app) {
    auto dir = app->app_config_dir();
    if (!dir) {
        base::log::warn(LOG_TARGET, "window state is not kept: {}", dir.error());
        return {};
    }
    // Set before the file is read, so that a first run, where there is nothing to read, still
    // knows where to save. Without a configuration folder it stays empty and write_file() reports
    // that.
    file_ = *dir / options_.filename;
    const auto text = platform::read_file(file_->native());
    if (!text) return {};
    auto parsed = base::json::parse(*text);
    // states_ must stay an object because remember() indexes it by label. A file holding anything
    // else is ignored, and the next save replaces it.
    if (!parsed || !parsed->is_object()) {
        base::log::warn(LOG_TARGET, "ignoring unreadable window state file {}", file_->string());
        return {};
    }
    std::lock_guard lock(mutex_);
    states_ = std::move(*parsed);
    return {};
}

void WindowStatePlugin::on_window_created(Window& window) { restore(window, options_.flags); }

void WindowStatePlugin::restore(Window& window, std::uint32_t flags) {
    if (denied(window.label())) return;
    Json state;
    {
        std::lock_guard lock(mutex_);
        const Json* found = base::json::member(states_, window.label());
        if (found == nullptr || !found->is_object()) return;
        // A copy is taken because `found` points into states_, which another thread may change
        // once the lock is gone. std::mutex is not recursive, so a window call that led back into
        // this plugin on the same thread would deadlock under the lock.
        state = *found;
    }
    // Each bit is tested by itself: flags 5 (1 + 4) applies size and maximized and leaves the
    // position alone. A failed step does not stop the later ones.
    if (flags & state_flags::SIZE) {
        auto w = number<std::uint32_t>(state, "width");
        auto h = number<std::uint32_t>(state, "height");
        if (w && h && *w > 0 && *h > 0) (void)window.set_size({*w, *h});
    }
    if (flags & state_flags::POSITION) {
        auto x = number<std::int32_t>(state, "x");
        auto y = number<std::int32_t>(state, "y");
        // Both coordinates are needed, but unlike the size they may be zero or negative.
        if (x && y) (void)window.set_position({*x, *y});
    }
    // Comes after size and place, which were saved from the unmaximized window. Showing is last,
    // so a hidden window appears with its geometry already requested.
    if ((flags & state_flags::MAXIMIZED) && flag(state, "maximized")) (void)window.maximize();
    if ((flags & state_flags::VISIBLE) && flag(state, "visible")) (void)window.show();
}

// Starts from the window's existing entry, so fields outside `flags`, and those the window fails
// to report, keep their earlier values.
void WindowStatePlugin::remember(Window& window, std::uint32_t flags) {
    if (denied(window.label())) return;
    Json state;
    {
        std::lock_guard lock(mutex_);
        if (const Json* found = base::json::member(states_, window.label()); found && found->is_object()) {
            state = *found;
        }
    }
    if (!state.is_object()) state = Json::object();
    // Asked whatever the flags say, because it also decides whether size and place may be
    // recorded. A failed answer counts as not maximized.
    const auto maximized = window.is_maximized();
    if (flags & state_flags::MAXIMIZED) state["maximized"] = maximized && *maximized;
    if (flags & state_flags::VISIBLE) {
        if (auto visible = window.is_visible()) state["visible"] = *visible;
    }
    // A maximized window keeps the size and place it will return to.
    const bool keep_normal = maximized && *maximized;
    // A window saved at 800 by 600 and then maximized to 1920 by 1080 keeps 800 and 600 in its
    // entry; only "maximized" turns true.
    if ((flags & state_flags::SIZE) && !keep_normal) {
        if (auto size = window.inner_size()) {
            state["width"] = size->width;
            state["height"] = size->height;
        }
    }
    if ((flags & state_flags::POSITION) && !keep_normal) {
        if (auto pos = window.outer_position()) {
            state["x"] = pos->x;
            state["y"] = pos->y;
        }
    }
    std::lock_guard lock(mutex_);
    states_[window.label()] = std::move(state);
}

void WindowStatePlugin::on_window_event(Window& window, const WindowEvent& event) {
    // The window still exists at this point and can be asked for its values. By the Exit event it
    // may be gone from the application's list, and this entry is then what gets written.
    if (event.kind == WindowEvent::Kind::CloseRequested) remember(window, options_.flags);
}

void WindowStatePlugin::on_run_event(AppHandle& app, const RunEvent& event) {
    if (event.kind != RunEvent::Kind::Exit) return;
    if (auto st = save(app, options_.flags); !st) {
        base::log::warn(LOG_TARGET, "window state not saved: {}", st.error());
    }
}

base::Status WindowStatePlugin::save(AppHandle& app, std::uint32_t flags) {
    // Entries of windows that are no longer open stay in states_ and are written along with the
    // rest.
    for (auto& w : app.windows()) remember(*w, flags);
    return write_file();
}

base::Status WindowStatePlugin::write_file() {
    if (!file_) return base::err("the window state file has no place: the configuration folder is unknown");
    std::string text;
    {
        // The text is made under the lock and the disk work follows outside it, so window events
        // do not wait for the file.
        std::lock_guard lock(mutex_);
        text = base::json::dump_pretty(states_);
    }
    if (auto made = platform::create_folders(file_->parent_path().native()); !made) {
        return made.error().retold(
            fmt::format("failed to create {}: {}", file_->parent_path().string(), made.error().text()));
    }
    auto replaced = platform::replace_file(file_->native(), text);
    if (replaced) return {};
    const auto& e = replaced.error();
    // The step tells whether the temporary file could not be written or could not take the old
    // file's place, and the message names the path accordingly.
    if (e.step == platform::ReplaceStep::Write) {
        return e.error.retold(fmt::format("failed to write {}.tmp: {}", file_->string(), e.error.text()));
    }
    return e.error.retold(fmt::format("failed to replace {}: {}", file_->string(), e.error.text()));
}

InvokeResponse WindowStatePlugin::filename(const CommandCall&) const { return resolved(options_.filename); }

base::Status WindowStatePlugin::save_window_state(const CommandCall& c) { return save(*c.app(), c.u32("flags")); }

base::Status WindowStatePlugin::restore_state(const CommandCall& c) {
    auto window = core::own_window(*c.app(), c.text("label"), c.window());
    if (!window) return base::err(window.error());
    restore(**window, c.u32("flags"));
    return {};
}

base::Status save_window_state(AppHandle& app, std::uint32_t flags) {
    // The cast gives null both when no plugin has this name and when the one found is of another
    // type.
    auto* plugin = dynamic_cast<WindowStatePlugin*>(app.plugin("window-state"));
    if (plugin == nullptr) return base::err("the window-state plugin is not registered");
    return plugin->save(app, flags);
}

}  // namespace fw
