// Decoding one full reply line of the media program (500 live packets,
// 160,000 audio bytes) with the supervisor's reader, against building
// nlohmann's document of the same line, in pairs that alternate which side
// runs first.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "meeting-media-host/lib/replies.h"
#include "bench/bench_support.h"

namespace {

// The fixed seed makes every run decode the same bytes. The line ends in one newline, which a JSON
// parser skips as whitespace.
std::string full_reply() {
    std::string line =
        "{\"id\":41,\"version\":1,\"phase\":\"recording\",\"captured_frames\":4800000,\"levels\":[0.31,0.07],"
        "\"quality_warnings\":0,\"first_warning\":null,\"live_failure\":null,\"gap_count\":0,\"total_lost_ms\":0,"
        "\"longest_gap_ms\":0,\"owner_loop_stalls\":0,\"longest_owner_loop_gap_ms\":0,\"longest_fragment_seal_ms\":3,"
        "\"reason\":\"recording\",\"audio\":[";
    std::uint32_t seed = 12345;
    std::uint64_t pts = 0;
    for (int p = 0; p < 500; ++p) {
        line += (p ? ",{\"pts_ns\":" : "{\"pts_ns\":") + std::to_string(pts) + ",\"pcm\":[";
        for (int b = 0; b < 320; ++b) {
            // Unsigned arithmetic wraps modulo 2^32. Bits 16 to 23 become the byte, since the low
            // bits of such a generator repeat after short periods.
            seed = seed * 1103515245u + 12345u;
            line += (b ? "," : "") + std::to_string((seed >> 16) & 0xff);
        }
        line += "]}";
        // Adds 10,000,000 ns, so packets are 10 ms apart and the last of the 500 starts at
        // 4,990,000,000.
        pts += 160 * 62'500;
    }
    return line + "]}\n";
}

}  // namespace

int main() {
    const std::string line = full_reply();
    constexpr int kPairs = 41;
    std::size_t sink = 0;
    const bench::Pairs pairs = bench::alternate(
        kPairs,
        [&] {
            return bench::time_ms([&] {
                auto r = media_host::parse_reply(line);
                // Aborts on a failed or short decode, so that a parser that gives up early cannot
                // count as a fast one.
                if (!r || r->audio.size() != 500) std::abort();
                sink += r->audio.back().pcm.size();
            });
        },
        [&] {
            return bench::time_ms([&] {
                // Throws on malformed input. Like r above, j is local to the timed lambda, so
                // freeing the result is part of the work on both sides.
                auto j = nlohmann::json::parse(line);
                sink += j["audio"].size();
            });
        });
    bench::print_ratio_line("media_reply_parse",
                            fmt::format("decoding a {} KB reply line against nlohmann's document", line.size() / 1024),
                            pairs, "ms");
    // Using sink in the exit status keeps the decoded results observable; it is zero only if
    // nothing was decoded.
    return sink == 0;
}
