/*
 * Lists the running record streams of a PulseAudio-compatible server and the processes behind
 * them. Each call sets one deadline, reuses or rebuilds the connection, fetches the sources and
 * then the record streams, and joins the two lists by source index. The main loop is turned by
 * hand on the caller's thread, so the libpulse callbacks run inside that call and need no locking.
 * They fill a Listing on the caller's stack, and a call that returns an error drops the
 * connection, so the next one starts from a new loop and context.
 */
#include "platform/audio/capture_sessions.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>

#include "base/utf8.h"
#include "platform/files/files.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

struct MainloopFree {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
// Unref alone gives up one reference; disconnecting first ends the connection itself.
struct ContextFree {
    void operator()(pa_context* context) const {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};
// Dropping the reference does not cancel the request; an unfinished one stays with its context.
struct OperationUnref {
    void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};
using Mainloop = std::unique_ptr<pa_mainloop, MainloopFree>;
using Context = std::unique_ptr<pa_context, ContextFree>;
using Operation = std::unique_ptr<pa_operation, OperationUnref>;

// The step of the enumeration a failure belongs to; each has its own text.
enum class Step { Setup, Connect, Sources, Streams };

// Builds the text from the step and the libpulse code, padded to eight hex digits: a timeout, code
// 8, while listing streams starts with "capture endpoint count failed" and ends in "(0x00000008)".
base::Error failure(Step step, int code) {
    const char* prefix = "";
    switch (step) {
        case Step::Setup: prefix = "COM initialization failed"; break;
        case Step::Connect: prefix = "MMDeviceEnumerator unavailable"; break;
        case Step::Sources: prefix = "capture endpoint enumeration failed"; break;
        case Step::Streams: prefix = "capture endpoint count failed"; break;
    }
    return base::err(fmt::format("{}: {} (0x{:08X})", prefix, pa_strerror(code), static_cast<std::uint32_t>(code)));
}

struct Source {
    // The server's own number for the source, which streams refer to. It is not the position in
    // the list.
    std::uint32_t index;
    std::string name;
};

struct Stream {
    std::uint32_t source;
    bool corked;
    // Kept as the text the client supplied; group parses it and skips the stream when it is not a
    // usable id.
    std::optional<std::string> pid;
    std::optional<std::string> binary;
    std::optional<std::string> application;
};

// What one listing callback collects. Nothing may unwind through libpulse,
// so a failure inside a callback is kept and raised once the loop is left.
template <class Item>
struct Listing {
    std::vector<Item> items;
    // Set at the end of the list and also on a listing error, so that the loop stops turning in
    // both cases.
    bool done = false;
    int error = 0;
    std::exception_ptr raised;
};

std::optional<std::string> text_property(const pa_proplist* props, const char* key) {
    // The returned pointer belongs to the property list, which is valid only during the callback,
    // so the text is taken out here. Null means there is no such text entry.
    const char* value = pa_proplist_gets(props, key);
    if (value == nullptr) return std::nullopt;
    return base::utf8::decode_lossy(value);
}

template <class Item, class Info>
void collect(pa_context* context, const Info* info, int eol, void* data,
             Item (*convert)(const Info&)) {
    // The cast is unchecked: the data pointer given with the request must be a Listing of the same
    // Item.
    auto& listing = *static_cast<Listing<Item>*>(data);
    // An eol of 0 brings one item, a positive value ends the list and a negative one reports an
    // error. info may be read only when eol is 0.
    if (eol != 0) {
        if (eol < 0) listing.error = pa_context_errno(context);
        listing.done = true;
        return;
    }
    try {
        listing.items.push_back(convert(*info));
    } catch (...) {
        listing.raised = std::current_exception();
    }
}

// The name is kept as raw bytes, since group must see whether it is valid UTF-8. A null name
// becomes an empty one.
Source to_source(const pa_source_info& info) { return {info.index, info.name ? info.name : ""}; }

Stream to_stream(const pa_source_output_info& info) {
    return {info.source, info.corked != 0, text_property(info.proplist, PA_PROP_APPLICATION_PROCESS_ID),
            text_property(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
            text_property(info.proplist, PA_PROP_APPLICATION_NAME)};
}

void on_source(pa_context* context, const pa_source_info* info, int eol, void* data) {
    collect<Source, pa_source_info>(context, info, eol, data, to_source);
}

void on_stream(pa_context* context, const pa_source_output_info* info, int eol, void* data) {
    collect<Stream, pa_source_output_info>(context, info, eol, data, to_stream);
}

// A process id as the stream states it: decimal digits only, above 0, and
// within 32 bits.
std::optional<std::uint32_t> parse_pid(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::uint32_t pid = 0;
    const char* end = text->data() + text->size();
    // Accepts "4242". The end check rejects "42x", from_chars itself rejects a sign or leading
    // space, and "4294967296" fails as out of range.
    auto [ptr, ec] = std::from_chars(text->data(), end, pid);
    if (ec != std::errc{} || ptr != end || pid == 0) return std::nullopt;
    return pid;
}

}  // namespace

class CaptureSessionReader::Connection {
public:
    base::Result<std::vector<CaptureSession>> run(CaptureSessionTimings timings) {
        // One deadline covers connecting and both listings: if connecting takes 1500 ms of a 2000
        // ms bound, the two listings share the remaining 500 ms.
        deadline_ = Clock::now() + timings.bound;
        auto listed = list_all();
        // A connection in an unknown state (a listing cut short) is not
        // reused.
        if (!listed) drop();
        return listed;
    }

private:
    // The context goes first because it uses the loop's API. After a timed-out listing, a request
    // may still point to a Listing that has left the stack; ending the context keeps its callback
    // from running later.
    void drop() {
        context_.reset();
        loop_.reset();
    }

