// The media program's command line: one recording run or one of the
// one-shot requests, each ending in one JSON result line on standard output
// (exit code 0) or one "Meeting media worker: " line on standard error
// (exit code 1).
#pragma once

#include <string>
#include <vector>

#include "tovrane-meeting-media/archive.h"

namespace media {

// `args` are the process arguments after the program's own name. Returns
// the exit code.
int run_media_command_line(const std::vector<std::string>& args);

// The result lines, compact JSON with their keys in byte order.
std::string inspection_summary_line(const ArchiveInspection& inspection);
std::string export_receipt_line(const ArchiveInspection& exported);

}  // namespace media
