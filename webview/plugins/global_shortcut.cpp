#include "webview/plugins/global_shortcut.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "webview/plugin_args.h"
#include "platform/process/thread.h"

namespace fw {
namespace {

using base::json::Json;

enum Modifier : unsigned { SHIFT = 1, CONTROL = 2, ALT = 4, SUPER = 8 };

struct Hotkey {
    unsigned modifiers = 0;
    platform::ShortcutKey key{};
    bool operator==(const Hotkey&) const = default;
};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::optional<unsigned> modifier_named(const std::string& name) {
    static const std::map<std::string, unsigned> modifiers = {
        {"shift", SHIFT},          {"control", CONTROL},         {"ctrl", CONTROL},
        {"alt", ALT},              {"option", ALT},              {"super", SUPER},
        {"meta", SUPER},           {"command", SUPER},           {"cmd", SUPER},
        {"commandorcontrol", CONTROL}, {"commandorctrl", CONTROL}, {"cmdorctrl", CONTROL},
        {"cmdorcontrol", CONTROL},
    };
    auto it = modifiers.find(name);
    if (it == modifiers.end()) return std::nullopt;
    return it->second;
}

// The keyboard reader's name for a key of the accelerator vocabulary.
std::optional<std::string> key_name(const std::string& name) {
    if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') return std::string(1, static_cast<char>(name[0] - 32));
    if (name.size() == 4 && name.starts_with("key") && name[3] >= 'a' && name[3] <= 'z') {
        return std::string(1, static_cast<char>(name[3] - 32));
    }
    if (name.size() == 1 && name[0] >= '0' && name[0] <= '9') return "Key" + name;
    if (name.size() == 6 && name.starts_with("digit") && name[5] >= '0' && name[5] <= '9') return "Key" + name.substr(5);
    if (name.size() == 7 && name.starts_with("numpad") && name[6] >= '0' && name[6] <= '9') return "Numpad" + name.substr(6);
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' && name.find_first_not_of("0123456789", 1) == std::string::npos) {
        const int n = std::stoi(name.substr(1));
        if (n >= 1 && n <= 20) return "F" + std::to_string(n);
        return std::nullopt;
    }
    static const std::map<std::string, std::string> named = {
        {"space", "Space"},           {"enter", "Enter"},           {"return", "Enter"},
        {"tab", "Tab"},               {"escape", "Escape"},         {"esc", "Escape"},
        {"backspace", "Backspace"},   {"delete", "Delete"},         {"del", "Delete"},
        {"insert", "Insert"},         {"home", "Home"},             {"end", "End"},
        {"pageup", "PageUp"},         {"pagedown", "PageDown"},     {"up", "Up"},
        {"arrowup", "Up"},            {"down", "Down"},             {"arrowdown", "Down"},
        {"left", "Left"},             {"arrowleft", "Left"},        {"right", "Right"},
        {"arrowright", "Right"},      {"capslock", "CapsLock"},     {"comma", "Comma"},
        {",", "Comma"},               {"period", "Dot"},            {".", "Dot"},
        {"slash", "Slash"},           {"/", "Slash"},               {"semicolon", "Semicolon"},
        {";", "Semicolon"},           {"quote", "Apostrophe"},      {"'", "Apostrophe"},
        {"bracketleft", "LeftBracket"}, {"[", "LeftBracket"},       {"bracketright", "RightBracket"},
        {"]", "RightBracket"},        {"backslash", "BackSlash"},   {"\\", "BackSlash"},
        {"minus", "Minus"},           {"-", "Minus"},               {"equal", "Equal"},
        {"=", "Equal"},               {"backquote", "Grave"},       {"`", "Grave"},
        {"numpadadd", "NumpadAdd"},   {"numpadsubtract", "NumpadSubtract"},
        {"numpadmultiply", "NumpadMultiply"}, {"numpaddivide", "NumpadDivide"},
        {"numpaddecimal", "NumpadDecimal"},
    };
    auto it = named.find(name);
    if (it == named.end()) return std::nullopt;
    return it->second;
}

base::Result<Hotkey> parse_hotkey(std::string_view text) {
    Hotkey out;
    std::vector<std::string_view> tokens;
    for (std::size_t start = 0;;) {
        const auto plus = text.find('+', start);
        tokens.push_back(trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].empty()) return base::err(fmt::format("Unexpected empty token while parsing hotkey \"{}\"", text));
        const auto name = lower(tokens[i]);
        if (i + 1 < tokens.size()) {
            auto modifier = modifier_named(name);
            if (!modifier) {
                return base::err(fmt::format("Couldn't recognize \"{}\" as a valid modifier for hotkey \"{}\"",
                                             tokens[i], text));
            }
            out.modifiers |= *modifier;
            continue;
        }
        auto key = key_name(name);
        if (!key) {
            return base::err(fmt::format("Couldn't recognize \"{}\" as a valid key for hotkey \"{}\"", tokens[i], text));
        }
        out.key = *platform::parse_shortcut_key(*key);
    }
    return out;
}

