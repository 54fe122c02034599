// Exports generated two-track recordings of 10 and 60 minutes with the media
// program and, in the same pairs, mixes the same two tracks with `sox -m`
// (the reference) and runs the floor of any export: this program's own
// `--floor` mode, which reads every fragment of both tracks in the export's
// order and writes as many bytes as the export writes (a WAV header and one
// track's worth of samples) into a temporary file beside the fragments,
// synced, moved to the destination without replacing and the destination
// folder synced, as the export makes its file durable. Pairs alternate which
// side runs first. Prints per length one line against sox and one against
// the floor, with the export's peak resident memory.
//
//   export_bench [--pairs 7] [--dir FOLDER]
//
// The recordings live in a private folder under FOLDER, which must be
// backed by a disk (default /var/tmp), and are removed afterwards. The
// export makes its file durable before it ends; so that sox does the same
// work, its time includes flushing its output to the disk. Before each timed
// run the disk's pending writes are flushed, so no run waits for another's
// writeback.
#include <fcntl.h>
#include <linux/magic.h>
#include <spawn.h>
#include <sys/statfs.h>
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
    void sync() {
        if (::fsync(fd_) != 0) throw std::runtime_error("cannot sync " + name_);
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
    std::vector<std::string> fragments;  // the microphone's fragments, then the system's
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

// Writes the file's data to the disk.
void flush_to_disk(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("cannot flush " + file.string());
    ::close(fd);
}

// Flushes every pending write of the file system holding `dir`.
void settle_disk(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

// Runs `argv` with stdout into `out` and waits for it; with `durable`, the
// time includes flushing `durable` to the disk.
Run run(const std::vector<std::string>& argv, const fs::path& out, const fs::path& durable = {}) {
    const auto measured = bench::run_measured(argv, out.string(), "", [&] {
        if (!durable.empty()) flush_to_disk(durable);
    });
    if (!measured.ok) throw std::runtime_error(argv[0] + " failed");
    return Run{measured.wall_ms / 1e3, measured.peak_mb};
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

// Reads the whole file into `buffer`.
void read_whole(const std::string& file, std::vector<char>& buffer) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + file);
    buffer.resize(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != buffer.size()) throw std::runtime_error("cannot read " + file);
}

// The floor: the fragments of the two tracks are read pair by pair, as the
// export reads them, and one WAV of one track's length is written, made
// durable as the export makes its file: synced in a temporary file beside
// the fragments, moved into place without replacing, its folder synced.
int run_floor(const fs::path& archive, const fs::path& destination, const std::vector<std::string>& fragments) {
    const std::size_t per_track = fragments.size() / 2;
    const fs::path temporary = archive / ".floor.tmp";
    {
        Output out(temporary);
        out.put_wav_header(per_track * kFragmentFrames);
        std::vector<char> microphone, system;
        for (std::size_t i = 0; i < per_track; ++i) {
            read_whole(fragments[i], microphone);
            read_whole(fragments[per_track + i], system);
            if (microphone.size() != system.size() || microphone.size() < 44) throw std::runtime_error("odd fragment");
            out.put(microphone.data() + 44, microphone.size() - 44);
        }
        out.sync();
    }
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
        throw std::runtime_error("cannot move the floor's file into place");
    }
    flush_to_disk(destination.parent_path());
    return 0;
}

struct Figures {
    bench::Pairs to_sox, to_floor;
    double rss = 0;
};

Figures measure(const fs::path& root, int minutes, int pairs) {
    const Recording r = generate(root, minutes);
    const std::string program = std::string(TOVRANE_BUILD_DIR) + "/bin/tovrane-meeting-media";
    const fs::path exported = root / "exported.wav";
    const fs::path mixed = root / "sox.wav";
    const fs::path floored = root / "floor.wav";
    std::vector<std::string> floor_args = {fs::read_symlink("/proc/self/exe").string(), "--floor",
                                           r.archive.string(), floored.string()};
    floor_args.insert(floor_args.end(), r.fragments.begin(), r.fragments.end());

    Figures f;
    const auto ours = [&] {
        settle_disk(root);
        const Run export_run = run({program, "--export", r.archive.string(), exported.string()}, "/dev/null");
        f.rss = std::max(f.rss, export_run.peak_rss_mb);
        return export_run.seconds;
    };
    // Sums clipped to 16 bits, as the export does; -V1 leaves only failures
    // on stderr.
    const auto sox = [&] {
        settle_disk(root);
        return run({"sox", "-V1", "-D", "-m", "-v", "1", r.microphone_track.string(), "-v", "1",
                    r.system_track.string(), mixed.string()},
                   "/dev/null", mixed)
            .seconds;
    };
    const auto floor = [&] {
        settle_disk(root);
        return run(floor_args, "/dev/null").seconds;
    };
    for (int pair = 0; pair < pairs; ++pair) {
        double a = 0, s = 0, c = 0;
        bench::in_pair_order(pair, [&] { a = ours(); }, [&] { s = sox(); }, [&] { c = floor(); });
        // Both mixers did the same work: the same samples after the header;
        // the floor wrote as many bytes as the export.
        if (pair == 0 && !same_after(exported, mixed, 44)) {
            throw std::runtime_error("the export and sox -m produced different audio");
        }
        if (pair == 0 && fs::file_size(exported) != fs::file_size(floored)) {
            throw std::runtime_error("the floor wrote a different number of bytes than the export");
        }
        f.to_sox.add(a, s);
        f.to_floor.add(a, c);
        fs::remove(exported);
        fs::remove(mixed);
        fs::remove(floored);
    }
    fs::remove_all(r.archive);
    fs::remove(r.microphone_track);
    fs::remove(r.system_track);
    return f;
}

// Whether `dir` lives in memory rather than on a disk.
bool memory_backed(const fs::path& dir) {
    struct statfs info {};
    if (::statfs(dir.c_str(), &info) != 0) return false;
    return info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--floor") {
        try {
            return run_floor(argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "export_bench --floor: %s\n", e.what());
            return 1;
        }
    }
    int pairs = bench::MIN_PAIRS;
    fs::path base = "/var/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--pairs") pairs = std::atoi(argv[i + 1]);
        if (flag == "--dir") base = argv[i + 1];
    }
    if (pairs < bench::MIN_PAIRS) {
        std::fprintf(stderr, "usage: export_bench [--pairs N (%d or more)] [--dir FOLDER]\n", bench::MIN_PAIRS);
        return 2;
    }
    if (memory_backed(base)) {
        std::fprintf(stderr, "export_bench: %s is held in memory; give a folder on a disk with --dir\n", base.c_str());
        return 2;
    }
    try {
        ScratchDir scratch(base);
        bool within = true;
        for (int minutes : {10, 60}) {
            const Figures f = measure(scratch.path(), minutes, pairs);
            const std::string notes = fmt::format("export peak RSS {:.1f} MB", f.rss);
            bench::print_ratio_line("export_bench", fmt::format("export of {} min against sox -m", minutes), f.to_sox,
                                    "s", notes);
            bench::print_ratio_line("export_bench", fmt::format("export of {} min against the floor", minutes),
                                    f.to_floor, "s", notes);
            if (minutes == 60) within = f.to_sox.median_ratio() <= 0.5 && f.to_floor.median_ratio() <= 2.5 && f.rss <= 16.0;
        }
        if (!within) std::printf("export_bench: outside its bounds at 60 min (ratio to sox 0.5, to the floor 2.5, 16 MB)\n");
        return within ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "export_bench: %s\n", e.what());
        return 1;
    }
}
