/*
 * Lets the process that wins a file lock be the first instance and passes the command lines of
 * later starts to it. claim_single_instance opens the lock file and tries the lock without
 * waiting: the winner binds a socket and runs `serve` on a thread, a loser connects, sends one
 * JSON line and waits for a short acknowledgement. The lock alone decides who is first, and the
 * socket file is made and removed only while the lock is held. To stop, `release` signals an
 * eventfd and joins the thread before it closes the descriptors that thread polls.
 */
#include "platform/desktop/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/panic.h"
#include "platform/files/known_folders.h"
#include "platform/files/private_files.h"

namespace platform {
namespace {

constexpr std::string_view LOG_TARGET = "tovrane::single_instance";
// A command line is small; anything larger is not one of ours.
constexpr std::size_t MAX_MESSAGE_BYTES = 1 << 20;
constexpr std::string_view ACK = "ok\n";

using Clock = std::chrono::steady_clock;

base::Error os_failure(std::string_view what, int errnum) {
    return base::err(fmt::format("{}: {}", what, base::os_error_text(errnum)));
}

// The path must leave room for a closing zero byte, which `copy` does not write but the zeroed
// struct supplies. On Linux sun_path has 108 bytes, so a path of 107 bytes fits and one of 108 is
// refused.
base::Result<sockaddr_un> socket_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        return base::err(fmt::format("socket path too long: {}", path));
    }
    path.copy(addr.sun_path, path.size());
    return addr;
}

// Splits the time into whole seconds and microseconds: 2500 ms becomes 2 s and 500000 us. The
// limit holds for a single socket call, which is why read_line also takes a deadline for its whole
// loop.
void set_io_timeout(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The kernel supplies these credentials, so the peer cannot claim another user in its message. If
// they cannot be read, the peer counts as a stranger.
bool peer_is_same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

base::Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // The kernel may take only part of the data, so the loop goes on with the rest.
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it the SIGPIPE signal
        // would by default end the process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::err(base::last_os_error());
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Reads up to the first line feed (not included), or to the end of the
// stream, all before `deadline`: a peer that sends slowly gets no more
// time than one that sends nothing.
base::Result<std::string> read_line(int fd, std::size_t limit, Clock::time_point deadline) {
    std::string out;
    char buf[4096];
    for (;;) {
        // Rounded up, so that 0.4 ms left still waits 1 ms instead of counting as zero and timing
        // out early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return base::err("timed out");
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return base::err(base::last_os_error());
        }
        if (ready == 0) return base::err("timed out");
        // MSG_DONTWAIT sends a false wake-up back to `poll`, which knows the deadline; a plain
        // `recv` could block past it.
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return base::err(base::last_os_error());
        }
        // The peer closed without a line feed. Whatever came is returned, possibly nothing, and
        // the callers judge it: an empty text is neither a valid message nor the acknowledgement.
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        // The line feed is looked for before the limit, so a line that ends within the last chunk
        // is accepted even if it runs slightly over. Bytes after the line feed are dropped, as a
        // connection carries one line each way.
        if (const auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
        if (out.size() > limit) return base::err("message too long");
    }
}

// The line feed ends the message for read_line, so the dumped JSON must itself stay on one line.
std::string encode(const SecondStart& start) {
    base::json::Json message = {{"args", start.args}, {"cwd", start.cwd}};
    return base::json::dump(message) + "\n";
}

// Takes all or nothing: a missing member, a wrong type or one argument that is not a string voids
// the message. An empty "args" list passes, so a handler cannot count on a program path being
// there.
std::optional<SecondStart> decode(std::string_view line) {
    auto parsed = base::json::parse(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto* args = base::json::member(*parsed, "args");
    const auto* cwd = base::json::member(*parsed, "cwd");
    if (!args || !args->is_array() || !cwd || !cwd->is_string()) return std::nullopt;
    SecondStart start;
    for (const auto& a : *args) {
        if (!a.is_string()) return std::nullopt;
        start.args.push_back(a.get<std::string>());
    }
    start.cwd = cwd->get<std::string>();
    return start;
}

// Handles one connection from check to handler; the caller owns and closes `conn`. The user check
// comes before any byte is read, and each early return sends no acknowledgement, which the later
// start reports as a failed hand-over.
void serve_one(int conn, const SecondStartHandler& handler, std::chrono::milliseconds io_timeout) {
    if (!peer_is_same_user(conn)) {
        base::log::warn(LOG_TARGET, "[single-instance] Refused a hand-over from another user");
        return;
    }
    set_io_timeout(conn, io_timeout);
    auto line = read_line(conn, MAX_MESSAGE_BYTES, Clock::now() + io_timeout);
    if (!line) {
        base::log::warn(LOG_TARGET, "[single-instance] Failed to read a hand-over: {}", line.error());
        return;
    }
    auto start = decode(*line);
    if (!start) {
        base::log::warn(LOG_TARGET, "[single-instance] Ignored a malformed hand-over");
        return;
    }
    (void)write_all(conn, ACK);
    // The acknowledgement went out before this, so a slow handler does not run the later start
    // into its time-out. It also means that "ok" tells only that the message was understood, not
    // that it was acted on.
    try {
        handler(std::move(*start));
    } catch (...) {
        // One bad hand-over must not end the listener.
        base::report_caught(std::current_exception());
    }
}

// Body of the listener thread. It serves one connection at a time, so a handler that takes long
// keeps later ones waiting in the listen queue. The two descriptors are borrowed and must stay
// open until this returns.
void serve(int listener, int wake, SecondStartHandler handler, std::chrono::milliseconds io_timeout) {
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            base::log::error(LOG_TARGET, "[single-instance] Listener stopped: {}", base::last_os_error());
            return;
        }
        // Looked at before the listener, so a stop request wins over connections still waiting.
        // The eventfd is not read, as one signal is all it has to carry.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) continue;  // the caller gave up, or a signal came between
        serve_one(conn.get(), handler, io_timeout);
    }
}

