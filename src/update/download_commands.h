// The page's download commands: start (or restart) the installer download,
// read its progress, abort it. A start is accepted only for the address the
// last check chose or one on the origin of a configured download base.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "src/update/download.h"

namespace tovrane::update {

base::Status start_update_download(const std::string& download_url, std::uint64_t file_size,
                                   const DownloadTimings& timings = {});
base::json::OrderedJson poll_update_download_progress();
void abort_update_download();

}  // namespace tovrane::update
