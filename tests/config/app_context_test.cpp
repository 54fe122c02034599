// The compiled-in application configuration and identity.
#include <string>

#include <gtest/gtest.h>

#include "config/app_context.h"

namespace config {
namespace {

const ApplicationContext& context() {
    static const ApplicationContext ctx = build_application_context();
    return ctx;
}

TEST(AppContext, IdentityCapabilitiesAndPluginSettings) {
    const auto& c = context().config;
    EXPECT_EQ(c.product_name, "Tovrane CN");
    EXPECT_EQ(c.version, "0.6.17");
    EXPECT_EQ(c.dev_url, "http://localhost:3515/");
    EXPECT_EQ(c.capabilities,
              (std::vector<std::string>{"default", "meeting-recording-overlay", "agent-debug", "connector-events"}));
    EXPECT_EQ(c.icons.size(), 5u);
    EXPECT_EQ(base::json::dump(c.plugins),
              R"({"deep-link":{"desktop":{"schemes":["tovrane"]}},"fs":{},"shell":{"open":true}})");
    const auto& p = context().package;
    EXPECT_EQ(p.name, "Tovrane CN");
    EXPECT_EQ(p.package_name, "tovrane");
    EXPECT_EQ(std::tie(p.version.major, p.version.minor, p.version.patch), std::make_tuple(0u, 6u, 17u));
}

TEST(AppContext, WindowDeclarations) {
    const auto& windows = context().config.windows;
    ASSERT_EQ(windows.size(), 2u);
    const auto& main = windows[0].window;
    EXPECT_EQ(main.label, "main");
    EXPECT_FALSE(main.create);
    EXPECT_EQ(main.width, 1280);
    EXPECT_EQ(main.min_size->width, 768);
    EXPECT_EQ(main.min_size->height, 600);
    EXPECT_TRUE(main.drag_drop_enabled && main.resizable && main.closable && main.visible);

    const auto& overlay = windows[1].window;
    EXPECT_EQ(overlay.label, "meeting-recording-overlay");
    EXPECT_EQ(overlay.url, "about:blank");
    EXPECT_TRUE(overlay.create && overlay.center && overlay.transparent && overlay.always_on_top &&
                overlay.visible_on_all_workspaces && overlay.skip_taskbar && overlay.minimizable);
    EXPECT_FALSE(overlay.visible || overlay.decorations || overlay.shadow || overlay.focus || overlay.resizable ||
                 overlay.maximizable || overlay.closable || overlay.drag_drop_enabled);
    EXPECT_EQ(overlay.width, 540);
    EXPECT_EQ(overlay.height, 150);
}

TEST(AppContext, ContentSecurityPolicyHasTenDirectives) {
    const auto& csp = context().config.content_security_policy;
    ASSERT_TRUE(csp.ends_with(";"));
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < csp.size()) {
        const auto end = csp.find("; ", start);
        const auto directive = csp.substr(start, (end == std::string::npos ? csp.size() - 1 : end) - start);
        names.push_back(directive.substr(0, directive.find(' ')));
        if (end == std::string::npos) break;
        start = end + 2;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "style-src", "img-src", "font-src",
                                               "connect-src", "frame-src", "object-src", "base-uri", "form-action"}));
    EXPECT_TRUE(csp.starts_with("default-src 'self' 'unsafe-inline' 'unsafe-eval' blob: data:; script-src "));
    EXPECT_NE(csp.find("connect-src 'self' https: http: wss: blob: data: tovrane-app: ipc: https://"), std::string::npos);
    EXPECT_TRUE(csp.ends_with("object-src 'none'; base-uri 'self'; form-action 'self';"));
}

TEST(AppContext, DefaultWindowIconIsDecodedFromTheBuiltInResource) {
    const auto& icon = context().default_window_icon;
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 32u);
    EXPECT_EQ(icon->height, 32u);
    ASSERT_EQ(icon->rgba.size(), 32u * 32u * 4u);
    const auto centre = (16 * 32 + 16) * 4;
    EXPECT_EQ(icon->rgba[centre + 3], 255);  // opaque in the middle
    EXPECT_EQ(icon->rgba[3], 0);             // rounded corner left clear
}

TEST(AppContext, TheIconComesAtEverySizeDesktopsDraw) {
    std::vector<std::uint32_t> sizes;
    for (const auto& icon : context().icons) {
        sizes.push_back(icon.width);
        EXPECT_EQ(icon.height, icon.width);
        ASSERT_EQ(icon.rgba.size(), std::size_t{icon.width} * icon.width * 4);
        const auto centre = (icon.width / 2 * icon.width + icon.width / 2) * 4;
        EXPECT_EQ(icon.rgba[centre + 3], 255) << icon.width;  // the same design at each size
    }
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16, 22, 32, 48, 64, 128, 256}));
}

TEST(AppContext, VersionsParseStrictly) {
    EXPECT_TRUE(parse_semver("10.0.1"));
    for (const char* bad : {"0.6", "0.6.17x", "01.2.3", "0.-1.2", "", "1..2"}) {
        EXPECT_FALSE(parse_semver(bad)) << bad;
    }
}

}  // namespace
}  // namespace config