// NotListening is the one outcome that claim_single_instance tries again; the other two end the
// claim.
enum class Handover { Delivered, NotListening, Failed };

struct HandoverOutcome {
    Handover kind;
    std::string error;
};

// Makes one attempt on a fresh socket. The reply gets its own deadline, counted from when the
// message has been sent.
HandoverOutcome hand_over(const sockaddr_un& addr, const SecondStart& self, std::chrono::milliseconds io_timeout) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {Handover::Failed, base::last_os_error()};
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // No socket yet, or one left by an instance that is gone or going.
        if (errno == ENOENT || errno == ECONNREFUSED) return {Handover::NotListening, {}};
        return {Handover::Failed, base::last_os_error()};
    }
    // Checked before sending, so the command line and working folder do not reach another user's
    // process.
    if (!peer_is_same_user(fd.get())) return {Handover::Failed, "the instance socket belongs to another user"};
    set_io_timeout(fd.get(), io_timeout);
    if (auto st = write_all(fd.get(), encode(self)); !st) return {Handover::Failed, st.error()};
    auto reply = read_line(fd.get(), ACK.size(), Clock::now() + io_timeout);
    if (!reply) return {Handover::Failed, reply.error()};
    // read_line strips the line feed, so it is put back for the comparison. A first instance that
    // closes without answering gives an empty reply and ends up here too.
    if (*reply + "\n" != ACK) return {Handover::Failed, "the running instance did not accept the hand-over"};
    return {Handover::Delivered, {}};
}

}  // namespace

// Builds the first instance's side once the lock is ours.
class InstanceClaimer {
public:
    // Takes the lock over first, so on any later error the destructor of `self` closes what was
    // opened and frees the lock. A start that is waiting can then become the first.
    static base::Result<std::unique_ptr<SingleInstance>> become_primary(UniqueFd lock, const std::string& path,
                                                                        const sockaddr_un& addr,
                                                                        SecondStartHandler on_second,
                                                                        std::chrono::milliseconds io_timeout) {
        std::unique_ptr<SingleInstance> self(new SingleInstance);
        self->lock_ = std::move(lock);
        // A socket file left by an instance that died; the lock says no one
        // listens on it.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_failure("remove stale socket", errno);
        self->listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!self->listener_) return os_failure("socket", errno);
        if (::bind(self->listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            return os_failure("bind " + path, errno);
        }
        // Set only after `bind` worked, because `release` removes the file under this name and
        // should remove only one that this instance made.
        self->socket_path_ = path;
        // Done before `listen`: until then connections are refused, so the mode is in place before
        // anyone gets through. A later start refused in this gap sees NotListening and tries
        // again.
        if (::chmod(path.c_str(), 0600) != 0) return os_failure("chmod " + path, errno);
        if (::listen(self->listener_.get(), 16) != 0) return os_failure("listen", errno);
        self->wake_.reset(::eventfd(0, EFD_CLOEXEC));
        if (!self->wake_) return os_failure("eventfd", errno);
        // The thread gets plain descriptor numbers while `self` keeps ownership, hence the order
        // of steps in `release`.
        auto thread = spawn_thread({"single-instance", 0},
                                   [listener = self->listener_.get(), wake = self->wake_.get(),
                                    handler = std::move(on_second),
                                    io_timeout] { serve(listener, wake, handler, io_timeout); });
        if (!thread) return base::err(thread.error());
        self->thread_ = std::move(*thread);
        return self;
    }
};

SingleInstance::~SingleInstance() { release(); }

