// Screen capture in a Wayland session, through the program's own tool
// (tovrane-ipc, which runs the capture worker as the program does): the
// real portal stack (xdg-desktop-portal with its wlr and gtk back ends,
// PipeWire, grim) under a headless sway, no portal at all, and a portal that
// refuses. `capture_screen` and `screen_capture_capabilities` agree in each.
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include <png.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/files/private_files.h"
#include "platform/process/child_output.h"
#include "platform/process/process.h"
#include "tests/support/fake_portal.h"
#include "tests/support/private_bus.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Json;
using test_support::wait_until;

namespace {

const std::string kNeedsX11 = "Screen capture and global shortcuts need an X11 session";
const std::string kNeedsShortcutPortal =
    "Global shortcuts need the desktop portal's GlobalShortcuts, which this session does not offer";

platform::Command base_command(const std::string& program) {
    platform::Command cmd(program);
    cmd.env_clear()
        .env("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
        .env("NO_AT_BRIDGE", "1")
        .standard_input(platform::Stdio::null())
        .standard_output(platform::Stdio::null())
        .standard_error(platform::Stdio::null());
    return cmd;
}

struct Stop {
    void operator()(platform::Child* child) const {
        (void)child->kill();
        (void)child->wait();
        delete child;
    }
};
using Running = std::unique_ptr<platform::Child, Stop>;

Running start(platform::Command cmd) {
    auto child = platform::spawn(std::move(cmd));
    return child ? Running(new platform::Child(std::move(*child))) : Running();
}

// A headless sway showing one 800x600 output in #336699. sway refuses to
// run as root, so there it runs as nobody, with a socket folder of its own.
class HeadlessSway {
public:
    explicit HeadlessSway(const fs::path& dir) : sockets_(dir / "sway") {
        fs::create_directory(sockets_);
        ::chmod(sockets_.c_str(), 0700);
        const auto config = dir / "sway.conf";
        std::ofstream(config) << "output HEADLESS-1 resolution 800x600 bg #336699 solid_color\n";
        ::chmod(dir.c_str(), 0755);
        ::chmod(config.c_str(), 0644);
        const bool root = ::geteuid() == 0;
        if (root) {
            const passwd* nobody = ::getpwnam("nobody");
            if (nobody == nullptr || ::chown(sockets_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return;
        }
        auto cmd = base_command(root ? "setpriv" : "sway");
        if (root) cmd.args({"--reuid=nobody", "--regid=nogroup", "--clear-groups", "sway"});
        cmd.args({"-c", config.string()})
            .env("HOME", sockets_.string())
            .env("XDG_RUNTIME_DIR", sockets_.string())
            .env("WLR_BACKENDS", "headless")
            .env("WLR_LIBINPUT_NO_DEVICES", "1")
            .env("WLR_RENDERER", "pixman");
        child_ = start(std::move(cmd));
        wait_until([&] { return !socket().empty(); }, 60s);
    }
    // The compositor's socket, by its full path, so clients of other users
    // reach it without its runtime folder.
    std::string socket() const {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(sockets_, ec)) {
            const auto name = entry.path().filename().string();
            if (name.rfind("wayland-", 0) == 0 && entry.path().extension() != ".lock") return entry.path().string();
        }
        return {};
    }

private:
    fs::path sockets_;
    Running child_;
};

struct ToolAnswer {
    Json capabilities;
    std::string capture;
};

class WaylandCapture : public testing::Test {
protected:
    void SetUp() override {
        auto dir = platform::make_private_dir(fs::temp_directory_path(), "wayland-capture-");
        ASSERT_TRUE(dir.ok());
        dir_ = *dir;
        runtime_ = dir_ / "runtime";
        fs::create_directory(runtime_);
    }
    void TearDown() override {
        // The document portal's mount goes with its bus; wait for it.
        std::error_code ec;
        wait_until([&] { return (fs::remove_all(dir_, ec), !fs::exists(dir_)); }, 30s);
    }

    // One call of the tool in a Wayland session on `bus`: its printed answer.
    std::string call(const std::string& command, const std::string& bus, const std::string& wayland) {
        platform::Command cmd(std::string(TOVRANE_BUILD_DIR) + "/bin/tovrane-ipc");
        cmd.arg(command)
            .env_remove("DISPLAY")
            .env("XDG_SESSION_TYPE", "wayland")
            .env("WAYLAND_DISPLAY", wayland)
            .env("XDG_RUNTIME_DIR", runtime_.string())
            .env("DBUS_SESSION_BUS_ADDRESS", bus)
            .standard_input(platform::Stdio::null())
            .standard_output(platform::Stdio::piped())
            .standard_error(platform::Stdio::null());
        auto child = platform::spawn(std::move(cmd));
        if (!child) return {};
        auto out = platform::read_both_outputs(child->take_stdout(), {});
        (void)child->wait();
        return out ? out->out : std::string();
    }

    ToolAnswer ask(const std::string& bus, const std::string& wayland = "wayland-test") {
        ToolAnswer answer;
        answer.capabilities = Json::parse(call("screen_capture_capabilities", bus, wayland), nullptr, false);
        answer.capture = call("capture_screen", bus, wayland);
        return answer;
    }

    fs::path dir_;
    fs::path runtime_;
};

// A session whose portal offers no GlobalShortcuts: capture is as the
// portal's Screenshot allows, and the reason names only what is missing.
Json capabilities(bool supported) {
    return Json{{"backend", "wayland"},   {"supported", supported}, {"globalShortcut", false},
                {"macosPermissions", false}, {"reason", supported ? kNeedsShortcutPortal : kNeedsX11}};
}

struct Image {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

// The tool prints the PNG as a JSON array of its bytes.
std::optional<Image> decode(const std::string& answer) {
    const Json bytes = Json::parse(answer, nullptr, false);
    if (!bytes.is_array()) return std::nullopt;
    std::string png;
    for (const auto& b : bytes) png.push_back(static_cast<char>(b.get<int>()));
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
    // Our own captures are stored as 8-bit RGBA.
    const bool rgba8 = image.format == PNG_FORMAT_RGBA;
    image.format = PNG_FORMAT_RGBA;
    Image out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) || !rgba8) return std::nullopt;
    return out;
}

TEST_F(WaylandCapture, WithoutAPortalNothingIsCapturedAndTheSessionSaysSo) {
    test_support::PrivateBus bus(dir_);
    ASSERT_TRUE(bus.ok());
    const auto answer = ask(bus.address());
    EXPECT_EQ(answer.capabilities, capabilities(false));
    EXPECT_EQ(answer.capture, "\"screen_memory_unavailable\"\n");
}

TEST_F(WaylandCapture, APortalThatRefusesFailsTheCapture) {
    test_support::PrivateBus bus(dir_);
    ASSERT_TRUE(bus.ok());
    test_support::FakePortal portal(bus.address(), {"--refuse-screenshot"});
    ASSERT_TRUE(portal.started());
    ToolAnswer answer;
    ASSERT_TRUE(wait_until([&] { return (answer = ask(bus.address())).capabilities == capabilities(true); }, 60s))
        << answer.capabilities.dump();
    EXPECT_EQ(answer.capture, "\"screen_memory_capture_failed\"\n");
}

// A 4x3 picture written by libpng as `format` (RGBA or RGB).
std::string write_picture(const fs::path& path, std::uint32_t format) {
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 12; ++i) {
        rgba.insert(rgba.end(), {std::uint8_t(i * 20), std::uint8_t(255 - i), std::uint8_t(i * 7), 255});
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 4;
    image.height = 3;
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels = rgba;
    if (format == PNG_FORMAT_RGB) {
        pixels.clear();
        for (std::size_t i = 0; i < rgba.size(); i += 4) pixels.insert(pixels.end(), rgba.begin() + i, rgba.begin() + i + 3);
        image.format = PNG_FORMAT_RGB;
    }
    png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr);
    return std::string(rgba.begin(), rgba.end());
}

TEST_F(WaylandCapture, AnRgbaFileIsPassedOnAsItIsAndAnRgbFileBecomesRgba) {
    for (const std::uint32_t format : {PNG_FORMAT_RGBA, PNG_FORMAT_RGB}) {
        SCOPED_TRACE(format == PNG_FORMAT_RGBA ? "RGBA" : "RGB");
        test_support::PrivateBus bus(dir_);
        ASSERT_TRUE(bus.ok());
        const fs::path source = dir_ / "source.png";
        const std::string pixels = write_picture(source, format);
        test_support::FakePortal portal(
            bus.address(), {"--screenshot", source.string(), "--out", (runtime_ / "out.png").string()});
        ASSERT_TRUE(portal.started());
        ToolAnswer answer;
        ASSERT_TRUE(wait_until([&] { return (answer = ask(bus.address())).capabilities == capabilities(true); }, 60s));
        const Json bytes = Json::parse(answer.capture, nullptr, false);
        ASSERT_TRUE(bytes.is_array()) << answer.capture.substr(0, 200);
        std::string png;
        for (const auto& b : bytes) png.push_back(static_cast<char>(b.get<int>()));
        std::ifstream in(source, std::ios::binary);
        const std::string file((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(png == file, format == PNG_FORMAT_RGBA);
        const auto image = decode(answer.capture);
        ASSERT_TRUE(image);
        EXPECT_EQ(std::string(image->rgba.begin(), image->rgba.end()), pixels);
    }
}

TEST_F(WaylandCapture, UnderSwayThePortalCapturesTheOutput) {
    HeadlessSway sway(dir_);
    const std::string wayland = sway.socket();
    ASSERT_FALSE(wayland.empty()) << "sway did not start";
    auto pipewire = base_command("pipewire");
    pipewire.env("XDG_RUNTIME_DIR", runtime_.string()).env("HOME", dir_.string());
    const auto media = start(std::move(pipewire));
    ASSERT_TRUE(media);
    ASSERT_TRUE(wait_until([&] { return fs::exists(runtime_ / "pipewire-0"); }, 60s));
    {
        // The portals start on demand with the bus's environment: the
        // compositor, its desktop's name and the runtime folder.
        test_support::PrivateBus bus(dir_, true,
                                     {{"HOME", dir_.string()},
                                      {"XDG_RUNTIME_DIR", runtime_.string()},
                                      {"WAYLAND_DISPLAY", wayland},
                                      {"XDG_CURRENT_DESKTOP", "sway"},
                                      {"GDK_BACKEND", "wayland"},
                                      {"NO_AT_BRIDGE", "1"}});
        ASSERT_TRUE(bus.ok());
        // The first call starts the portals, which a loaded machine may
        // take longer over than a call waits. This portal writes every
        // screenshot to one fixed name in /tmp: a capture found there
        // readable by others is refused, and the name is then held as our
        // private file, so a later capture goes through.
        ToolAnswer answer;
        std::optional<Image> image;
        ASSERT_TRUE(wait_until(
            [&] {
                answer = ask(bus.address(), wayland);
                return answer.capabilities == capabilities(true) && (image = decode(answer.capture));
            },
            120s))
            << answer.capabilities.dump() << " " << answer.capture.substr(0, 200);
        EXPECT_EQ(image->width, 800u);
        EXPECT_EQ(image->height, 600u);
        std::size_t background = 0;
        for (std::size_t i = 0; i + 3 < image->rgba.size(); i += 4) {
            if (image->rgba[i] == 0x33 && image->rgba[i + 1] == 0x66 && image->rgba[i + 2] == 0x99 &&
                image->rgba[i + 3] == 0xff) {
                ++background;
            }
        }
        EXPECT_EQ(background, 800u * 600u);
    }
}

}  // namespace
