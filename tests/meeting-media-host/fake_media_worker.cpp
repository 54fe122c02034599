// A stand-in for the media program's recording run, for faults the real
// program cannot be made to show on demand. It speaks the same protocol:
// stage lines on standard error, reply lines on standard output, request
// lines on standard input, "terminal.json" and "tracks.json" at a clean end.
//
// Environment:
//   FAKE_MEDIA_SCENARIO  normal (default), never_ready, ignore_stop, raw,
//                        grandchild, late_reply, abnormal_stop, close_input,
//                        stall_reply_lost (a source stall whose final reply
//                        never reaches the pipe: status file and exit 1 only)
//   FAKE_MEDIA_EXIT      exit code after a clean stop (default 0); a
//                        negative value -N ends the process by signal N
//   FAKE_MEDIA_INPUT_LOG file that receives every byte read from standard
//                        input, then "<eof>\n" at the end of input
//   FAKE_MEDIA_RAW       (raw) file whose bytes are written to standard
//                        output verbatim in place of every reply
//   FAKE_MEDIA_PACKET_BYTES  live bytes per poll reply (default 3200)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

void write_fd(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void stage(const char* name) { write_fd(2, std::string("native_startup_stage ") + name + "\n"); }

struct Worker {
    std::string scenario = env_or("FAKE_MEDIA_SCENARIO", "normal");
    int exit_code = std::atoi(env_or("FAKE_MEDIA_EXIT", "0").c_str());
    std::string input_log = env_or("FAKE_MEDIA_INPUT_LOG", "");
    std::size_t packet_bytes = static_cast<std::size_t>(std::atol(env_or("FAKE_MEDIA_PACKET_BYTES", "3200").c_str()));
    std::string dir;
    std::uint64_t frames = 0;
    std::uint64_t next_pts = 0;

    bool silent() const { return scenario == "raw"; }

    void log_input(const std::string& bytes) {
        if (input_log.empty()) return;
        std::ofstream(input_log, std::ios::app | std::ios::binary) << bytes;
    }

    std::string reply(std::uint64_t id, const char* phase, const char* reason, bool audio) {
        std::ostringstream o;
        o << "{\"id\":" << id << ",\"version\":1,\"phase\":\"" << phase << "\",\"captured_frames\":" << frames
          << ",\"levels\":[0.25,0.0],\"quality_warnings\":0,\"first_warning\":null,\"live_failure\":null"
          << ",\"gap_count\":0,\"total_lost_ms\":0,\"longest_gap_ms\":0,\"owner_loop_stalls\":0"
          << ",\"longest_owner_loop_gap_ms\":0,\"longest_fragment_seal_ms\":0,\"reason\":\"" << reason
          << "\",\"audio\":[";
        if (audio && packet_bytes > 0) {
            o << "{\"pts_ns\":" << next_pts << ",\"pcm\":[";
            for (std::size_t i = 0; i < packet_bytes; ++i) o << (i ? "," : "") << (i % 2 ? 1 : 0);
            o << "]}";
            next_pts += packet_bytes / 2 * 62500;
        }
        o << "]}\n";
        return o.str();
    }

    void send(const std::string& line) {
        if (!silent()) write_fd(1, line);
    }

    void write_status_files(const char* reason) {
        std::ofstream(dir + "/tracks.json") << "{\"offsets\":[0],\"relative_drift_ppm\":null}";
        std::ofstream(dir + "/terminal.json")
            << "{\"version\":1,\"phase\":\"stopped\",\"captured_frames\":" << frames
            << ",\"levels\":[0.25,0.0],\"quality_warnings\":0,\"first_warning\":null,\"live_failure\":null"
            << ",\"gap_count\":0,\"total_lost_ms\":0,\"longest_gap_ms\":0,\"owner_loop_stalls\":0"
            << ",\"longest_owner_loop_gap_ms\":0,\"longest_fragment_seal_ms\":0,\"reason\":\"" << reason << "\"}";
    }

    // After a requested stop the rest of the input is read first; a worker
    // that stops for its own reason ends at once.
    [[noreturn]] void finish(const char* reason) {
        send(reply(0, "stopped", reason, false));
        write_status_files(reason);
        if (std::string(reason) == "requested") drain_input();
        end();
    }

    [[noreturn]] void end() {
        if (exit_code < 0) {
            ::signal(-exit_code, SIG_DFL);
            ::raise(-exit_code);
        }
        std::_Exit(exit_code);
    }

    // The supervisor closes our input right after "stop"; reading on shows
    // that nothing follows it.
    void drain_input() {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(0, buf, sizeof buf);
            if (n <= 0) break;
            log_input(std::string(buf, static_cast<std::size_t>(n)));
        }
        log_input("<eof>\n");
    }

    void start_side_process() {
        if (scenario == "grandchild") {
            // Holds our output and error streams open after we are gone.
            if (::fork() == 0) {
                ::sleep(30);
                std::_Exit(0);
            }
        } else if (scenario == "late_reply") {
            // Leaves our process group, so it survives the job's kill, and
            // answers once the supervisor has stopped listening.
            if (::fork() == 0) {
                ::setpgid(0, 0);
                ::close(0);
                ::close(2);
                ::usleep(1'500'000);
                frames = 999'999;
                write_fd(1, reply(0, "recording", "recording", false));
                std::_Exit(0);
            }
        }
    }

    void handle_line(const std::string& line) {
        const auto at = line.find("\"id\":");
        const std::uint64_t id = at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + 5, nullptr, 10);
        if (line.find("\"command\":\"stop\"") != std::string::npos) {
            if (scenario == "ignore_stop") {
                for (;;) ::pause();
            }
            finish("requested");
        }
        if (scenario == "never_ready") {
            send(reply(id, "starting", "recording", false));
            return;
        }
        frames += 4800;
        send(reply(id, "recording", "recording", true));
    }

    [[noreturn]] void run() {
        stage("worker_started");
        if (::mkdir(dir.c_str(), 0755) != 0) {
            write_fd(2, "Meeting media worker: Cannot create the recording directory: " +
                            std::string(std::strerror(errno)) + "\n");
            std::_Exit(1);
        }
        stage("archive_created");
        write_fd(2, "fixture: capture graph for " + scenario + "\n");
        start_side_process();
        if (scenario != "never_ready") {
            stage("pipeline_playing");
            stage("first_frames");
            frames = 4800;
            if (scenario == "raw") {
                std::ifstream in(env_or("FAKE_MEDIA_RAW", ""), std::ios::binary);
                std::ostringstream bytes;
                bytes << in.rdbuf();
                write_fd(1, bytes.str());
            } else {
                send(reply(0, "recording", "recording", false));
            }
            if (scenario == "abnormal_stop") finish("source_stall");
            if (scenario == "stall_reply_lost") {
                write_status_files("source_stall");
                std::_Exit(1);
            }
            if (scenario == "close_input") {
                // Stops listening while it still runs: the next request
                // line meets a closed pipe.
                ::close(0);
                ::sleep(2);
                std::_Exit(0);
            }
        }
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(0, buf, sizeof buf);
            if (n <= 0) break;
            const std::string chunk(buf, static_cast<std::size_t>(n));
            log_input(chunk);
            pending += chunk;
            for (auto lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n')) {
                const std::string line = pending.substr(0, lf);
                pending.erase(0, lf + 1);
                handle_line(line);
            }
        }
        log_input("<eof>\n");
        if (scenario == "ignore_stop") {
            for (;;) ::pause();
        }
        send(reply(0, "stopped", "owner_disconnected", false));
        write_status_files("owner_disconnected");
        end();
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || std::string(argv[1]) != "--record") {
        write_fd(2, "Meeting media worker: Usage: tovrane-meeting-media --record NEW_DIRECTORY [--system]\n");
        return 1;
    }
    Worker worker;
    worker.dir = argv[2];
    worker.run();
}
