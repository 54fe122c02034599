// Building the poll's `NativeLiveAudio` from a full live queue (500 packets,
// 160,000 PCM bytes) with the program's assembly, against a plain build of
// the same record (OpenSSL's base64, a sorted JSON document), in pairs that
// alternate which side runs first.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "src/recording/meeting_audio_commands.h"
#include "bench/bench_support.h"

namespace {

std::vector<media_host::Packet> full_queue() {
    std::vector<media_host::Packet> packets(500);
    std::uint32_t seed = 12345;
    std::uint64_t pts = 0;
    for (auto& p : packets) {
        p.pts_ns = pts;
        p.pcm.resize(320);
        for (auto& b : p.pcm) {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<std::uint8_t>(seed >> 16);
        }
        pts += 160 * 62'500;
    }
    return packets;
}

base::json::Json reference(const media_host::MediaSnapshot& s, const std::vector<media_host::Packet>& packets) {
    base::json::Json list = base::json::Json::array();
    for (const auto& p : packets) {
        std::string text(4 * ((p.pcm.size() + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), p.pcm.data(),
                                      static_cast<int>(p.pcm.size()));
        text.resize(static_cast<std::size_t>(n));
        list.push_back({{"pcm", text}, {"ptsNs", p.pts_ns}, {"microphone", s.levels[0]}, {"system", s.levels[1]}});
    }
    return {{"packets", list}, {"unavailable", false}, {"liveFailure", nullptr}};
}

}  // namespace

int main() {
    const auto queue = full_queue();
    media_host::MediaSnapshot snapshot;
    snapshot.levels = {0.31, 0.07};
    constexpr int kPairs = 41;
    std::size_t sink = 0;
    const bench::Pairs pairs = bench::alternate(
        kPairs,
        [&] {
            auto copy = queue;  // the assembly consumes its packets; the copy is not timed
            return bench::time_ms([&] {
                auto live = tovrane::assemble_live_audio(snapshot, std::move(copy));
                sink += live["packets"].size();
            });
        },
        [&] { return bench::time_ms([&] { sink += reference(snapshot, queue)["packets"].size(); }); });
    bench::print_ratio_line("live_audio_assembly",
                            "live audio record of 500 packets / 160000 bytes against base64 and a sorted document",
                            pairs, "ms");
    return sink == 0;
}
