// The supervision library's records as JSON lines, under their own field
// names, for the harness and the tests that read it.
#pragma once

#include <vector>

#include "base/json.h"
#include "meeting-media-host/lib/control.h"

namespace media_host_test {

base::json::OrderedJson failure_json(const media_host::MediaFailure& failure);
base::json::OrderedJson snapshot_json(const media_host::MediaSnapshot& snapshot);
// {"count","pcm_bytes","first_pts_ns","end_pts_ns"} of a poll's packets.
base::json::OrderedJson packets_json(const std::vector<media_host::Packet>& packets);

}  // namespace media_host_test
