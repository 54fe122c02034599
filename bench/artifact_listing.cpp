// The workspace listing over a chat of 10,000 files in 100 folders (a tenth
// of the folders hidden, so skipped), against `find` doing the same walk:
// skipping the hidden folders and reading every file's size and time. In
// pairs that alternate which side runs first.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/services/workspace_artifacts.h"
#include "bench/bench_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int FOLDERS = 100;
constexpr int FILES_PER_FOLDER = 100;
constexpr int PAIRS = 11;

void build_tree(const fs::path& chat) {
    for (int d = 0; d < FOLDERS; ++d) {
        const fs::path folder = chat / (d % 10 == 9 ? ".cache" + std::to_string(d) : "e" + std::to_string(d));
        fs::create_directories(folder);
        for (int f = 0; f < FILES_PER_FOLDER; ++f) {
            std::ofstream(folder / ("report" + std::to_string(f) + (f % 2 ? ".pdf" : ".csv"))) << "x";
        }
    }
}

double listing_ms(const std::string& product) {
    const auto start = Clock::now();
    auto listed = tovrane::scan_workspace_artifacts(product, "c1", std::nullopt, false);
    const auto took = Clock::now() - start;
    if (!listed || listed->size() != 9000) {
        std::fprintf(stderr, "listing failed: %s\n", listed ? std::to_string(listed->size()).c_str() : listed.error().c_str());
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(took).count();
}

double find_ms(const fs::path& chat) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::execlp("find", "find", chat.c_str(), "-name", ".*", "-prune", "-o", "-type", "f", "-printf", "%T@ %s %P\n",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto took = Clock::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "find failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(took).count();
}

}  // namespace

int main() {
    char pattern[] = "/tmp/tovrane-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path product = pattern;
    const fs::path chat = product / "sessions" / "c1";
    build_tree(chat);
    // One unmeasured run of each: both then meet a warm directory cache.
    listing_ms(product.string());
    find_ms(chat);
    const bench::Pairs pairs =
        bench::alternate(PAIRS, [&] { return listing_ms(product.string()); }, [&] { return find_ms(chat); });
    fs::remove_all(product);
    bench::print_ratio_line("artifact_listing", "listing 9000 of 10000 files against find reading the same files' sizes and times", pairs, "ms");
    return 0;
}
