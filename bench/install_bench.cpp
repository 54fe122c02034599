// Installing the per-user .run against unpacking its payload with a plain
// `tar xzf` into an empty folder: the installer's own work beside the
// unpacking is its library check, the renames, the launcher and the menu
// entry. Each install goes into a fresh home folder, each unpack into a
// fresh folder, in alternating pairs; the figure is the wall time.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>

#include "bench/bench_support.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = TOVRANE_SOURCE_DIR;
constexpr int PAIRS = 9;

// Standard output of `argv`, or nothing when it fails.
std::optional<std::string> output_of(const std::vector<std::string>& argv, const fs::path& scratch) {
    const fs::path out = scratch / "out.txt";
    if (!bench::run_measured(argv, out.string()).ok) return std::nullopt;
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The gzip tar archive after the installer's header, written to `to`.
bool extract_payload(const fs::path& run_file, const fs::path& to) {
    std::ifstream in(run_file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::smatch m;
    if (!std::regex_search(bytes.cbegin(), bytes.cbegin() + std::min<std::size_t>(bytes.size(), 8192), m,
                           std::regex("\\noffset=([0-9]+)\\n"))) {
        return false;
    }
    const std::size_t offset = std::stoul(m[1].str());
    std::ofstream(to, std::ios::binary).write(bytes.data() + offset, static_cast<std::streamsize>(bytes.size() - offset));
    return true;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/install-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path scratch = pattern;
    const auto printed = output_of({(kSource / "scripts" / "package").string(), "--no-build", "--out", (scratch / "dist").string()},
                                   scratch);
    if (!printed) {
        std::printf("install_bench: scripts/package failed; build the programs first\n");
        fs::remove_all(scratch);
        return 1;
    }
    const fs::path run_file = printed->substr(0, printed->find_last_not_of('\n') + 1);
    const fs::path payload = scratch / "payload.tar.gz";
    if (!extract_payload(run_file, payload)) {
        std::printf("install_bench: no payload offset in %s\n", run_file.c_str());
        fs::remove_all(scratch);
        return 1;
    }

    bool all_ok = true;
    int round = 0;
    const auto pairs = bench::alternate(
        PAIRS,
        [&] {
            const fs::path home = scratch / ("home-" + std::to_string(round));
            fs::create_directories(home);
            ::setenv("HOME", home.c_str(), 1);
            const auto m = bench::run_measured({"/bin/sh", run_file.string(), "/S"});
            all_ok = all_ok && m.ok;
            fs::remove_all(home);
            return m.wall_ms;
        },
        [&] {
            const fs::path into = scratch / ("tar-" + std::to_string(round++));
            fs::create_directories(into);
            const auto m = bench::run_measured({"tar", "-xzf", payload.string(), "-C", into.string()});
            all_ok = all_ok && m.ok;
            fs::remove_all(into);
            return m.wall_ms;
        });
    const auto size_mb = static_cast<double>(fs::file_size(run_file)) / (1024.0 * 1024.0);
    bench::print_ratio_line("install_bench", fmt::format("silent install of the {:.0f} MiB .run vs tar xzf of its payload", size_mb),
                            pairs, "ms", all_ok ? "bound 1.3" : "a run FAILED");
    fs::remove_all(scratch);
    return all_ok ? 0 : 1;
}
