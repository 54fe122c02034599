/*
 * Turns the tray menu into a tree of exported entries with stable numeric ids, and turns a host's
 * click on an id back into the item it stands for. Each layout rebuilds the tree, the table of ids
 * that can be clicked and the watches on its items. A change of a watched item posts a task to the
 * main thread, which leads to a fresh layout handed to the notifier. The model is shared, but the
 * watches hold it weakly, so late tasks find nothing once the tray is gone.
 */
#include "webview/gtk/gtk_sni_tray.h"

#include <map>

namespace fw::gtk {

// The menu as exported: each item keeps the id it was first given, and the
// items of the last layout are held so a click finds them.
struct SniTray::Model {
    MenuItemPtr list;
    std::vector<MenuItemPtr> items;
    // Weak, so that remembering an id does not keep a removed item alive.
    std::vector<std::pair<std::weak_ptr<MenuItem>, std::int32_t>> ids;
    std::int32_t next_id = 1;
    std::map<std::int32_t, MenuItemPtr> live;
    std::vector<std::weak_ptr<MenuItem>> watched;
    bool relayout_queued = false;
    MenuWidgets::Post post;
    std::function<void()> relayout;

    // Ids count up from 1 and are not reused: if A has 1 and B has 2 and A is dropped, a new C
    // gets 3. Zero stays free, as dbusmenu keeps it for the root. Expired entries are cleared only
    // when a new id is given.
    std::int32_t id_of(const MenuItemPtr& item) {
        for (const auto& [key, id] : ids) {
            if (key.lock() == item) return id;
        }
        std::erase_if(ids, [](const auto& entry) { return entry.first.expired(); });
        ids.emplace_back(item, next_id);
        return next_id++;
    }

    // A change of any item, from any thread, brings one new layout.
    void watch(const MenuItemPtr& item, const std::shared_ptr<Model>& self) {
        // Each layout passes here again for the same items, so one already watched must not get a
        // second callback.
        for (const auto& w : watched) {
            if (w.lock() == item) return;
        }
        std::erase_if(watched, [](const auto& w) { return w.expired(); });
        watched.push_back(item);
        item->watch([post = post, alive = std::weak_ptr<Model>(self)](const MenuItem&) {
            post([alive] {
                auto model = alive.lock();
                // The flag is touched only in posted tasks, so it needs no lock. If three changes
                // are waiting, the first task sets it and posts the layout behind the others,
                // which then return: one layout for three changes.
                if (!model || model->relayout_queued) return;
                model->relayout_queued = true;
                model->post([alive] {
                    if (auto m = alive.lock()) {
                        // Cleared before the layout, so that a change made during it queues
                        // another.
                        m->relayout_queued = false;
                        m->relayout();
                    }
                });
            });
        });
    }

    platform::DbusMenuNode node(const MenuItemPtr& item, const std::shared_ptr<Model>& self) {
        platform::DbusMenuNode n;
        n.id = id_of(item);
        // Every item is entered, submenus and separators too, and the entry holds it until the
        // next layout.
        live[n.id] = item;
        watch(item, self);
        if (item->kind() == MenuItem::Kind::Separator) {
            n.separator = true;
            return n;
        }
        n.label = underline_mnemonic(item->text());
        n.enabled = item->is_enabled();
        if (item->kind() == MenuItem::Kind::Check) n.checked = item->is_checked();
        if (item->holds_items()) {
            n.submenu = true;
            for (const auto& child : item->items()) n.children.push_back(node(child, self));
        }
        return n;
    }

    std::vector<platform::DbusMenuNode> layout(const std::shared_ptr<Model>& self) {
        // An id from an earlier layout finds nothing unless its item is part of the new one.
        live.clear();
        std::vector<platform::DbusMenuNode> out;
        // The list itself is watched as well, which is how added and removed items are noticed.
        if (list) watch(list, self);
        for (const auto& item : list ? list->items() : items) out.push_back(node(item, self));
        return out;
    }
};

base::Result<std::unique_ptr<SniTray>> SniTray::start(const TrayConfig& config, Handlers handlers) {
    std::unique_ptr<SniTray> self(new SniTray);
    self->model_ = std::make_shared<Model>();
    self->model_->post = handlers.post;
    platform::StatusNotifier::Config item;
    item.id = config.id;
    item.title = config.title.empty() ? config.tooltip : config.title;
    item.tooltip = config.tooltip;
    item.icon_name = config.icon_name;
    for (const auto& icon : config.icon_sizes) item.icons.push_back(platform::pixmap_from_rgba(icon.rgba, icon.width, icon.height));
    // The single icon is used only when no set of sizes is given.
    if (item.icons.empty()) item.icons.push_back(platform::pixmap_from_rgba(config.icon.rgba, config.icon.width, config.icon.height));
    item.active = config.visible;
    item.item_is_menu = config.menu_on_left_click;
    platform::StatusNotifier::Handlers on;
    // The callbacks below hold a bare pointer, which stays good because this object owns the
    // notifier that calls them.
    SniTray* raw = self.get();
    // The hosts that report a plain click on the icon report it as this.
    on.activate = [icon_event = handlers.icon_event](std::int32_t x, std::int32_t y) {
        if (!icon_event) return;
        TrayIconEvent e;
        e.kind = TrayIconEvent::Kind::Click;
        e.button = TrayIconEvent::Button::Left;
        e.state = TrayIconEvent::ButtonState::Up;
        e.x = x;
        e.y = y;
        icon_event(e);
    };
    on.menu_clicked = [raw](std::int32_t id) { raw->clicked(id); };
    on.host_changed = handlers.host_changed;
    auto started = platform::StatusNotifier::start(std::move(item), std::move(on));
    if (!started) return base::err(started.error());
    self->item_ = std::move(*started);
    // Set after `item_`, which it uses, and before set_menu, which calls it for the first layout.
    self->model_->relayout = [raw] { raw->item_->set_menu(raw->model_->layout(raw->model_)); };
    self->actions_ = std::move(handlers.menu_actions);
    self->set_menu(config.menu_items, config.menu);
    return self;
}

// Members go in reverse order of declaration: the notifier first, while the model and actions its
// callbacks use still exist.
SniTray::~SniTray() = default;

void SniTray::set_menu(MenuItemPtr list, std::vector<MenuItemPtr> items) {
    model_->list = std::move(list);
    model_->items = std::move(items);
    // Lays out at once instead of posting, so the notifier has the new menu when this returns.
    model_->relayout();
}

void SniTray::clicked(std::int32_t id) {
    const auto it = model_->live.find(id);
    // The host may still show an older menu, so a click on an item that has since gone is ignored.
    if (it == model_->live.end()) return;
    const MenuItemPtr item = it->second;  // the handlers may change the menu
    if (item->kind() == MenuItem::Kind::Predefined) {
        if (actions_.predefined) actions_.predefined(item->action());
        return;
    }
    if (!item->reports()) return;
    // The tick is flipped before the handler runs, so the handler reads the new state: an
    // unchecked item reports as checked.
    if (item->kind() == MenuItem::Kind::Check) item->set_checked(!item->is_checked());
    if (actions_.custom) actions_.custom(*item);
}

}  // namespace fw::gtk