bool held(const std::vector<platform::ShortcutKey>& keys, std::string_view name) {
    const auto key = platform::parse_shortcut_key(name);
    return key && std::find(keys.begin(), keys.end(), *key) != keys.end();
}

// The modifiers of either side among the held keys.
unsigned held_modifiers(const std::vector<platform::ShortcutKey>& keys) {
    unsigned out = 0;
    if (held(keys, "LShift") || held(keys, "RShift")) out |= SHIFT;
    if (held(keys, "LControl") || held(keys, "RControl")) out |= CONTROL;
    if (held(keys, "LAlt") || held(keys, "RAlt")) out |= ALT;
    if (held(keys, "LMeta") || held(keys, "RMeta")) out |= SUPER;
    return out;
}

struct Entry {
    std::string text;  // as the page registered it
    Hotkey hotkey;
    std::uint32_t id = 0;
    Channel channel;
    std::weak_ptr<AppHandle> app;
    bool down = false;
    // Its press was reported, so its release is due.
    bool announced = false;
    // Not polled yet: the first reading only learns whether it is held, so
    // keys held while registering do not count as a press.
    bool fresh = true;
};

base::Result<std::vector<std::string>> read_shortcuts(const CommandArgs& args) {
    auto list = args.opt_texts("shortcuts");
    if (!list) return base::err(list.error());
    if (*list) return std::move(**list);
    auto given = args.optional("shortcut");
    if (!given) return base::err(given.error());
    if (*given == nullptr) {
        return base::err(args.error("shortcuts", fmt::format("command {} missing required key shortcuts", args.command())));
    }
    auto one = args.text("shortcut");
    if (!one) return base::err(one.error());
    return std::vector<std::string>{*one};
}

}  // namespace

