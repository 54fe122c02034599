#include "src/capture/system.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <semaphore>

#include "base/log.h"
#include "base/oneshot.h"
#include "base/utf8.h"
#include "platform/desktop/display_session.h"
#include "platform/desktop/portal.h"
#include "platform/files/known_folders.h"
#include "platform/process/memory_advice.h"
#include "platform/process/process.h"
#include "platform/process/process_info.h"
#include "src/capture/screen_capture_cancel.h"
#include "src/capture/vodovuzez_capture_worker.h"

namespace tovrane {
namespace {

namespace cap = platform::capture;

constexpr std::string_view PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";
const std::string CAPTURE_FAILED = "screen_memory_capture_failed";

// "0," to "255,": the text of every byte value with its comma.
struct NumberText {
    char text[4];
    std::uint8_t length;
};
constexpr std::array<NumberText, 256> NUMBER_TEXTS = [] {
    std::array<NumberText, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        auto& entry = table[v];
        std::uint8_t n = 0;
        if (v >= 100) entry.text[n++] = static_cast<char>('0' + v / 100);
        if (v >= 10) entry.text[n++] = static_cast<char>('0' + v / 10 % 10);
        entry.text[n++] = static_cast<char>('0' + v % 10);
        entry.text[n++] = ',';
        entry.length = n;
    }
    return table;
}();

base::Result<std::string> capture_and_encode(cap::Display& display, const cap::Rect& rect) {
    auto image = display.capture(rect);
    if (!image) return base::err(image.error());
    return encode_capture_png(*image);
}

base::Result<std::string> capture_monitor_at(cap::Display& display, std::int64_t x, std::int64_t y) {
    auto monitors = display.monitors();
    if (!monitors) return base::err(monitors.error());
    for (const auto& m : *monitors) {
        if (m.rect.contains(x, y)) return capture_and_encode(display, m.rect);
    }
    return base::err(std::string("No monitor contains the point"));
}

// The front-most window first (the stacking number grows to the top);
// windows whose number is unknown come last.
void order_front_first(std::vector<cap::WindowInfo>& windows) {
    if (windows.size() < 2) return;
    std::stable_sort(windows.begin(), windows.end(), [](const auto& a, const auto& b) {
        const auto key = [](const cap::WindowInfo& w) {
            return w.stacking ? std::int64_t{*w.stacking} : std::int64_t{std::numeric_limits<std::int32_t>::min()} - 1;
        };
        return key(a) > key(b);
    });
}

std::binary_semaphore& SCREEN_CAPTURE_PERMIT() {
    static std::binary_semaphore permit(1);
    return permit;
}

// Gives the permit back however the capture ends.
struct PermitHeld {
    ~PermitHeld() { SCREEN_CAPTURE_PERMIT().release(); }
};

}  // namespace

base::Result<std::string> encode_capture_png(const cap::RgbaImage& image) { return cap::encode_png(image); }

base::Result<std::string> capture_focused_window(std::uint32_t parent_pid) {
    auto display = cap::Display::open(cap::Display::Mode::Worker);
    if (!display) return base::err(display.error());

    // The program itself is in front: the whole monitor under its window.
    if (const auto active = display->active_window(); active && display->window_pid(*active) == parent_pid) {
        auto frame = display->window_frame(*active);
        if (!frame) return base::err(frame.error());
        const std::int32_t cx = frame->x + static_cast<std::int32_t>(frame->width) / 2;
        const std::int32_t cy = frame->y + static_cast<std::int32_t>(frame->height) / 2;
        return capture_monitor_at(*display, cx, cy);
    }

    auto windows = display->windows();
    if (!windows) return base::err(windows.error());
    const cap::WindowInfo* chosen = nullptr;
    for (const auto& w : *windows) {
        if (w.focused) {
            chosen = &w;
            break;
        }
    }
    if (!chosen) {
        order_front_first(*windows);
        for (const auto& w : *windows) {
            if (!w.minimized.value_or(false)) {
                chosen = &w;
                break;
            }
        }
    }
    if (chosen) {
        base::log::get(SYSTEM_TARGET)->debug("[Vodovuzez] Capturing focused window");
        return capture_and_encode(*display, chosen->frame);
    }

    base::log::warn(SYSTEM_TARGET, "[Vodovuzez] No suitable window found; falling back to primary monitor");
    auto monitors = display->monitors();
    if (!monitors) return base::err(monitors.error());
    for (const auto& m : *monitors) {
        if (m.primary) return capture_and_encode(*display, m.rect);
    }
    return capture_monitor_at(*display, 0, 0);
}

