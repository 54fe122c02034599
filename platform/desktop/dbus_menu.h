// A menu exported on the session bus as com.canonical.dbusmenu, the form in
// which tray hosts read a StatusNotifierItem's menu. Every callback runs on
// the main context of the thread that exported it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

typedef struct _GDBusConnection GDBusConnection;

namespace platform {

// One entry of the exported menu. Id 0 is the root and is never an entry.
struct DbusMenuNode {
    std::int32_t id = 0;
    // "_" marks the mnemonic, "__" is a plain underscore.
    std::string label;
    bool enabled = true;
    bool visible = true;
    bool separator = false;
    // A check item's state.
    std::optional<bool> checked;
    bool submenu = false;
    std::vector<DbusMenuNode> children;
};

class DbusMenuExporter {
public:
    // A click on a live, enabled entry that is neither a separator nor a
    // submenu.
    using Clicked = std::function<void(std::int32_t id)>;

    // Exports an empty menu at `path` on `bus`, which it holds a reference
    // to until it is gone.
    static base::Result<std::unique_ptr<DbusMenuExporter>> start(GDBusConnection* bus, std::string path,
                                                                 Clicked clicked);
    ~DbusMenuExporter();
    DbusMenuExporter(const DbusMenuExporter&) = delete;
    DbusMenuExporter& operator=(const DbusMenuExporter&) = delete;

    const std::string& path() const;
    // Replaces the menu's entries (the root's children) and tells the host.
    void set_entries(std::vector<DbusMenuNode> entries);

    struct State;

private:
    explicit DbusMenuExporter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace platform
