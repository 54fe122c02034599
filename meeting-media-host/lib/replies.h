// The media process's standard output: one JSON reply per line, folded into
// the shared record, with its live audio kept in a bounded queue for the
// polls.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "meeting-media-host/lib/records.h"
#include "meeting-media-host/lib/state.h"
#include "platform/files/fd.h"

namespace media_host {

// The longest reply line accepted, line feed included.
inline constexpr std::size_t kMaxReplyLineBytes = 1'048'576;

// Decodes one reply line: exactly one JSON object, JSON white space after it
// and nothing else. The error text is only for people.
base::Result<Reply> parse_reply(std::string_view line);

enum class ApplyOutcome { Applied, GateClosed };

// Folds one checked reply into the record. Mutex held; on `Applied` the
// caller signals `changed`.
ApplyOutcome apply_reply(MediaStateFields& fields, Reply reply);

// Body of the reply reader thread.
void read_media_replies(platform::UniqueFd stdout_pipe, std::shared_ptr<MediaSupervisorState> state);

}  // namespace media_host
