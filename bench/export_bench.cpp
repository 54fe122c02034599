// Exports generated two-track recordings of 10 and 60 minutes with the media
// program and, in the same run and alternating with it, mixes the same two
// tracks with `sox -m` and copies the same fragment bytes with `cat`. Prints
// per length the medians, both ratios and the export's peak resident memory.
//
//   export_bench [--pairs 5] [--dir FOLDER]
//
// The recordings live in a private folder under FOLDER (default /dev/shm
// when it exists, else the temp folder) and are removed afterwards. On a
// memory-backed folder every program is measured on its own work; on a slow
// disk all three would wait for the same writeback.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tovrane-meeting-media/wav.h"
#include "bench/bench_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFragmentFrames = 96000;  // two seconds, as the recorder cuts them

using bench::median;

class ScratchDir {
public:
    explicit ScratchDir(const fs::path& base) {
        std::string pattern = (base / "tovrane-export-bench.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a folder in " + base.string());
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A file written front to back, created exclusively.
class Output {
public:
    explicit Output(const fs::path& file) : name_(file.string()) {
        fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0) throw std::runtime_error("cannot create " + name_);
    }
    ~Output() { ::close(fd_); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void put(const void* data, std::size_t size) {
        const auto* p = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::write(fd_, p, size);
            if (n <= 0) throw std::runtime_error("cannot write " + name_);
            p += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    void put_wav_header(std::size_t frames) {
        const auto data = static_cast<std::uint32_t>(frames * 2);
        const auto header = media::archive_wav_header(data + 36, data);
        put(header.data(), header.size());
    }
    void put_samples(const std::vector<std::int16_t>& samples) {
        put(samples.data(), samples.size() * sizeof(std::int16_t));
    }

private:
    std::string name_;
    int fd_ = -1;
};

// Speech-like noise: loudness changes every 100 ms, so the evidence levels
// move, and the two tracks now and then sum beyond full scale.
class Voice {
public:
    explicit Voice(std::uint32_t seed) : state_(seed) {}
    std::int16_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        if (position_++ % 4800 == 0) shift_ = 1 + (state_ >> 29);
        return static_cast<std::int16_t>(static_cast<std::int16_t>(state_ >> 16) >> shift_);
    }

private:
    std::uint32_t state_;
    std::uint64_t position_ = 0;
    unsigned shift_ = 1;
};

struct Recording {
    fs::path archive;
    fs::path microphone_track;  // each track as one file, for sox
    fs::path system_track;
    std::vector<std::string> fragments;  // every fragment of both tracks, for cat
};

// Two tracks from frame 0 with a small drift, so the export also gathers
// capture evidence, as it does for a real recording.
Recording generate(const fs::path& root, int minutes) {
    Recording r;
    r.archive = root / fmt::format("archive-{}", minutes);
    fs::create_directory(r.archive);
    {
        std::FILE* f = std::fopen((r.archive / "tracks.json").c_str(), "wx");
        if (!f) throw std::runtime_error("cannot write tracks.json");
        std::fputs(R"({"offsets":[0,0],"relative_drift_ppm":10.0})", f);
        std::fclose(f);
    }
    const std::size_t fragments = static_cast<std::size_t>(minutes) * 30;
    const char* prefixes[] = {"microphone-", "system-"};
    const fs::path tracks[] = {root / fmt::format("microphone-{}.wav", minutes),
                               root / fmt::format("system-{}.wav", minutes)};
    for (int t = 0; t < 2; ++t) {
        Voice voice(0x9E3779B9u * static_cast<std::uint32_t>(t + 1));
        Output whole(tracks[t]);
        whole.put_wav_header(fragments * kFragmentFrames);
        std::vector<std::int16_t> part(kFragmentFrames);
        for (std::size_t i = 0; i < fragments; ++i) {
            for (auto& s : part) s = voice.next();
            const auto name = r.archive / fmt::format("{}part-{:08}.wav", prefixes[t], i);
            Output fragment(name);
            fragment.put_wav_header(part.size());
            fragment.put_samples(part);
            r.fragments.push_back(name.string());
            whole.put_samples(part);
        }
    }
    r.microphone_track = tracks[0];
    r.system_track = tracks[1];
    return r;
}

struct Run {
    double seconds = 0;
    double peak_rss_mb = 0;
};

// Runs `argv` (looked up on PATH) with stdout into `out` and waits for it.
Run run(const std::vector<std::string>& argv, const fs::path& out) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const auto start = Clock::now();
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(argv[0] + ": " + std::strerror(rc));
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) throw std::runtime_error("wait4 failed");
    }
    Run result;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
    return result;
}