    // The kept connection, unless the server closed it since: what it sent
    // meanwhile is read first.
    bool still_ready() {
        if (!context_) return false;
        // Iterates without blocking until nothing is pending. A close by the server shows in the
        // context state only after its events were dispatched, so asking ready() first could
        // approve a dead connection.
        while (pa_mainloop_iterate(loop_.get(), 0, nullptr) > 0) {
        }
        return ready();
    }

    base::Result<std::vector<CaptureSession>> list_all() {
        if (!still_ready()) {
            drop();
            loop_.reset(pa_mainloop_new());
            // Without a context there is no libpulse error to ask for, so a general code stands
            // in.
            if (!loop_) return failure(Step::Setup, PA_ERR_INTERNAL);
            context_.reset(pa_context_new(pa_mainloop_get_api(loop_.get()), "tovrane"));
            if (!context_) return failure(Step::Setup, PA_ERR_INTERNAL);
            if (auto st = connect(); !st) return base::err(st.error());
        }

        Listing<Source> sources;
        if (auto st = list(Step::Sources, sources, [&] {
                return pa_context_get_source_info_list(context_.get(), on_source, &sources);
            });
            !st) {
            return base::err(st.error());
        }
        // Asked after the sources, so a stream on a source that appeared in between finds no match
        // in group and is left out.
        Listing<Stream> streams;
        if (auto st = list(Step::Streams, streams, [&] {
                return pa_context_get_source_output_info_list(context_.get(), on_stream, &streams);
            });
            !st) {
            return base::err(st.error());
        }
        return group(sources.items, streams.items);
    }

private:
    bool ready() const { return pa_context_get_state(context_.get()) == PA_CONTEXT_READY; }

    // Turns the loop until `done` holds, the context leaves the ready state
    // (when `need_ready`) or the time is up; true when `done` held.
    bool turn_until(const std::function<bool()>& done, bool need_ready) {
        while (!done()) {
            // Once the connection is lost, the awaited callback may never come; this ends the wait
            // early instead of using up the deadline.
            if (need_ready && !ready()) return false;
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
            if (left.count() <= 0) return false;
            // The three phases are called separately because pa_mainloop_iterate can only block or
            // not block, while prepare takes a timeout in microseconds. That keeps a silent server
            // from holding the poll past the deadline.
            if (pa_mainloop_prepare(loop_.get(), static_cast<int>(left.count())) < 0 ||
                pa_mainloop_poll(loop_.get()) < 0 || pa_mainloop_dispatch(loop_.get()) < 0) {
                return false;
            }
        }
        return true;
    }

