// The web view inside a window: its page and its place in the window. It
// has the label of its window (`AppHandle::get_webview`). Every operation
// may be called from any thread; the backend carries it out on the main
// thread. Once the window is destroyed every operation fails.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "webview/window.h"

namespace fw {

class WebView {
public:
    virtual ~WebView() = default;

    virtual const std::string& label() const = 0;

    // Loads `url` (the navigation handler is asked first).
    virtual base::Status navigate(const std::string& url) = 0;
    // Runs `script` in the page's main frame without waiting for it.
    virtual base::Status eval(const std::string& script) = 0;
    // The address of the page shown.
    virtual base::Result<std::string> url() = 0;
    // Loads the page shown again.
    virtual base::Status reload() = 0;
    // Opens the developer tools, or closes them when open.
    virtual base::Status toggle_devtools() = 0;

    // Its place in the window and its size.
    virtual base::Result<PhysicalPosition> position() = 0;
    virtual base::Result<PhysicalSize> size() = 0;
    // Resizes the window so that the web view gets `size`.
    virtual base::Status resize(PhysicalSize size) = 0;
};

using WebViewPtr = std::shared_ptr<WebView>;

}  // namespace fw
