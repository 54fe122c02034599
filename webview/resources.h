// Objects the pages hold by number (images, menus and their items, tray
// icons, open files): the framework's resource table. Each resource belongs
// to the window whose page made it; a page reaches only its own window's
// resources, and they go when that page does.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"

namespace fw {

using ResourceId = std::uint32_t;

class Resource {
public:
    virtual ~Resource() = default;
    // Called once when the page closes the resource.
    virtual void close() {}
    // Called instead of `close` when the page goes without closing it; by
    // default the same. A resource that stands for something of the whole
    // application (a tray icon) stays.
    virtual void page_gone() { close(); }
};

class ResourceTable {
public:
    ResourceId add(const std::string& window, std::shared_ptr<Resource> resource);
    // A number no resource of this table has or will have, for naming what
    // the pages make beside their resources (menu items without an id).
    ResourceId unique_number();

    // The resource `rid` of `window` as a `T`; "resource id {rid} is invalid"
    // when there is none of that kind.
    template <class T>
    base::Result<std::shared_ptr<T>> get(const std::string& window, ResourceId rid) const {
        auto any = find(window, rid);
        if (auto typed = std::dynamic_pointer_cast<T>(any)) return typed;
        return base::err(invalid(rid));
    }

    // Closes and removes `rid`.
    base::Status close(const std::string& window, ResourceId rid);
    // Drops every resource of `window` as its page goes.
    void forget(const std::string& window);

    static std::string invalid(ResourceId rid);

private:
    std::shared_ptr<Resource> find(const std::string& window, ResourceId rid) const;

    struct Entry {
        std::string window;
        std::shared_ptr<Resource> resource;
    };
    mutable std::mutex mutex_;
    ResourceId next_ = 1;
    std::map<ResourceId, Entry> entries_;
};

}  // namespace fw