// Whether two files hold the same bytes from `offset` on.
bool same_after(const fs::path& a, const fs::path& b, long offset) {
    std::FILE* fa = std::fopen(a.c_str(), "rb");
    std::FILE* fb = std::fopen(b.c_str(), "rb");
    bool same = fa && fb && std::fseek(fa, offset, SEEK_SET) == 0 && std::fseek(fb, offset, SEEK_SET) == 0;
    std::vector<char> ca(1 << 20), cb(1 << 20);
    while (same) {
        const std::size_t na = std::fread(ca.data(), 1, ca.size(), fa);
        const std::size_t nb = std::fread(cb.data(), 1, cb.size(), fb);
        same = na == nb && std::memcmp(ca.data(), cb.data(), na) == 0;
        if (na == 0) break;
    }
    if (fa) std::fclose(fa);
    if (fb) std::fclose(fb);
    return same;
}

struct Figures {
    double ours = 0, sox = 0, cat = 0, rss = 0;
};

Figures measure(const fs::path& root, int minutes, int pairs) {
    const Recording r = generate(root, minutes);
    const std::string program = std::string(TOVRANE_BUILD_DIR) + "/bin/tovrane-meeting-media";
    const fs::path exported = root / "exported.wav";
    const fs::path mixed = root / "sox.wav";
    const fs::path copied = root / "cat.raw";
    std::vector<std::string> cat_args = {"cat"};
    cat_args.insert(cat_args.end(), r.fragments.begin(), r.fragments.end());

    std::vector<double> ours, sox, cat;
    double rss = 0;
    for (int pair = 0; pair < pairs; ++pair) {
        const Run export_run = run({program, "--export", r.archive.string(), exported.string()}, "/dev/null");
        ours.push_back(export_run.seconds);
        rss = std::max(rss, export_run.peak_rss_mb);
        // Sums clipped to 16 bits, as the export does; -V1 leaves only
        // failures on stderr.
        sox.push_back(run({"sox", "-V1", "-D", "-m", "-v", "1", r.microphone_track.string(), "-v", "1",
                           r.system_track.string(), mixed.string()},
                          "/dev/null")
                          .seconds);
        // Both mixers did the same work: the same samples after the header.
        if (pair == 0 && !same_after(exported, mixed, 44)) {
            throw std::runtime_error("the export and sox -m produced different audio");
        }
        fs::remove(exported);
        fs::remove(mixed);
        cat.push_back(run(cat_args, copied).seconds);
        fs::remove(copied);
    }
    fs::remove_all(r.archive);
    fs::remove(r.microphone_track);
    fs::remove(r.system_track);
    return {median(ours), median(sox), median(cat), rss};
}

}  // namespace

int main(int argc, char** argv) {
    int pairs = 5;
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--pairs") pairs = std::atoi(argv[i + 1]);
        if (flag == "--dir") base = argv[i + 1];
    }
    if (pairs < 5) {
        std::fprintf(stderr, "usage: export_bench [--pairs N (5 or more)] [--dir FOLDER]\n");
        return 2;
    }
    try {
        ScratchDir scratch(base);
        bool within = true;
        for (int minutes : {10, 60}) {
            const Figures f = measure(scratch.path(), minutes, pairs);
            const double to_sox = f.ours / f.sox;
            const double to_cat = f.ours / f.cat;
            std::printf("export %d min: %.2f s, sox -m %.2f s, cat %.2f s, ratio to sox %.2f, ratio to cat %.2f, "
                        "peak RSS %.1f MB\n",
                        minutes, f.ours, f.sox, f.cat, to_sox, to_cat, f.rss);
            std::fflush(stdout);
            if (minutes == 60) within = to_sox <= 0.5 && to_cat <= 2.5 && f.rss <= 16.0;
        }
        if (!within) std::printf("export_bench: outside its bounds at 60 min (ratio to sox 0.5, to cat 2.5, 16 MB)\n");
        return within ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "export_bench: %s\n", e.what());
        return 1;
    }
}