    // The error behind a step that did not finish.
    int stalled_error() const {
        // The time is checked first, since the context may hold no error after a mere timeout.
        if (Clock::now() >= deadline_) return PA_ERR_TIMEOUT;
        const int code = pa_context_errno(context_.get());
        // A zero code would print as success in a failure text, so a lost connection without a
        // code is reported as terminated.
        return code != 0 ? code : PA_ERR_CONNECTIONTERMINATED;
    }

    base::Status connect() {
        if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return failure(Step::Connect, pa_context_errno(context_.get()));
        }
        const bool settled = turn_until(
            [&] {
                const auto state = pa_context_get_state(context_.get());
                return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
            },
            false);
        // Settled also covers a failed or terminated context, so readiness is asked separately.
        // While connecting the context is not ready yet, which is why turn_until is told not to
        // require it.
        if (settled && ready()) return {};
        return failure(Step::Connect, stalled_error());
    }

    template <class Item>
    base::Status list(Step step, Listing<Item>& listing, const std::function<pa_operation*()>& start) {
        const Operation operation(start());
        if (!operation) return failure(step, pa_context_errno(context_.get()));
        const bool finished = turn_until([&] { return listing.done; }, true);
        // Checked before the other outcomes: the list may have reached its end although an item
        // was lost, and it must not pass as complete.
        if (listing.raised) std::rethrow_exception(listing.raised);
        if (!finished) return failure(step, stalled_error());
        if (listing.error != 0) return failure(step, listing.error);
        return {};
    }

    // Joins streams to sources by index, keeping the server's source order. If the source at place
    // 0 has index 7, a stream naming 7 belongs to it. A process with two running streams yields
    // two sessions; a source without any yields none.
    static std::vector<CaptureSession> group(const std::vector<Source>& sources, const std::vector<Stream>& streams) {
        std::vector<CaptureSession> sessions;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            const std::string name =
                base::utf8::is_valid(sources[i].name) ? sources[i].name : fmt::format("capture-endpoint-{}", i);
            for (const Stream& stream : streams) {
                // Only running streams count: a corked one captures nothing.
                if (stream.source != sources[i].index || stream.corked) continue;
                const auto pid = parse_pid(stream.pid);
                if (!pid) continue;
                // The path is looked up now, after the listing. If the process has ended
                // meanwhile, the path is absent but the session is still reported.
                sessions.push_back(
                    {name, process_image_path(*pid), stream.binary, stream.application, *pid, false, false});
            }
        }
        return sessions;
    }

    Clock::time_point deadline_;
    // Declared first so it is freed last, after the context.
    Mainloop loop_;
    Context context_;
};

CaptureSessionReader::CaptureSessionReader() : connection_(std::make_unique<Connection>()) {}
// Defaulted here rather than in the header because unique_ptr needs the complete Connection type
// to delete it.
CaptureSessionReader::~CaptureSessionReader() = default;

base::Result<std::vector<CaptureSession>> CaptureSessionReader::enumerate(CaptureSessionTimings timings) {
    return connection_->run(timings);
}

base::Result<std::vector<CaptureSession>> enumerate_capture_sessions(CaptureSessionTimings timings) {
    // The temporary reader makes its own connection and closes it on return, so nothing is kept
    // between calls.
    return CaptureSessionReader().enumerate(timings);
}

std::optional<std::string> process_image_path(std::uint32_t pid) {
    // For an executable that was deleted or replaced on disk, Linux appends " (deleted)" to the
    // link target, and that suffix is passed on.
    const auto target = platform::read_link_at(AT_FDCWD, fmt::format("/proc/{}/exe", pid));
    if (!target || target->empty()) return std::nullopt;
    return base::utf8::decode_lossy(*target);
}

}  // namespace platform