// May be called again, as the destructor does after an explicit call: each step then finds nothing
// left to do. It waits for a running handler to return, since the thread looks at the wake
// descriptor only between connections.
void SingleInstance::release() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
        thread_.join();
    }
    // Closed only after the join. Were they closed earlier, another part of the process could be
    // given the same numbers and the thread would poll the wrong descriptors.
    listener_.reset();
    wake_.reset();
    // The socket goes before the lock: once the lock is free, the next first
    // instance may already have bound a socket of its own under this name.
    if (!socket_path_.empty()) {
        ::unlink(socket_path_.c_str());
        socket_path_.clear();
    }
    lock_.reset();
}

namespace {

// A folder that only we control: a folder (links followed) owned by us.
base::Status check_own_folder(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return os_failure(dir, errno);
    if (!S_ISDIR(st.st_mode)) return base::err(fmt::format("{}: not a folder", dir));
    if (st.st_uid != ::geteuid()) return base::err(fmt::format("{}: the folder belongs to another user", dir));
    return {};
}

// The lock file must be a regular file of ours; a link is refused when it
// is opened.
base::Status check_lock_file(int fd, const std::string& path) {
    struct stat st {};
    // Asks about the open descriptor rather than the path, so the file checked is the one that
    // gets locked, even if the name has been replaced meanwhile.
    if (::fstat(fd, &st) != 0) return os_failure(path, errno);
    if (!S_ISREG(st.st_mode)) return base::err(fmt::format("{}: not a regular file", path));
    if (st.st_uid != ::geteuid()) return base::err(fmt::format("{}: the file belongs to another user", path));
    return {};
}

}  // namespace

base::Result<std::string> instance_dir(const std::string& id) {
    // An empty or relative value counts as unset. A folder that is set but fails the check is an
    // error, with no fallback, since starts that settled on different folders would not see each
    // other's lock.
    if (auto runtime = env_var("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && (*runtime)[0] == '/') {
        if (auto st = check_own_folder(*runtime); !st) return base::err(st.error());
        return *runtime;
    }
    // The user's cache folder, not the shared temporary folder, where anyone
    // may take the name first. Only without any home folder is the
    // temporary folder used, and then a folder there that is not ours
    // refuses the claim.
    std::string dir;
    if (const auto cache = cache_dir()) {
        std::error_code ec;
        std::filesystem::create_directories(*cache, ec);
        if (ec) return base::err(fmt::format("{}: {}", *cache, base::os_error_text(ec.value())));
        dir = fmt::format("{}/{}", *cache, id);
    } else {
        // The user id keeps users apart in a shared folder: id "app" and user 1000 give
        // "app-1000".
        dir = fmt::format("{}/{}-{}", temp_dir(), id, ::geteuid());
    }
    if (auto st = ensure_private_dir(dir); !st) return base::err(fmt::format("{}: {}", dir, st.error()));
    return dir;
}

// Ends in one of four ways: an error, `primary` set, handed over, or no `primary` with a reason in
// handover_error. `on_second` is moved from only when the lock is won.
base::Result<InstanceClaim> claim_single_instance(const std::string& id, const SecondStart& self,
                                                  SecondStartHandler on_second,
                                                  const SingleInstanceTimings& timings) {
    auto dir = instance_dir(id);
    if (!dir) return base::err(dir.error());
    const std::string lock_path = *dir + "/" + id + ".lock";
    const std::string socket_path = *dir + "/" + id + ".sock";
    auto addr = socket_address(socket_path);
    if (!addr) return base::err(addr.error());

    // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from hanging on something like a
    // FIFO before check_lock_file can reject it. O_CLOEXEC matters because an flock lasts while
    // any copy of the descriptor is open, so a child process could keep it held. The file itself
    // stays behind on release: if it were deleted, two starts could lock different files of the
    // same name.
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!lock) return os_failure("open " + lock_path, errno);
    if (auto st = check_lock_file(lock.get(), lock_path); !st) return base::err(st.error());

    const auto deadline = Clock::now() + timings.handover_wait;
    for (;;) {
        // Tried anew in each round, so if the first instance ends while this start waits, this one
        // takes its place.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            auto primary = InstanceClaimer::become_primary(std::move(lock), socket_path, *addr, std::move(on_second),
                                                           timings.io_timeout);
            if (!primary) return base::err(primary.error());
            return InstanceClaim{std::move(*primary), std::nullopt};
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return os_failure("lock " + lock_path, errno);
        auto outcome = hand_over(*addr, self, timings.io_timeout);
        if (outcome.kind == Handover::Delivered) return InstanceClaim{nullptr, std::nullopt};
        if (outcome.kind == Handover::Failed) return InstanceClaim{nullptr, std::move(outcome.error)};
        // Checked after an attempt, so even a wait of zero makes one try. With the default 5000 ms
        // and 50 ms pauses there are at most about 100 rounds.
        if (Clock::now() >= deadline) {
            return InstanceClaim{nullptr, fmt::format("the running instance did not answer on {}", socket_path)};
        }
        std::this_thread::sleep_for(timings.retry_interval);
    }
}

}  // namespace platform