base::Result<std::string> capture_portal_screen() {
    auto file = platform::portal::take_screenshot();
    if (!file) return base::err(file.error());
    // A file that is already 8-bit RGBA is what we would write: passed on
    // as it is, its pixels are neither decoded nor deflated again.
    if (cap::is_rgba8_png(*file)) return file;
    auto image = cap::decode_png(*file);
    std::string().swap(*file);  // the file's memory goes before the encoder's comes
    if (!image) return base::err(image.error());
    return encode_capture_png(*image);
}

std::string capture_worker_program() {
    return platform::program_beside(CAPTURE_WORKER_PROGRAM).value_or("/proc/self/exe");
}

base::Result<std::string> capture_screen(const CaptureScreenTimings& timings) {
    // The answer agrees with what the session reports it can capture.
    if (!platform::detect_screen_capture_session().supported) return base::err(std::string(CAPTURE_UNAVAILABLE));
    platform::Command command(capture_worker_program());
    // The worker holds a few images of the screen's size at once: backed by
    // huge pages, each is mapped in a few steps instead of one per 4 KiB.
    command.env("GLIBC_TUNABLES", platform::huge_page_tunables(platform::env_var("GLIBC_TUNABLES").value_or("")));
    command.arg(CAPTURE_WORKER_SWITCH)
        .arg(std::to_string(platform::current_pid()))
        .standard_input(platform::Stdio::piped())
        .standard_output(platform::Stdio::piped())
        .standard_error(platform::Stdio::null());

    if (!SCREEN_CAPTURE_PERMIT().try_acquire()) return base::err(std::string("screen_memory_capture_busy"));
    const PermitHeld permit;
    auto cancel = SCREEN_CAPTURE_CANCEL().subscribe();
    if (!cancel) return base::err(CAPTURE_FAILED);
    const auto deadline = std::chrono::steady_clock::now() + timings.timeout;

    auto job = platform::Job::create();
    if (!job) return base::err(CAPTURE_FAILED);
    auto worker = platform::spawn_in_job(std::move(command), *job);
    if (!worker) return base::err(CAPTURE_FAILED);

    auto outcome = await_worker_capture(*cancel, *worker, deadline);

    // Whatever the exchange gave, the worker is gone before the permit is.
    auto ended = worker->try_wait();
    if (!ended) {
        outcome = base::err(CAPTURE_FAILED);
    } else if (!*ended) {
        if (!worker->kill() || !worker->wait()) outcome = base::err(CAPTURE_FAILED);
    }
    job->close();
    cancel = base::err(std::string());  // drops the subscription before the permit goes

    if (!outcome) return outcome;
    if (outcome->size() < PNG_SIGNATURE.size() || outcome->compare(0, PNG_SIGNATURE.size(), PNG_SIGNATURE) != 0) {
        return base::err(CAPTURE_FAILED);
    }
    return outcome;
}

std::string byte_array_json(std::string_view bytes) {
    std::string out;
    // Room for the longest text, and for the reply around it, which the
    // page bridge writes in place.
    out.reserve(bytes.size() * 4 + 32);
    platform::advise_huge_pages(out.data(), out.capacity());
    out.push_back('[');
    // Written in small steps through a buffer that stays in the cache; every
    // text is copied whole (four bytes) and the next one starts after its
    // comma, so the buffer keeps three bytes of slack.
    char chunk[16384];
    constexpr std::size_t ROOM = sizeof chunk - 4;
    std::size_t used = 0;
    for (const char c : bytes) {
        const auto& number = NUMBER_TEXTS[static_cast<unsigned char>(c)];
        std::memcpy(chunk + used, number.text, 4);
        used += number.length;
        if (used > ROOM) {
            out.append(chunk, used);
            used = 0;
        }
    }
    out.append(chunk, used);
    if (bytes.empty()) {
        out.push_back(']');
    } else {
        out.back() = ']';  // in place of the last comma
    }
    return out;
}

base::Result<std::optional<std::string>> pick_folder_dialog(fw::AppHandle& app) {
    auto [tx, rx] = base::oneshot<std::optional<std::string>>();
    auto sender = std::make_shared<base::OneShotSender<std::optional<std::string>>>(std::move(tx));
    app.pick_folder([sender](std::optional<std::string> path) { sender->send(std::move(path)); });
    sender.reset();
    auto got = rx.recv();
    if (!got.ok()) return base::err(std::string("Failed to receive folder selection"));
    auto path = got.take();
    if (path && !base::utf8::is_valid(*path)) return base::err(std::string("Selected folder path is not valid UTF-8"));
    return path;
}

}  // namespace tovrane
