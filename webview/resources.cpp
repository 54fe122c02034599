/*
 * Stores resources in a map under numbers from one counter, each tagged with its window. Lookup
 * and removal compare that tag, so another window's number fails just like an unknown one. The
 * mutex guards map and counter; the resources' own callbacks run after its release.
 */
#include "webview/resources.h"

#include <vector>

#include <fmt/format.h>

namespace fw {

ResourceId ResourceTable::add(const std::string& window, std::shared_ptr<Resource> resource) {
    std::lock_guard lock(mutex_);
    const ResourceId rid = next_++;
    entries_.emplace(rid, Entry{window, std::move(resource)});
    return rid;
}

ResourceId ResourceTable::unique_number() {
    std::lock_guard lock(mutex_);
    // Uses up a number without an entry: in a new table, `add` gives 1, this 2, the next `add` 3.
    return next_++;
}

std::shared_ptr<Resource> ResourceTable::find(const std::string& window, ResourceId rid) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(rid);
    if (it == entries_.end() || it->second.window != window) return nullptr;
    return it->second.resource;
}

base::Status ResourceTable::close(const std::string& window, ResourceId rid) {
    std::shared_ptr<Resource> closing;
    {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(rid);
        if (it == entries_.end() || it->second.window != window) return base::err(invalid(rid));
        closing = std::move(it->second.resource);
        // Erased under the lock, so a second close of `rid` gets the error.
        entries_.erase(it);
    }
    // Outside the lock: closing may reach the toolkit.
    closing->close();
    return {};
}

void ResourceTable::forget(const std::string& window) {
    std::vector<std::shared_ptr<Resource>> closing;
    {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.window == window) {
                closing.push_back(std::move(it->second.resource));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Runs in ascending id order, with the mutex free for callbacks that use this table.
    for (auto& r : closing) r->page_gone();
}

std::string ResourceTable::invalid(ResourceId rid) { return fmt::format("resource id {} is invalid", rid); }

}  // namespace fw