struct GlobalShortcutPlugin::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(GlobalShortcutSettings s) : settings(std::move(s)) {}

    GlobalShortcutSettings settings;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    std::vector<Entry> entries;
    std::uint32_t next_id = 1;
    std::optional<platform::JoinHandle> poller;

    // Starts the polling thread on the first registration; its reader is
    // opened here so that a missing display fails the registration.
    base::Status ensure_polling() {
        if (poller) return {};
        auto reader = settings.open_keyboard();
        if (!reader) return base::err(reader.error());
        auto self = shared_from_this();
        auto thread = platform::spawn_thread(
            {"global-shortcut", 0},
            [self, keyboard = std::shared_ptr<platform::KeyboardState>(std::move(*reader))] { self->poll(*keyboard); });
        if (!thread) return base::err(thread.error());
        poller = std::move(*thread);
        return {};
    }

    void poll(platform::KeyboardState& keyboard) {
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (entries.empty()) {
                changed.wait(lock, [&] { return stopping || !entries.empty(); });
                continue;
            }
            lock.unlock();
            const auto keys = keyboard.read_held_keys();
            lock.lock();
            const unsigned modifiers = held_modifiers(keys);
            std::vector<std::pair<Entry, const char*>> reports;
            for (auto& e : entries) {
                const bool now = modifiers == e.hotkey.modifiers &&
                                 std::find(keys.begin(), keys.end(), e.hotkey.key) != keys.end();
                if (!e.fresh && now && !e.down) {
                    reports.emplace_back(e, "Pressed");
                    e.announced = true;
                } else if (!now && e.announced) {
                    reports.emplace_back(e, "Released");
                    e.announced = false;
                }
                e.down = now;
                e.fresh = false;
            }
            lock.unlock();
            for (const auto& [entry, state] : reports) report(entry, state);
            lock.lock();
            changed.wait_for(lock, settings.poll_interval, [&] { return stopping; });
        }
    }

    // Hands the report to the page without waiting for the main thread,
    // which may be busy registering or unregistering.
    static void report(const Entry& entry, const char* state) {
        auto app = entry.app.lock();
        if (!app) return;
        Json message = Json::object();
        message["shortcut"] = entry.text;
        message["id"] = entry.id;
        message["state"] = state;
        app->run_on_main_thread([app, channel = entry.channel, message = std::move(message)] {
            (void)channel.send(*app, message);
        });
    }

    base::Status add(const std::vector<std::string>& texts, const Channel& channel, const AppHandlePtr& app) {
        std::vector<Entry> fresh;
        for (const auto& text : texts) {
            auto hotkey = parse_hotkey(text);
            if (!hotkey) return base::err(hotkey.error());
            fresh.push_back(Entry{text, *hotkey, 0, channel, app});
        }
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < fresh.size(); ++i) {
            const auto same = [&](const Entry& e) { return e.hotkey == fresh[i].hotkey; };
            if (std::any_of(entries.begin(), entries.end(), same) ||
                std::any_of(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(i), same)) {
                return base::err(fmt::format("HotKey already registered: {}", fresh[i].text));
            }
        }
        if (auto st = ensure_polling(); !st) return st;
        for (auto& e : fresh) {
            e.id = next_id++;
            entries.push_back(std::move(e));
        }
        changed.notify_all();
        return {};
    }

    base::Status remove(const std::vector<std::string>& texts) {
        std::vector<Hotkey> gone;
        for (const auto& text : texts) {
            auto hotkey = parse_hotkey(text);
            if (!hotkey) return base::err(hotkey.error());
            gone.push_back(*hotkey);
        }
        std::lock_guard lock(mutex);
        std::erase_if(entries, [&](const Entry& e) {
            return std::find(gone.begin(), gone.end(), e.hotkey) != gone.end();
        });
        return {};
    }

    base::Result<bool> registered(const std::string& text) {
        auto hotkey = parse_hotkey(text);
        if (!hotkey) return base::err(hotkey.error());
        std::lock_guard lock(mutex);
        return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.hotkey == *hotkey; });
    }
};

GlobalShortcutPlugin::GlobalShortcutPlugin(GlobalShortcutSettings settings)
    : TablePlugin("global-shortcut", {NullArgument::Missing}), impl_(std::make_shared<Impl>(std::move(settings))) {
    using enum ArgKind;
    // One shortcut may come as `shortcut` where `shortcuts` is absent.
    set_table({
        {"register", Runs::Sync, {{"shortcuts", OptTexts}}, member(&GlobalShortcutPlugin::register_command)},
        {"unregister", Runs::Sync, {{"shortcuts", OptTexts}}, member(&GlobalShortcutPlugin::unregister_command)},
        {"is_registered", Runs::Sync, {{"shortcut", Text}}, member(&GlobalShortcutPlugin::is_registered)},
    });
}

GlobalShortcutPlugin::~GlobalShortcutPlugin() {
    std::optional<platform::JoinHandle> poller;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        poller = std::move(impl_->poller);
    }
    impl_->changed.notify_all();
    if (poller) poller->join();
}

base::Status GlobalShortcutPlugin::register_command(const CommandCall& c) {
    auto shortcuts = read_shortcuts(c.args());
    if (!shortcuts) return base::err(shortcuts.error());
    auto channel = read_channel(c.args(), "handler", c.window());
    if (!channel) return base::err(channel.error());
    return impl_->add(*shortcuts, *channel, c.app());
}

base::Status GlobalShortcutPlugin::unregister_command(const CommandCall& c) {
    auto shortcuts = read_shortcuts(c.args());
    if (!shortcuts) return base::err(shortcuts.error());
    return impl_->remove(*shortcuts);
}

base::Result<bool> GlobalShortcutPlugin::is_registered(const CommandCall& c) {
    return impl_->registered(c.text("shortcut"));
}

}  // namespace fw
